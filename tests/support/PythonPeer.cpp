#include "support/PythonPeer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "platform/Environment.h"

extern char** environ;

namespace qarn::testing {

int runProgram(const std::vector<std::string>& arguments, bool quiet) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path pythonWith(const std::string& module, const std::string& package) {
    std::vector<std::filesystem::path> candidates;
    std::stringstream folders(environment::get("PATH").value_or(""));
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty()) candidates.push_back(std::filesystem::path(folder) / "python3");
    candidates.push_back("/usr/bin/python3");
    for (const auto& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) != 0) continue;
        if (runProgram({candidate.string(), "-c", "import " + module}, true) == 0) return candidate;
    }
    throw std::runtime_error("no python3 with " + module +
                             " found (PATH and /usr/bin/python3); scripts/install-deps "
                             "installs " +
                             package);
}

}  // namespace qarn::testing
