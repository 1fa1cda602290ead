// qarn-mcp: the Model Context Protocol server of the workstation's agent interface, over stdio.
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/mcp/MCPStdioRunner.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    qarn::MCPStdioRunner::Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string variable(*entry);
        const std::size_t equals = variable.find('=');
        if (equals == std::string::npos) continue;
        // The first definition wins, as getenv() reads it.
        environment.emplace(variable.substr(0, equals), variable.substr(equals + 1));
    }
    return qarn::MCPStdioRunner::run(arguments, environment, STDIN_FILENO, STDOUT_FILENO);
}
