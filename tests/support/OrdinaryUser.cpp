#include "support/OrdinaryUser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Patience.h"
#include "support/TempDir.h"

extern char** environ;

namespace qarn::testing {

namespace {

constexpr uid_t kNobody = 65534;

// What the run as nobody inherits: this process's environment without what would make its
// program run another test or write where this one reports (gtest's own settings), and with a
// home and data folders of nobody's own in place of root's.
std::vector<std::string> environmentFor(const std::filesystem::path& home) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (name.starts_with("GTEST_") || name.starts_with("XDG_") || name == "HOME" || name == "QARN_APP_SUPPORT_HOME")
            continue;
        variables.emplace_back(variable);
    }
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_STATE_HOME=" + (home / "state").string());
    variables.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    return variables;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

struct Output {
    std::string text;
    bool ended = false;  // the writer closed its end
};

// What the child writes until it ends, waiting `seconds` at most.
Output readUntilEnd(int fd, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Output output;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return output;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return output;
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            output.ended = true;
            return output;
        }
        output.text.append(buffer, static_cast<std::size_t>(count));
    }
}

// The first folder on the way to `path` that nobody may not pass through, if any: the run as
// nobody reads the resource bundle beside the program and the test data.
std::optional<std::filesystem::path> closedTo(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    std::filesystem::path folder;
    for (const auto& part : real) {
        folder /= part;
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) break;
        if ((info.st_mode & S_IXOTH) == 0 && info.st_uid != kNobody) return folder;
    }
    return std::nullopt;
}

}  // namespace

bool rerunAsOrdinaryUser() {
    if (::geteuid() != 0) return false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::vector<std::filesystem::path> needed{std::filesystem::read_symlink("/proc/self/exe").parent_path()};
    if (const char* data = std::getenv("QARN_TEST_DATA")) needed.emplace_back(data);
    for (const auto& path : needed)
        if (const auto closed = closedTo(path)) {
            [&] {
                GTEST_SKIP() << "the user nobody cannot reach " << path << " (" << *closed << " is closed to others)";
            }();
            return true;
        }

    // Nobody's home, where the test's stores write that no test points elsewhere.
    TempDir home;
    if (::chown(home.path().c_str(), kNobody, kNobody) != 0) {
        ADD_FAILURE() << "cannot give " << home.path() << " to the user nobody: " << std::strerror(errno);
        return true;
    }
    std::vector<std::string> arguments{"test", "--gtest_filter=" + name, "--gtest_color=no", "--gtest_repeat=1"};
    std::vector<std::string> variables = environmentFor(home.path());
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(variables);
    // The program is run from this handle, so that it runs even where nobody may not reach its folder.
    const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    int output[2];
    if (program < 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot prepare the run as the user nobody: " << std::strerror(errno);
        if (program >= 0) ::close(program);
        return true;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe between fork and exec in a process with threads.
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
            _exit(125);
        // Set after the change of user, which clears it: the run ends with this process.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(126);
        ::fexecve(program, argv.data(), envp.data());
        _exit(127);
    }
    ::close(output[1]);
    ::close(program);
    if (child < 0) {
        ::close(output[0]);
        ADD_FAILURE() << "cannot start the run as the user nobody: " << std::strerror(errno);
        return true;
    }
    // The whole test, on a machine that may be busy: its own waits bound it well within this.
    const Output said = readUntilEnd(output[0], 5 * kPatience);
    ::close(output[0]);
    if (!said.ended) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    const bool passed = said.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        said.text.find("[       OK ] " + name + " (") != std::string::npos;
    if (passed) return true;
    std::string how = !said.ended           ? "did not end"
                      : WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                            : "ended with exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 125)
        how += WEXITSTATUS(status) == 125 ? " (it could not become nobody)" : " (it could not start)";
    if (said.text.find("[  SKIPPED ]") != std::string::npos) how += " and was skipped";
    ADD_FAILURE() << "The test run again as the user nobody " << how << ":\n" << said.text;
    return true;
}

}  // namespace qarn::testing
