#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/AgentCLIInvocation.h"

namespace qarn {

// The process environment as the command-line client reads it.
using AgentCLIEnvironment = std::map<std::string, std::string, std::less<>>;

// Turns the arguments and environment of qarn-cli into one invocation, checking everything that
// can be checked before a connection: option names, missing values, numbers, integers, booleans,
// bar ranges, each command's required options and the readability of payload files. Options and
// positional words mix freely; the first word is the command, the second its path. A word or an
// option the command does not take is refused.
namespace AgentCLIParser {

// Throws AgentCLIError (usage) naming the option or the command at fault.
AgentCLIInvocation parse(const std::vector<std::string>& arguments, const AgentCLIEnvironment& environment);

// The commands' usage lines of the help text, in its order, without a final line feed.
std::string commandsUsage();
// Every command word, help included.
std::vector<std::string> commandWords();
// The usage lines of one command; empty for help and for a word that is no command.
std::string commandUsage(std::string_view word);
// The options that belong to some command (the global ones aside), those that take a value and
// the flags; a command takes those that its usage names and refuses the others.
std::vector<std::string> commandValueOptions();
std::vector<std::string> commandFlagOptions();
// The groups of options of one command of which at most one may be given ("--json" for a JSON
// payload after it); empty for a command without any.
std::vector<std::vector<std::string>> alternativeOptions(std::string_view word);

// The socket in the user's own application-support folder (the override aside).
std::string defaultSocketPath();
// The socket in the application-support folder that QARN_APP_SUPPORT_HOME names, by the rule the
// workstation itself follows; `defaultSocketPath()` when the variable is unset or blank.
std::string defaultTarget(const AgentCLIEnvironment& environment);

}  // namespace AgentCLIParser

}  // namespace qarn
