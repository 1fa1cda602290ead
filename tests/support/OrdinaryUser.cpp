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
#include <functional>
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
// home, data and temporary folders of nobody's own in place of root's (root's TMPDIR may be one
// nobody cannot write), and the test data where it reaches it.
std::vector<std::string> environmentFor(const std::filesystem::path& home, const std::filesystem::path& temporary,
                                        const std::optional<std::filesystem::path>& data) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (name.starts_with("GTEST_") || name.starts_with("XDG_") || name == "HOME" ||
            name == "QARN_APP_SUPPORT_HOME" || name == "QARN_TEST_DATA" || name == "TMPDIR")
            continue;
        variables.emplace_back(variable);
    }
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_STATE_HOME=" + (home / "state").string());
    variables.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    variables.push_back("TMPDIR=" + temporary.string());
    if (data) variables.push_back("QARN_TEST_DATA=" + data->string());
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

// The first folder on the way to `path` that nobody may not pass through, if any.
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

// `from` at `to` for the user nobody: the same file (a hard link) where others may already read it
// (and run it, if it is a program), else a copy that they may.
bool mirrorFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& problem) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) {
        problem = "cannot read " + from.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool program = (info.st_mode & S_IXUSR) != 0;
    const bool open = (info.st_mode & S_IROTH) != 0 && (!program || (info.st_mode & S_IXOTH) != 0);
    if (open && ::link(from.c_str(), to.c_str()) == 0) return true;
    std::error_code error;
    std::filesystem::copy_file(from, to, error);
    if (!error) {
        const mode_t mode = program ? 0755 : 0644;
        if (::chmod(to.c_str(), mode) == 0) return true;
        error.assign(errno, std::generic_category());
    }
    problem = "cannot copy " + from.string() + " to " + to.string() + ": " + error.message();
    return false;
}

// The folder `from`, whole, at `to` (a new folder), except the entries that `skip` names.
bool mirrorFolder(const std::filesystem::path& from, const std::filesystem::path& to, std::string& problem,
                  const std::function<bool(const std::filesystem::path&)>& skip = {}) {
    std::error_code error;
    std::filesystem::create_directory(to, error);
    if (error || ::chmod(to.c_str(), 0755) != 0) {
        problem = "cannot make " + to.string() + ": " + (error ? error.message() : std::strerror(errno));
        return false;
    }
    std::filesystem::directory_iterator entries(from, error);
    if (error) {
        problem = "cannot list " + from.string() + ": " + error.message();
        return false;
    }
    for (const auto& entry : entries) {
        if (skip && skip(entry.path())) continue;
        const std::filesystem::path target = to / entry.path().filename();
        const bool ok = entry.is_directory(error) ? mirrorFolder(entry.path(), target, problem)
                                                  : mirrorFile(entry.path(), target, problem);
        if (!ok) return false;
    }
    return true;
}

// What the run as nobody reads where nobody may reach it, whatever folders closed to others the
// checkout lies in: this program and its folder (the programs beside it that tests run, the
// resource bundle that a program finds beside itself) as `bin`, and the test data's folder (the
// tests' scripts and data) as `tests`, in a fresh folder open to all. Hard links cost nothing;
// the other test programs of the folder, the benchmarks and the fuzz tools are left out, as no
// test runs them, and a copy of them across file systems would cost hundreds of megabytes a test.
struct Mirror {
    std::filesystem::path program;
    std::optional<std::filesystem::path> data;
};

std::optional<Mirror> mirrorFor(const std::filesystem::path& root, std::string& problem) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        problem = "cannot find this program: " + error.message();
        return std::nullopt;
    }
    const auto unused = [&program](const std::filesystem::path& entry) {
        const std::string name = entry.filename().string();
        if (entry.filename() == program.filename()) return false;
        return name.starts_with("test_") || name.starts_with("fuzz_") || name == "qarn-bench";
    };
    Mirror mirror{root / "bin" / program.filename(), std::nullopt};
    if (!mirrorFolder(program.parent_path(), root / "bin", problem, unused)) return std::nullopt;
    if (const char* data = std::getenv("QARN_TEST_DATA")) {
        const std::filesystem::path given(data);
        if (std::filesystem::is_directory(given.parent_path(), error)) {
            if (!mirrorFolder(given.parent_path(), root / "tests", problem)) return std::nullopt;
            mirror.data = root / "tests" / given.filename();
        } else {
            mirror.data = given;
        }
    }
    return mirror;
}

}  // namespace

bool rerunAsOrdinaryUser() {
    if (::geteuid() != 0) return false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Nobody's home, where the test's stores write that no test points elsewhere.
    TempDir home;
    if (::chown(home.path().c_str(), kNobody, kNobody) != 0) {
        ADD_FAILURE() << "cannot give " << home.path() << " to the user nobody: " << std::strerror(errno);
        return true;
    }
    // Nobody's temporary folder, private as a temporary folder of one's own is.
    const std::filesystem::path temporary = home.path() / "tmp";
    if (::mkdir(temporary.c_str(), 0700) != 0 || ::chown(temporary.c_str(), kNobody, kNobody) != 0) {
        ADD_FAILURE() << "cannot give " << temporary << " to the user nobody: " << std::strerror(errno);
        return true;
    }
    // Open to all, in a folder that may not be.
    TempDir reachable;
    if (::chmod(reachable.path().c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot open " << reachable.path() << " to others: " << std::strerror(errno);
        return true;
    }
    if (const auto closed = closedTo(reachable.path())) {
        [&] {
            GTEST_SKIP() << "the user nobody cannot reach " << reachable.path() << " (" << *closed
                         << " is closed to others)";
        }();
        return true;
    }
    std::string problem;
    const std::optional<Mirror> mirror = mirrorFor(reachable.path(), problem);
    if (!mirror) {
        ADD_FAILURE() << "cannot place what the run as the user nobody needs where it may reach it: " << problem;
        return true;
    }
    std::vector<std::string> arguments{"test", "--gtest_filter=" + name, "--gtest_color=no", "--gtest_repeat=1"};
    std::vector<std::string> variables = environmentFor(home.path(), temporary, mirror->data);
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(variables);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot prepare the run as the user nobody: " << std::strerror(errno);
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
        ::execve(mirror->program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(output[1]);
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
