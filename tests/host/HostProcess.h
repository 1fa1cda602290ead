#pragma once
// The qarn-host program run by a test, and the plain socket client's request helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../agent/server/AgentSocketTestClient.h"
#include "agent/protocol/AgentJSONValue.h"
#include "platform/Files.h"
#include "support/Patience.h"

extern char** environ;

namespace qarn::testing {

namespace fs = std::filesystem;
using V = AgentJSONValue;

// The qarn-host program beside this test, run with its home, data, log and runtime folders in the
// test's folder and no session bus (so no keyring is touched). Its output is read through pipes.
class HostProcess {
public:
    HostProcess(const fs::path& folder, std::vector<std::string> extraArguments = {}) {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        variables["QARN_APP_SUPPORT_HOME"] = folder.string();
        variables["HOME"] = (folder / "home").string();
        variables["XDG_DATA_HOME"] = (folder / "data").string();
        variables["XDG_STATE_HOME"] = (folder / "state").string();
        variables["XDG_CACHE_HOME"] = (folder / "cache").string();
        variables["XDG_RUNTIME_DIR"] = (folder / "run").string();
        variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder / "no-bus").string();
        variables.erase("DISPLAY");
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);

        std::vector<std::string> arguments{program().string()};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv, envp;
        for (auto& word : arguments) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& word : environment) envp.push_back(word.data());
        envp.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(spawned));
    }
    ~HostProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    static fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "qarn-host"; }

    // Reads standard output until a line starting with `prefix` (its rest returned) or the end.
    std::optional<std::string> awaitLine(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
        for (;;) {
            for (size_t end; (end = stdout_.find('\n')) != std::string::npos;) {
                std::string line = stdout_.substr(0, end);
                stdout_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(out_, stdout_, static_cast<int>(left.count()))) return std::nullopt;
        }
    }

    // Sends `signal` (none: only waits) and waits for the exit; the exit status, -1 for a death by signal.
    int finish(int signal = 0) {
        if (signal) ::kill(pid_, signal);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        exited_ = true;
        while (readSome(err_, stderr_, 0)) {}
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& errorOutput() const { return stderr_; }

private:
    // Waits up to `timeoutMs` for bytes; false at the end of the stream or on time-out.
    static bool readSome(int fd, std::string& into, int timeoutMs) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return false;
        char chunk[4096];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) return false;
        into.append(chunk, static_cast<size_t>(count));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string stdout_;
    std::string stderr_;
};

inline std::string requestLine(int id, const std::string& method, const std::string& params = "") {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
}

inline V answer(AgentSocketTestClient& client, int id, const std::string& method, const std::string& params = "") {
    const std::string line = client.request(requestLine(id, method, params));
    try {
        return V::decode(line);
    } catch (const std::exception&) {
        ADD_FAILURE() << method << " answered " << line;
        return V::null();
    }
}

inline int64_t errorCode(const V& response) {
    const V* code = response["error"] ? (*response["error"])["code"] : nullptr;
    return code ? code->intValue().value_or(0) : 0;
}

// The token the access card carries, in the fenced block after the token heading.
inline std::string tokenFromCard(const fs::path& card) {
    const std::string text = readFile(card);
    const auto start = text.find("\n```\nqrn_");
    if (start == std::string::npos) return {};
    return text.substr(start + 5, text.find('\n', start + 5) - (start + 5));
}

}  // namespace qarn::testing
