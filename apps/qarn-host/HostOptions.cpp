#include "HostOptions.h"

#include <stdexcept>

#include "HostHelpText.h"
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

std::string HostOptions::helpText() { return hostHelpText; }

std::string HostOptions::versionText() {
    return std::string("qarn-host ") + environment::appVersion() + " (" + environment::buildNumber() + ")\n";
}

}  // namespace qarn
