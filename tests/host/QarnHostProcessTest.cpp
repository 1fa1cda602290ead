#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "../agent/server/AgentSocketTestClient.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAccessCard.h"
#include "platform/Files.h"
#include "support/Patience.h"
#include "support/TempDir.h"

extern char** environ;

namespace qarn {
namespace {

namespace fs = std::filesystem;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;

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

std::string requestLine(int id, const std::string& method, const std::string& params = "") {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
}

V answer(AgentSocketTestClient& client, int id, const std::string& method, const std::string& params = "") {
    const std::string line = client.request(requestLine(id, method, params));
    try {
        return V::decode(line);
    } catch (const std::exception&) {
        ADD_FAILURE() << method << " answered " << line;
        return V::null();
    }
}

int64_t errorCode(const V& response) {
    const V* code = response["error"] ? (*response["error"])["code"] : nullptr;
    return code ? code->intValue().value_or(0) : 0;
}

size_t trackCount(AgentSocketTestClient& client, int id) {
    const V state = answer(client, id, "query_state");
    const V* tracks = state["result"] ? (*state["result"])["tracks"] : nullptr;
    return tracks && tracks->arrayValue() ? tracks->arrayValue()->size() : 0;
}

// The token the access card carries, in the fenced block after the token heading.
std::string tokenFromCard(const fs::path& card) {
    const std::string text = readFile(card);
    const auto start = text.find("\n```\nqrn_");
    if (start == std::string::npos) return {};
    return text.substr(start + 5, text.find('\n', start + 5) - (start + 5));
}

TEST(QarnHostProcessTest, ServesAFreshFolderAndExitsCleanlyOnSIGTERM) {
    testing::TempDir dir;
    HostProcess host(dir.path());
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    EXPECT_EQ(*socket, (dir / "agent.sock").string());
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card);
    EXPECT_EQ(fs::path(*card), dir / AgentAccessCard::fileName);
    EXPECT_EQ(fs::status(*card).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(host.awaitLine("Project:      "), (dir / "DemoProject").string());
    const std::string token = tokenFromCard(*card);
    ASSERT_EQ(token.size(), 52u);

    int requests = 0;
    {
        AgentSocketTestClient client(*socket);
        const V authenticated = answer(client, 1, "authenticate", "{\"token\":\"" + token + "\"}");
        ASSERT_TRUE(authenticated["result"]) << authenticated.encodedString();
        EXPECT_EQ((*authenticated["result"])["destructive_enabled"]->boolValue(), true);

        const V pong = answer(client, 2, "ping");
        EXPECT_EQ((*pong["result"])["ok"]->boolValue(), true);
        const V state = answer(client, 3, "query_state");
        ASSERT_TRUE(state["result"]) << state.encodedString();
        const V& project = *(*state["result"])["project"];
        EXPECT_EQ(project["root"]->stringValue(), (dir / "DemoProject").string());
        const size_t tracks = trackCount(client, 4);
        EXPECT_GT(tracks, 0u);

        // Track creation and undo go through the write gate to the executor. Until the executor
        // has those methods it answers them as unsupported; once it has, the edit and its undo
        // must show in the state.
        const V created = answer(client, 5, "create_track", "{\"name\":\"Bass\",\"instrument\":\"bass\"}");
        const V undone = [&] {
            if (errorCode(created) == -32009) return answer(client, 6, "undo");
            EXPECT_TRUE(created["result"]) << created.encodedString();
            EXPECT_EQ(trackCount(client, 7), tracks + 1);
            return answer(client, 8, "undo");
        }();
        if (errorCode(created) == -32009) {
            // Nothing was edited, so there is nothing to undo.
            EXPECT_EQ(errorCode(undone), -32004) << undone.encodedString();
        } else {
            EXPECT_TRUE(undone["result"]) << undone.encodedString();
            EXPECT_EQ(trackCount(client, 9), tracks);
        }
        requests = errorCode(created) == -32009 ? 5 : 8;  // audited calls: all but authenticate
    }

    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_FALSE(fs::exists(dir / "agent.sock"));
    // Every call made within the audit log's write throttle still reached the file.
    const V audit = V::decode(readFile(dir / AgentAPIAuditLog::fileName));
    ASSERT_TRUE(audit.arrayValue());
    EXPECT_EQ(audit.arrayValue()->size(), static_cast<size_t>(requests));
    // The log folder gets the same entries as standard error.
    const std::string log = readFile(dir / "state" / "Qarn" / "logs" / "qarn-host.log");
    EXPECT_NE(log.find("[Host] 代理接口已就绪: " + *socket), std::string::npos) << log;
    EXPECT_NE(log.find("[Host] 已退出"), std::string::npos) << log;
}

TEST(QarnHostProcessTest, ASecondHostOnTheSameFolderRefusesWhileTheFirstRuns) {
    testing::TempDir dir;
    HostProcess first(dir.path());
    const auto socket = first.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << first.finish(SIGKILL) << first.errorOutput();
    ASSERT_TRUE(first.awaitLine("Project:"));  // printed once the card is written
    const std::string cardBefore = readFile(dir / AgentAccessCard::fileName);

    HostProcess second(dir.path());
    EXPECT_EQ(second.finish(), 69);
    EXPECT_NE(second.errorOutput().find("agent.sock is in use by another running Qarn"), std::string::npos)
        << second.errorOutput();
    // The refused host touched neither the socket nor the first host's card.
    EXPECT_EQ(readFile(dir / AgentAccessCard::fileName), cardBefore);
    {
        AgentSocketTestClient client(*socket);
        const V authenticated = answer(client, 1, "authenticate",
                                       "{\"token\":\"" + tokenFromCard(dir / AgentAccessCard::fileName) + "\"}");
        EXPECT_TRUE(authenticated["result"]) << authenticated.encodedString();
        EXPECT_EQ((*answer(client, 2, "ping")["result"])["ok"]->boolValue(), true);
    }
    EXPECT_EQ(first.finish(SIGINT), 0) << first.errorOutput();
    EXPECT_FALSE(fs::exists(dir / "agent.sock"));
}

TEST(QarnHostProcessTest, CommandLineFailuresHaveTheirExitCodes) {
    testing::TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--bogus"}, 64, "unknown option '--bogus'"},
        {{"--project"}, 64, "option '--project' needs a folder"},
        {{"--project", (dir / "missing").string()}, 66, "Not a usable folder"},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const Case& c : cases) {
        HostProcess host(dir.path(), c.arguments);
        EXPECT_EQ(host.finish(), c.status) << c.arguments.front();
        EXPECT_NE(host.errorOutput().find(c.message), std::string::npos) << host.errorOutput();
    }
    EXPECT_FALSE(fs::exists(dir / "agent.sock"));
}

}  // namespace
}  // namespace qarn
