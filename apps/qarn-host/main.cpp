// qarn-host: the Qarn core without a graphical shell, serving the agent socket.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostApp.h"
#include "HostOptions.h"
#include "platform/CrashSignalNote.h"

// Parses the arguments, then hands control to one of three runners or prints the help or version
// text, and returns the outcome as the exit code. A refused command line prints its reason and the
// help on standard error and returns 64; an exception from a runner prints its message and returns
// 70.
int main(int argc, char** argv) {
    qarn::CrashSignalNote::processStart();
    // Skips the program name; with an argc of 0 both ends are argv, so the list is empty.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    qarn::HostOptions options;
    try {
        options = qarn::HostOptions::parse(arguments);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "qarn-host: %s\n\n%s", error.what(), qarn::HostOptions::helpText().c_str());
        return qarn::HostOptions::usage;
    }
    switch (options.action) {
        case qarn::HostOptions::Action::help: std::fputs(qarn::HostOptions::helpText().c_str(), stdout); return 0;
        case qarn::HostOptions::Action::version: std::fputs(qarn::HostOptions::versionText().c_str(), stdout); return 0;
        case qarn::HostOptions::Action::run: break;
        case qarn::HostOptions::Action::connectClient:
        case qarn::HostOptions::Action::disconnectClient:
        case qarn::HostOptions::Action::writeKit:
        case qarn::HostOptions::Action::aiProvider:
        case qarn::HostOptions::Action::aiLocalModel: break;
    }
    try {
        // The two assistant setups are picked out first, because the next test sends every other
        // action except run to the general setup runner.
        if (options.action == qarn::HostOptions::Action::aiProvider ||
            options.action == qarn::HostOptions::Action::aiLocalModel)
            return qarn::runHostAISetupAction(options);
        if (options.action != qarn::HostOptions::Action::run) return qarn::runHostSetupAction(options);
        return qarn::runHost(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qarn-host: %s\n", error.what());
        return qarn::HostOptions::internalFailure;
    }
}
