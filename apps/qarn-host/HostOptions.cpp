/*
 * Turns the command line into one HostOptions value in two stages. The loop reads the arguments in
 * order, checks each option's own value and notes which kinds of option were seen. The checks
 * after it judge combinations, so the order in which options were given does not matter to them. A
 * one-shot action stays in a local until every check has passed and only then becomes the action.
 * Any refusal is thrown as std::invalid_argument.
 */
#include "HostOptions.h"

#include <algorithm>
#include <stdexcept>

#include "HostHelpText.h"
#include "agent/setup/AgentSetupMatrix.h"
#include "platform/Environment.h"

namespace qarn {

namespace {

// Built from the full list of client kinds, so the error texts name every kind the parser accepts.
std::string clientKinds() {
    std::string text;
    for (AgentSetupClientID id : allAgentSetupClientIDs) {
        if (!text.empty()) text += ", ";
        text += toString(id);
    }
    return text;
}

}  // namespace

HostOptions HostOptions::parse(const std::vector<std::string>& arguments) {
    HostOptions options;
    // Kept apart from options.action, which during the loop holds only run, help or version; that
    // lets help and version win over a setup option given as well.
    std::optional<Action> setupAction;
    std::string setupOption;
    // The options of a run of the host, as given: a one-shot action does its work and exits
    // without them, so they would be ignored.
    std::vector<std::string> runOptions;
    // Each name is kept once, in the order first given; the first one is quoted if a one-shot
    // action rules them out.
    const auto runOption = [&runOptions](const std::string& name) {
        if (std::find(runOptions.begin(), runOptions.end(), name) == runOptions.end()) runOptions.push_back(name);
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The plain flags are matched against the whole argument, so "--chat=1" is not taken as
        // --chat and ends as an unknown option. Reading goes on after --help, so a bad option
        // behind it is still refused.
        if (argument == "--help" || argument == "-h") {
            options.action = Action::help;
            continue;
        }
        if (argument == "--chat") {
            options.chat = true;
            runOption(argument);
            continue;
        }
        if (argument == "--version") {
            // Help wins over version in either order.
            if (options.action != Action::help) options.action = Action::version;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        // Split at the first equals sign only: "--project=a=b" gives the name "--project" and the
        // value "a=b".
        if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const bool clientOption = name == "--connect-client" || name == "--disconnect-client";
        const bool audioOption = name == "--audio-device" || name == "--capture";
        const bool aiOption = name == "--ai-provider" || name == "--ai-endpoint" || name == "--ai-model" ||
                              name == "--ai-key-file" || name == "--ai-local-model";
        // Checked before a value is looked for, so an unknown last argument is reported as unknown
        // and not as lacking its value.
        if (name != "--app-support" && name != "--project" && name != "--write-kit" && !clientOption && !audioOption &&
            !aiOption)
            throw std::invalid_argument("unknown option '" + argument + "'");
        const std::string needs = clientOption                 ? "' needs a client (" + clientKinds() + ")"
                                  : name == "--audio-device"   ? "' needs a device (null or system)"
                                  : name == "--capture"        ? "' needs a file"
                                  : name == "--ai-provider"    ? "' needs a name"
                                  : name == "--ai-endpoint"    ? "' needs a URL"
                                  : name == "--ai-model"       ? "' needs a model"
                                  : name == "--ai-key-file"    ? "' needs a file"
                                  : name == "--ai-local-model" ? "' needs a model file"
                                                               : "' needs a folder";
        if (!value) {
            if (i + 1 >= arguments.size()) throw std::invalid_argument("option '" + name + needs);
            // Stepping the index consumes the next argument as it stands, even one that begins
            // with "--".
            value = arguments[++i];
        }
        // Catches both "--project=" and an empty argument after the name.
        if (value->empty()) throw std::invalid_argument("option '" + name + needs);
        if (clientOption && !agentSetupClientIDFromString(*value))
            throw std::invalid_argument("unknown client '" + *value + "' (" + clientKinds() + ")");
        // --app-support is left out because it may accompany a one-shot action; --chat was already
        // noted above.
        if (name == "--project" || name == "--ai-key-file" || audioOption) runOption(name);
        if (name == "--audio-device") {
            if (*value != "null" && *value != "system")
                throw std::invalid_argument("unknown audio device '" + *value + "' (null or system)");
            options.audioDevice = *value == "system" ? AudioDevice::system : AudioDevice::null;
            continue;
        }
        if (name == "--capture") {
            options.capture = *value;
            continue;
        }
        if (aiOption) {
            // A reference to the chosen member, so one assignment serves all five options; a
            // repeated option replaces the earlier value.
            auto& field = name == "--ai-provider"   ? options.aiProvider
                          : name == "--ai-endpoint" ? options.aiEndpoint
                          : name == "--ai-model"    ? options.aiModel
                          : name == "--ai-key-file" ? options.aiKeyFile
                                                    : options.aiLocalModel;
            field = *value;
            continue;
        }
        if (name == "--app-support" || name == "--project") {
            (name == "--app-support" ? options.appSupport : options.project) = *value;
            continue;
        }
        // Only the three setup options reach this point. A second one is refused even if it
        // repeats the first, since there is a single setupTarget.
        if (setupAction)
            throw std::invalid_argument("only one of --connect-client, --disconnect-client and --write-kit");
        setupAction = name == "--connect-client"      ? Action::connectClient
                      : name == "--disconnect-client" ? Action::disconnectClient
                                                      : Action::writeKit;
        setupOption = name;
        options.setupTarget = *value;
    }
    // The help and the version run nothing, whatever else is given.
    if (options.action != Action::run) return options;
    // Any one of the three makes this a provider setup, which then needs all of them: --ai-model
    // alone is refused.
    const bool providerPart = options.aiProvider || options.aiEndpoint || options.aiModel;
    if (providerPart && !(options.aiProvider && options.aiEndpoint && options.aiModel))
        throw std::invalid_argument("--ai-provider, --ai-endpoint and --ai-model go together");
    if (providerPart && options.aiLocalModel)
        throw std::invalid_argument("only one of --ai-provider and --ai-local-model");
    if ((providerPart || options.aiLocalModel) && setupAction)
        throw std::invalid_argument("the assistant's setup is an action of its own");
    // Tested before the general clash with run options, which would also refuse --ai-key-file but
    // without saying where the key is read from.
    if (providerPart && options.aiKeyFile)
        throw std::invalid_argument("--ai-provider reads its key from standard input, not from --ai-key-file");
    if (providerPart) {
        setupAction = Action::aiProvider;
        setupOption = "--ai-provider";
    } else if (options.aiLocalModel) {
        setupAction = Action::aiLocalModel;
        setupOption = "--ai-local-model";
    }
    // For example, --write-kit with --chat and then --project is refused with a message naming
    // --write-kit and --chat.
    if (setupAction && !runOptions.empty())
        throw std::invalid_argument(setupOption + " does its work and exits: it does not go with " +
                                    runOptions.front());
    // The null device is the default, so --capture alone passes; only an explicit system device
    // clashes with it.
    if (options.capture && options.audioDevice == AudioDevice::system)
        throw std::invalid_argument(
            "--capture records what the null device plays: it does not go with --audio-device system");
    if (options.aiKeyFile && !options.chat)
        throw std::invalid_argument(
            "--ai-key-file is the key of the assistant of --chat: it does not go without --chat");
    // Without a one-shot action the value stays at run.
    if (setupAction) options.action = *setupAction;
    return options;
}

std::string HostOptions::helpText() { return hostHelpText; }

std::string HostOptions::versionText() {
    return std::string("qarn-host ") + environment::appVersion() + " (" + environment::buildNumber() + ")\n";
}

}  // namespace qarn
