#include "HostOptions.h"

#include <stdexcept>

#include "platform/Environment.h"

namespace qarn {

HostOptions HostOptions::parse(const std::vector<std::string>& arguments) {
    HostOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.action = Action::help;
            continue;
        }
        if (argument == "--version") {
            if (options.action != Action::help) options.action = Action::version;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        if (name != "--app-support" && name != "--project")
            throw std::invalid_argument("unknown option '" + argument + "'");
        if (!value) {
            if (i + 1 >= arguments.size()) throw std::invalid_argument("option '" + name + "' needs a folder");
            value = arguments[++i];
        }
        if (value->empty()) throw std::invalid_argument("option '" + name + "' needs a folder");
        (name == "--app-support" ? options.appSupport : options.project) = *value;
    }
    return options;
}

std::string HostOptions::helpText() {
    return "Usage: qarn-host [--app-support DIR] [--project DIR]\n"
           "\n"
           "Runs the Qarn core without a graphical shell: opens one project and serves the local\n"
           "agent interface (agent.sock in the application-support folder) until SIGTERM or SIGINT.\n"
           "\n"
           "Options:\n"
           "  --app-support DIR  application-support folder (else QARN_APP_SUPPORT_HOME, else\n"
           "                     $XDG_DATA_HOME/Qarn, default ~/.local/share/Qarn)\n"
           "  --project DIR      project folder to open (else the demo project in the\n"
           "                     application-support folder, created on first run)\n"
           "  --help             show this text\n"
           "  --version          show the version\n"
           "\n"
           "Logs go to standard error and to qarn-host.log in the log folder\n"
           "($XDG_STATE_HOME/Qarn/logs, default ~/.local/state/Qarn/logs).\n"
           "\n"
           "Exit status:\n"
           "  0   stopped by SIGTERM, SIGINT or SIGHUP after a clean shutdown; --help, --version\n"
           "  64  bad command line\n"
           "  66  the project cannot be opened or created\n"
           "  69  the agent socket cannot serve: another qarn-host uses the folder, the path is\n"
           "      taken, or agent access is switched off in the settings\n"
           "  70  any other failure\n";
}

std::string HostOptions::versionText() {
    return std::string("qarn-host ") + environment::appVersion() + " (" + environment::buildNumber() + ")\n";
}

}  // namespace qarn
