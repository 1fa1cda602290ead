// The agent request path end to end: a client on the real socket of a running qarn-host that has
// the 200-track, 100,000-note project open, for ping and query_state, from 1 and from 8
// connections. The floor is a bare echo over the same socket server (a connection thread that
// answers each line with itself, no main-thread hop, no JSON), measured in the same run.
// Counters: items_per_second (requests/s, all connections) and p50_us/p99_us (per connection,
// averaged over the connections).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LargeProject.h"
#include "agent/server/AgentSocketServer.h"
#include "library/SoundLibraryStore.h"
#include "platform/UnixSocketCalls.h"
#include "storage/ProjectDocument.h"

extern char** environ;

namespace qarn {
namespace {

namespace fs = std::filesystem;

fs::path benchFolder() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/q-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        return fs::path(pattern);
    }();
    return folder;
}

// qarn-host (beside this program) on the large project, with every per-user folder inside the
// benchmark's folder; stopped with SIGTERM when the benchmark exits.
class BenchHost {
public:
    static BenchHost& shared() {
        static BenchHost* host = new BenchHost;
        return *host;
    }
    const std::string& socketPath() const { return socket_; }

private:
    BenchHost() {
        const fs::path root = benchFolder();
        {
            SoundLibraryStore library{root / "sounds", OfficialSoundCatalog{}, false};
            ProjectDocument::save(bench::largeProject(), root / "Large", library);
        }
        std::map<std::string, std::string> variables;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            if (const auto equals = text.find('='); equals != std::string::npos)
                variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            variables[name] = (root / "home").string();
        variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-bus").string();
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
        std::vector<std::string> arguments{(fs::read_symlink("/proc/self/exe").parent_path() / "qarn-host").string(),
                                           "--app-support", (root / "app").string(), "--project",
                                           (root / "Large").string()};
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root / "host.err").c_str(), O_WRONLY | O_CREAT,
                                         0600);
        std::vector<char*> argv, envp;
        for (auto& word : arguments) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& word : environment) envp.push_back(word.data());
        envp.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) throw std::runtime_error("cannot start qarn-host");
        std::atexit([] { shared().stop(); });
        // Ready once it prints the project line (the socket listens before that).
        std::string text;
        while (text.find("Project:") == std::string::npos) {
            pollfd entry{out[0], POLLIN, 0};
            char chunk[512];
            const ssize_t count = ::poll(&entry, 1, 60000) > 0 ? ::read(out[0], chunk, sizeof chunk) : 0;
            if (count <= 0) throw std::runtime_error("qarn-host did not start; see " + (root / "host.err").string());
            text.append(chunk, static_cast<size_t>(count));
        }
        ::close(out[0]);
        socket_ = (root / "app" / "agent.sock").string();
    }
    void stop() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code error;
        fs::remove_all(benchFolder(), error);
    }

    pid_t pid_ = -1;
    std::string socket_;
};

// The floor: the socket server answering each line with itself on the connection's own thread.
const std::string& echoSocketPath() {
    static const std::string path = [] {
        static std::shared_ptr<AgentSocketServer> server = AgentSocketServer::create(
            (benchFolder() / "echo.sock").string(), 0);
        server->setOnLine([](std::string line, std::shared_ptr<AgentConnectionSession>, AgentPeer,
                             AgentSocketServer::Reply reply) { reply(std::move(line)); });
        server->start();
        return server->path();
    }();
    return path;
}

// One connection: sends a line, reads one line back.
class BenchConnection {
public:
    // Connects and sends `firstLine`, its answer kept in `firstAnswer`. A server still counting the
    // previous run's connections (they end asynchronously) closes a ninth one at once; that
    // connection is retried for a few seconds.
    BenchConnection(const std::string& path, const std::string& firstLine) {
        for (int attempt = 0;; ++attempt) {
            fd_ = unixsocket::connectTo(path, 30);
            if (fd_ < 0) throw std::runtime_error("connect failed");
            try {
                firstAnswer = roundTrip(firstLine);
                return;
            } catch (const std::runtime_error&) {
                ::close(fd_);
                pending_.clear();
                if (attempt == 5000) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    ~BenchConnection() { ::close(fd_); }
    BenchConnection(const BenchConnection&) = delete;
    BenchConnection& operator=(const BenchConnection&) = delete;

    const std::string& roundTrip(const std::string& line) {
        unixsocket::sendAll(fd_, line);
        answer_.clear();
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                answer_.assign(pending_, 0, end);
                pending_.erase(0, end + 1);
                return answer_;
            }
            char chunk[65536];
            const ssize_t count = ::read(fd_, chunk, sizeof chunk);
            if (count <= 0) throw std::runtime_error("connection closed");
            pending_.append(chunk, static_cast<size_t>(count));
        }
    }

    std::string firstAnswer;

private:
    int fd_ = -1;
    std::string pending_;
    std::string answer_;
};

enum class Target { echo, host };

void runRequests(benchmark::State& state, Target target, const std::string& line) {
    const std::string path = target == Target::echo ? echoSocketPath() : BenchHost::shared().socketPath();
    // The default client authenticates without a token while the settings require none.
    BenchConnection connection(path, target == Target::host
                                         ? "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"authenticate\",\"params\":{}}\n"
                                         : line);
    if (target == Target::host && connection.firstAnswer.find("\"ok\":true") == std::string::npos)
        state.SkipWithError("authenticate failed");
    std::vector<double> micros;
    micros.reserve(1 << 16);
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes += connection.roundTrip(line).size();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

const std::string pingLine = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
const std::string queryStateLine = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"query_state\"}\n";

void BM_EchoFloor(benchmark::State& state) { runRequests(state, Target::echo, pingLine); }
void BM_HostPing(benchmark::State& state) { runRequests(state, Target::host, pingLine); }
void BM_HostQueryState(benchmark::State& state) { runRequests(state, Target::host, queryStateLine); }

BENCHMARK(BM_EchoFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HostPing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HostQueryState)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qarn
