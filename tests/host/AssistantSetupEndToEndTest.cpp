// The assistant's setup actions as a new user runs them, each followed by an ordinary chat run:
// a provider with a key on standard input against the fake chat service, and a local model that
// the host starts through the fake llama-server. Everything stays on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HostProcess.h"
#include "arranger/Arranger.h"
#include "library/SoundLibraryStore.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "storage/ProjectDocument.h"
#include "support/FakeChatServer.h"
#include "support/GGUFWriter.h"
#include "support/ScopedEnv.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace assistant_setup_end_to_end_test {

namespace fs = std::filesystem;
using F = testing::FakeChatServer;
using testing::HostProcess;

constexpr const char* idleLine = "[assistant idle]";

class AssistantSetupEndToEndTest : public ::testing::Test {
protected:
    AssistantSetupEndToEndTest() {
        project = dir / "Song";
        fs::create_directory(project);
        Arranger arranger;
        arranger.addTrackWithSound("gm-0", "Piano");
        ProjectDocument::save(arranger.arrangement(), project, SoundLibraryStore::shared());
    }

    std::unique_ptr<HostProcess> chat() {
        auto host = std::make_unique<HostProcess>(
            dir.path(), std::vector<std::string>{"--project", project.string(), "--chat"}, true);
        EXPECT_TRUE(host->awaitLine("Project:      "));
        return host;
    }
    Json settingsFile() const { return Json::parse(readFile(dir / "settings.json")); }

    testing::SoundLibraryHome home;
    testing::TempDir dir;
    fs::path project;
};

// qarn-host run on a pseudo-terminal of its own, which is its controlling terminal and its standard
// input, output and error, as in a shell: the test types at the terminal and reads what it shows.
class HostAtTerminal {
public:
    HostAtTerminal(const fs::path& folder, const std::vector<std::string>& arguments) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (terminal_ < 0) return;
        std::vector<std::string> argv{HostProcess::program().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::vector<std::string> environment = HostProcess::environment(folder);
        std::vector<char*> argp, envp;
        for (const std::string& entry : argv) argp.push_back(const_cast<char*>(entry.c_str()));
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        argp.push_back(nullptr);
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // As a shell starts a job: a session led by the program, the terminal its own, the
            // signals as the defaults leave them.
            ::setsid();
            ::ioctl(terminal_, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) ::dup2(terminal_, fd);
            ::close(master_);
            ::close(terminal_);
            for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~HostAtTerminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0) ::close(terminal_);
        if (master_ >= 0) ::close(master_);
    }
    HostAtTerminal(const HostAtTerminal&) = delete;
    HostAtTerminal& operator=(const HostAtTerminal&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool echoes() const {
        struct termios settings {};
        return ::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO);
    }
    void type(const std::string& keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Everything the terminal showed so far, once it shows `text` (or the patience runs out).
    const std::string& awaitShown(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
        while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{master_, POLLIN, 0};
            if (::poll(&readable, 1, 100) > 0) readShown();
        }
        return shown_;
    }
    // Waits for the echo to be off, which the program sets after its prompt.
    bool awaitHiddenEcho() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
        while (echoes() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return !echoes();
    }
    // The wait status once the program has ended; none when it still runs after the patience.
    std::optional<int> awaitEnd() {
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (handle < 0) return std::nullopt;
        pollfd ended{handle, POLLIN, 0};
        const bool done = ::poll(&ended, 1, static_cast<int>(testing::kPatience * 1000)) > 0;
        ::close(handle);
        if (!done) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        readShown();
        return status_;
    }
    const std::string& shown() const { return shown_; }

private:
    void readShown() {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) shown_.append(buffer, size_t(n));
    }

    int master_ = -1;
    int terminal_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string shown_;
};

// Ctrl-C or a termination signal at the hidden key prompt ends the setup at once: the program dies
// of the signal, as a shell expects of an interrupted prompt, the terminal echoes again, and
// nothing of the half-typed key is shown or stored.
TEST_F(AssistantSetupEndToEndTest, ASignalAtTheKeyPromptEndsTheSetupWithTheEchoBack) {
    struct Case {
        const char* name;
        int signal;
        bool typed;  // Ctrl-C typed at the terminal, else the signal sent to the program
    };
    for (const Case& c :
         {Case{"Ctrl-C", SIGINT, true}, Case{"SIGTERM", SIGTERM, false}, Case{"SIGHUP", SIGHUP, false}}) {
        SCOPED_TRACE(c.name);
        HostAtTerminal host(dir.path(),
                            {"--ai-provider", "Loopback", "--ai-endpoint", "http://127.0.0.1:9/v1", "--ai-model", "m"});
        ASSERT_TRUE(host.started());
        const std::string prompt = "API key (one line, not shown): ";
        ASSERT_NE(host.awaitShown(prompt).find(prompt), std::string::npos) << host.shown();
        ASSERT_TRUE(host.awaitHiddenEcho());
        host.type("sk-half-typed");
        if (c.typed) host.type("\x03");
        else ::kill(host.pid(), c.signal);
        const std::optional<int> status = host.awaitEnd();
        ASSERT_TRUE(status) << "still waiting for the key after " << c.name << ": " << host.shown();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        EXPECT_TRUE(host.echoes());
        EXPECT_EQ(host.shown().find("sk-half"), std::string::npos) << host.shown();
        std::error_code error;
        EXPECT_FALSE(fs::exists(dir / "settings.json", error) &&
                     readFile(dir / "settings.json").find("Loopback") != std::string::npos);
    }
}

TEST_F(AssistantSetupEndToEndTest, AProviderSetUpWithAKeyOnStandardInputServesTheNextChat) {
    F server;
    server.enqueue(F::stream(F::data(F::contentDelta("你好，我在")) + F::data(F::finish("stop")) + F::done()));
    {
        HostProcess setup(
            dir.path(),
            {"--ai-provider", "Loopback", "--ai-endpoint", server.endpoint(), "--ai-model", "deepseek-chat"}, true);
        ASSERT_TRUE(setup.writeInput("  sk-test  \n"));
        setup.closeInput();
        EXPECT_EQ(setup.awaitLine("Provider:     ").value_or("").rfind("Loopback (", 0), 0u);
        EXPECT_EQ(setup.awaitLine("Endpoint:     "), server.endpoint());
        const auto place = setup.awaitLine("Key stored:   ");
        ASSERT_EQ(setup.finish(), 0) << setup.errorOutput();
        // No session bus in the test: the key goes to the user's own file, not to the settings.
        ASSERT_TRUE(place);
        EXPECT_EQ(place->rfind("no Secret Service answers, so in ", 0), 0u) << *place;
        const std::string file = place->substr(33, place->find(" (readable") - 33);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(readFile(dir / "settings.json").find("sk-test"), std::string::npos);
    const Json settings = settingsFile();
    EXPECT_EQ(settings["aiSupplyMode"], "byok");
    EXPECT_EQ(settings["aiEndpoint"], server.endpoint());
    EXPECT_EQ(settings["aiModel"], "deepseek-chat");

    auto host = chat();
    ASSERT_TRUE(host->writeInput("你好\n"));
    EXPECT_TRUE(host->awaitLine("你好，我在")) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "deepseek-chat");
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    EXPECT_EQ(host->errorOutput().find("sk-test"), std::string::npos);
}

// The local model: set up once, started by every later run, answered through its own endpoint,
// and a smoke run on it. The engine's port is this run's only: it is not saved.
TEST_F(AssistantSetupEndToEndTest, ALocalModelSetUpIsStartedAndServesTheChatAndASmokeRun) {
    const fs::path server = fs::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server";
    ASSERT_TRUE(fs::exists(server)) << server;
    testing::ScopedEnv program("QARN_LLAMA_SERVER", server.c_str());
    testing::ScopedEnv loading("QARN_FAKE_LLAMA_LOADING", "2");
    const fs::path model = dir / "q.gguf";
    std::ofstream(model, std::ios::binary) << testing::GGUFWriter().addU64("qwen3.context_length", 8192).bytes();
    {
        HostProcess setup(dir.path(), {"--ai-local-model", model.string()});
        EXPECT_EQ(setup.awaitLine("Local model:  "), model.string());
        ASSERT_EQ(setup.finish(), 0) << setup.errorOutput();
    }
    const Json stored = settingsFile();
    EXPECT_EQ(stored["aiSupplyMode"], "local");
    EXPECT_EQ(stored["localAIEngine"]["enabled"], true);
    EXPECT_EQ(stored["localAIEngine"]["modelPath"], model.string());

    auto host = chat();
    EXPECT_EQ(host->awaitLine("Local model:  starting "), model.string());
    const auto endpoint = host->awaitLine("Local model:  ready at ");
    ASSERT_TRUE(endpoint) << host->finish(SIGKILL) << host->errorOutput();
    EXPECT_EQ(endpoint->rfind("http://127.0.0.1:", 0), 0u) << *endpoint;

    ASSERT_TRUE(host->writeInput("你好\n"));
    EXPECT_TRUE(host->awaitLine("来自 ")) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();

    ASSERT_TRUE(host->writeInput("/smoke 30\n"));
    const auto result = host->awaitLine("🟢 真实模型冒烟完成：");
    ASSERT_TRUE(result) << host->finish(SIGKILL) << host->errorOutput();
    EXPECT_NE(result->find("错误=无"), std::string::npos) << *result;
    EXPECT_TRUE(result->ends_with("（工程未改动）")) << *result;
    ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();

    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    const Json after = settingsFile();
    EXPECT_EQ(after["aiEndpoint"], stored["aiEndpoint"]) << "the engine's port is not saved";
    EXPECT_EQ(after["aiModel"], stored["aiModel"]);
    EXPECT_EQ(after["aiSupplyMode"], "local");
}

// A line typed while the local model server still loads waits for it, as the help says: the chat
// says so, and once the server answers the lines go out in their order, are answered and are kept
// in the chat. When the server never comes up (here it exits while it loads), they fail saying why.
TEST_F(AssistantSetupEndToEndTest, LinesTypedWhileTheLocalModelLoadsWaitForIt) {
    const fs::path server = fs::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server";
    ASSERT_TRUE(fs::exists(server)) << server;
    const fs::path gate = dir / "gate";
    testing::ScopedEnv program("QARN_LLAMA_SERVER", server.c_str());
    testing::ScopedEnv held("QARN_FAKE_LLAMA_READY_FILE", gate.c_str());
    const fs::path model = dir / "q.gguf";
    std::ofstream(model, std::ios::binary) << testing::GGUFWriter().addU64("qwen3.context_length", 8192).bytes();
    {
        HostProcess setup(dir.path(), {"--ai-local-model", model.string()});
        ASSERT_EQ(setup.finish(), 0) << setup.errorOutput();
    }
    struct Case {
        const char* name;
        const char* gate;  // what the server finds once the lines wait: "exit" makes it exit
        bool answered;
    };
    for (const Case& c : {Case{"the server comes up", "", true}, Case{"the server exits", "exit", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(gate);
        fs::remove(project / "ai_history.json");
        auto host = chat();
        ASSERT_TRUE(host->awaitLine("Local model:  starting ")) << host->finish(SIGKILL) << host->errorOutput();
        ASSERT_TRUE(host->writeInput("你好\n第二句\n"));
        ASSERT_TRUE(host->awaitLine("[waiting] ")) << host->finish(SIGKILL) << host->errorOutput();
        writeFileAtomically(gate, c.gate, 0600);
        std::vector<std::string> shown;
        if (c.answered) {
            ASSERT_TRUE(host->awaitLine("Local model:  ready at ")) << host->finish(SIGKILL) << host->errorOutput();
            ASSERT_TRUE(host->awaitLine("来自 ")) << host->finish(SIGKILL) << host->errorOutput();
            ASSERT_TRUE(host->awaitLine("来自 ")) << host->finish(SIGKILL) << host->errorOutput();
        }
        ASSERT_TRUE(host->awaitLine(idleLine, shown)) << host->finish(SIGKILL) << host->errorOutput();
        host->closeInput();
        EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
        EXPECT_EQ(host->errorOutput().find("本地模型加载中"), std::string::npos) << host->errorOutput();
        const std::string kept = fs::exists(project / "ai_history.json") ? readFile(project / "ai_history.json") : "";
        if (c.answered) {
            EXPECT_NE(kept.find("你好"), std::string::npos);
            EXPECT_NE(kept.find("第二句"), std::string::npos);
        } else {
            EXPECT_NE(
                host->errorOutput().find("qarn-host: assistant: the local model is not available: 引擎进程意外退出 "
                                         "(2 lines typed while it loaded not sent)"),
                std::string::npos)
                << host->errorOutput();
            EXPECT_EQ(kept.find("你好"), std::string::npos);
        }
    }
}

// On a fresh machine the supply is the official relay, which this build cannot reach. A key file
// given for the run makes it the key of the stored service, DeepSeek's address and model unless
// another was set up (the fake service stands in for that address here), for that run only: the
// settings keep the relay, also when they are saved during the run.
TEST_F(AssistantSetupEndToEndTest, AKeyFileOnAFreshMachineTalksToTheStoredServiceForThatRun) {
    F server;
    server.enqueue(F::stream(F::data(F::contentDelta("你好，我在")) + F::data(F::finish("stop")) + F::done()));
    writeFileAtomically(dir / "settings.json", Json{{"aiEndpoint", server.endpoint()}}.dump(), 0600);
    const fs::path key = dir / "deepseek-key";
    writeFileAtomically(key, "\n  sk-file  \n", 0600);

    HostProcess host(dir.path(), {"--project", project.string(), "--chat", "--ai-key-file", key.string()}, true);
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card) << host.finish(SIGKILL) << host.errorOutput();
    ASSERT_TRUE(host.writeInput("你好\n"));
    std::vector<std::string> shown;
    EXPECT_TRUE(host.awaitLine("你好，我在", shown)) << host.finish(SIGKILL) << host.errorOutput();
    ASSERT_TRUE(host.awaitLine(idleLine, shown)) << host.finish(SIGKILL) << host.errorOutput();
    for (const std::string& line : shown) EXPECT_EQ(line.find("official relay"), std::string::npos) << line;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-file");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "deepseek-chat");

    // An agent signing in has its activity saved with the settings half a second later.
    DirectoryWatcher watcher(dir.path(), MainLoop::shared(), [](DirectoryWatcher::Event, const auto&) {});
    {
        testing::AgentSocketTestClient client(dir / "agent.sock");
        const auto signedIn = testing::answer(client, 1, "authenticate",
                                              "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
        EXPECT_TRUE(signedIn.has("result")) << signedIn.encodedString();
    }
    EXPECT_TRUE(MainLoop::shared().runUntil(
        [&] { return readFile(dir / "settings.json").find("lastActiveAt") != std::string::npos; }, testing::kPatience));
    EXPECT_EQ(settingsFile()["aiSupplyMode"], "qarn") << "saved during the run";
    host.closeInput();
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    const Json after = settingsFile();
    EXPECT_EQ(after["aiSupplyMode"], "qarn");
    EXPECT_EQ(after["aiEndpoint"], server.endpoint());
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file() || entry.path() == key) continue;
        EXPECT_EQ(readFile(entry.path()).find("sk-file"), std::string::npos) << entry.path();
    }
}

// The provider setup needs no key: given none, it stores none, and the key comes with each run
// from a key file. Going to a service switches a local model set up before off, which would
// otherwise hold every line back as still loading.
TEST_F(AssistantSetupEndToEndTest, AProviderSetUpWithoutAKeyTakesItFromAKeyFileAtEachRun) {
    F server;
    server.enqueue(F::stream(F::data(F::contentDelta("你好，我在")) + F::data(F::finish("stop")) + F::done()));
    const fs::path model = dir / "q.gguf";
    std::ofstream(model, std::ios::binary) << testing::GGUFWriter().addU64("qwen3.context_length", 8192).bytes();
    {
        HostProcess local(dir.path(), {"--ai-local-model", model.string()});
        ASSERT_EQ(local.finish(), 0) << local.errorOutput();
        HostProcess setup(dir.path(),
                          {"--ai-provider", "Loopback", "--ai-endpoint", server.endpoint(), "--ai-model", "m-2"}, true);
        setup.closeInput();
        const auto place = setup.awaitLine("Key stored:   ");
        ASSERT_EQ(setup.finish(), 0) << setup.errorOutput();
        EXPECT_EQ(place, "none; give it with each run: qarn-host --chat --ai-key-file FILE");
    }
    EXPECT_EQ(settingsFile()["localAIEngine"]["enabled"], false);
    const fs::path key = dir / "key";
    writeFileAtomically(key, "sk-file\n", 0600);
    HostProcess host(dir.path(), {"--project", project.string(), "--chat", "--ai-key-file", key.string()}, true);
    ASSERT_TRUE(host.writeInput("你好\n"));
    EXPECT_TRUE(host.awaitLine("你好，我在")) << host.finish(SIGKILL) << host.errorOutput();
    ASSERT_TRUE(host.awaitLine(idleLine)) << host.finish(SIGKILL) << host.errorOutput();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-file");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "m-2");
    host.closeInput();
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_EQ(settingsFile()["aiSupplyMode"], "byok");
}

}  // namespace assistant_setup_end_to_end_test
}  // namespace qarn
