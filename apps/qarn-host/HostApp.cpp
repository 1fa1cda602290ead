#include "HostApp.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "HeadlessProjectLifecycle.h"
#include "HeadlessTransport.h"
#include "HostAutosave.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/server/AgentAPIHost.h"
#include "agent/server/AgentAccessCard.h"
#include "agent/server/AgentRequestPipeline.h"
#include "agent/server/AgentSocketServer.h"
#include "ai/tools/skills/AISkillStore.h"
#include "arranger/Arranger.h"
#include "demos/DemoProjectFactory.h"
#include "foundation/AppPaths.h"
#include "foundation/Logger.h"
#include "foundation/SettingsStore.h"
#include "library/SoundLibraryStore.h"
#include "platform/MainLoop.h"
#include "platform/ThreadSignals.h"
#include "platform/UnixSocketCalls.h"
#include "platform/UserFolders.h"

namespace qarn {

namespace {

namespace fs = std::filesystem;

// Connection threads end once their sockets are shut down; this bounds the wait for them.
constexpr auto hostConnectionDrainLimit = std::chrono::seconds(2);
// A termination signal waits this long at most for a turn under way to finish.
constexpr auto hostTurnDrainLimit = std::chrono::seconds(10);

void hostPrint(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int hostFail(int code, const std::string& message) {
    Logger::error("[Host] " + message);
    std::fputs(("qarn-host: " + message + "\n").c_str(), stderr);
    return code;
}

// The qarn-mcp program beside this one.
std::string hostMCPBinaryPath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return (error ? fs::path("qarn-mcp") : self.parent_path() / "qarn-mcp").string();
}

// The default client's token for this run: the one just issued, the stored one, or, when the
// credential store lost it (a store that lives in memory), a fresh one, so the card is usable.
std::optional<std::string> hostDefaultClientToken(AgentAPIHost& host) {
    if (auto token = host.defaultAccessToken.get()) return token;
    const auto client = host.defaultAccessClient();
    if (!client) return std::nullopt;
    if (auto token = host.existingToken(client->id)) return token;
    try {
        Logger::warn("[Host] 默认客户端的令牌已丢失，已重新签发");
        return host.rotateToken(client->id);
    } catch (const std::exception& error) {
        Logger::warn(std::string("[Host] 无法签发默认客户端令牌: ") + error.what());
        return std::nullopt;
    }
}

std::optional<fs::path> hostWriteAccessCard(AgentAPIHost& host) {
    const auto token = hostDefaultClientToken(host);
    const auto client = host.defaultAccessClient();
    if (!token || !client) return std::nullopt;
    AgentAccessCard card;
    card.assistantName = client->name;
    card.token = *token;
    card.socketPath = host.socketPath();
    card.mcpBinaryPath = hostMCPBinaryPath();
    card.tokenFilePath = AgentAccessTokenPath::defaultPath(userfolders::home().value_or(userfolders::temporary()));
    try {
        return card.write(host.rootURL());
    } catch (const std::exception& error) {
        Logger::warn(std::string("[Host] 无法写入接入卡片: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace

int runHost(const HostOptions& options) {
    blockAsyncSignalsOnCurrentThread();

    if (options.appSupport) {
        std::error_code error;
        const fs::path folder = fs::absolute(*options.appSupport, error);
        // Before any thread starts.
        ::setenv("QARN_APP_SUPPORT_HOME", (error ? fs::path(*options.appSupport) : folder).c_str(),
                 1);  // NOLINT(concurrency-mt-unsafe)
    }
    const fs::path root = AppPaths::ensureAppSupportRoot();
    const fs::path logFile = AppPaths::ensureLogsRoot() / "qarn-host.log";
    if (!Logger::setMirrorFile(logFile.string())) Logger::warn("[Host] 无法打开日志文件 " + logFile.string());

    // A host already serving this folder is left alone: this one touches neither its settings nor
    // its project (opening a project clears the atomic writer's leftovers). The server's own start
    // still decides a race between two hosts starting together.
    const std::string socketPath = (root / AgentAPIProtocolInfo::socketFileName).string();
    if (unixsocket::isSocketFile(socketPath) && unixsocket::hasListener(socketPath))
        return hostFail(HostOptions::socketUnavailable,
                        "cannot serve " + socketPath + ": " + AgentSocketError::inUseByAnotherProcess().what());

    sigset_t termination;
    sigemptyset(&termination);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
    const int signalFD = ::signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFD < 0)
        return hostFail(HostOptions::internalFailure, "signalfd() failed (errno " + std::to_string(errno) + ")");

    int status = HostOptions::ok;
    {
        // The settings store makes the assistant's skill store through this.
        AISkillStore::installMaker();
        auto settings = std::make_shared<SettingsStore>();
        SoundLibraryStore& library = SoundLibraryStore::shared();
        auto arranger = std::make_shared<Arranger>();
        arranger->embeddedSoundAdopter = [&library](const std::vector<Sound>& sounds) {
            library.adoptProjectEmbeddedSounds(sounds);
        };
        auto lifecycle = std::make_shared<HeadlessProjectLifecycle>(arranger, library);

        try {
            const fs::path project = options.project ? fs::absolute(*options.project)
                                                     : DemoProjectFactory::ensureDemoProject();
            lifecycle->openProject(project);
        } catch (const AgentProjectFileError& error) {
            ::close(signalFD);
            return hostFail(HostOptions::projectUnavailable, error.message());
        } catch (const std::exception& error) {
            ::close(signalFD);
            return hostFail(HostOptions::projectUnavailable,
                            std::string("cannot prepare the project: ") + describeError(error));
        }

        auto transport = std::make_shared<HeadlessTransport>(*arranger);
        auto host = AgentAPIHost::create(root);
        std::weak_ptr<HeadlessProjectLifecycle> weakLifecycle = lifecycle;
        host->configure(
            arranger, nullptr, settings,
            [weakLifecycle]() -> std::optional<fs::path> {
                auto strong = weakLifecycle.lock();
                return strong ? strong->projectRoot() : std::nullopt;
            },
            lifecycle);
        host->setTransportBridge(transport);

        if (!host->isAccessEnabled()) {
            ::close(signalFD);
            return hostFail(HostOptions::socketUnavailable, "agent access is switched off in the settings");
        }
        host->applySettings();
        if (!host->isListening.get()) {
            ::close(signalFD);
            return hostFail(HostOptions::socketUnavailable, "cannot serve " + host->socketPath() + ": " +
                                                                host->lastErrorMessage.get().value_or("unknown error"));
        }

        Logger::info("[Host] 代理接口已就绪: " + host->socketPath());
        hostPrint("Agent socket: " + host->socketPath());
        if (const auto card = hostWriteAccessCard(*host)) hostPrint("Access card:  " + card->string());
        else hostPrint("Access card:  none (no default client token)");
        hostPrint("Project:      " + lifecycle->projectRoot().value_or(fs::path()).string());

        EventLoop& loop = MainLoop::shared();
        // No save and no exit lands in the middle of an assistant or agent turn.
        std::weak_ptr<AgentAPIHost> weakHost = host;
        const std::function<bool()> settled = [weakHost, arranger] {
            const auto strong = weakHost.lock();
            const bool writing = strong && strong->pipeline() && strong->pipeline()->writeGate.isBusy();
            return !writing && arranger->aiTurnDepth() == 0;
        };
        HostAutosave autosave(lifecycle, loop, settled);

        std::optional<std::chrono::steady_clock::time_point> exitDeadline;
        std::function<void()> stopWhenSettled = [&loop, &settled, &stopWhenSettled, &exitDeadline] {
            if (!exitDeadline) exitDeadline = std::chrono::steady_clock::now() + hostTurnDrainLimit;
            if (settled() || std::chrono::steady_clock::now() >= *exitDeadline) loop.stop();
            else loop.postAfter(0.05, stopWhenSettled);
        };
        FdSource signals = loop.addReadSource(signalFD, [signalFD, &stopWhenSettled] {
            signalfd_siginfo info{};
            while (::read(signalFD, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                Logger::info("[Host] 收到信号 " + std::to_string(info.ssi_signo) + "，正在退出");
                stopWhenSettled();
            }
        });
        loop.run();

        host->shutdown();
        if (const auto& server = host->server()) {
            server->setOnLine(nullptr);
            server->disconnectAll();
            const auto deadline = std::chrono::steady_clock::now() + hostConnectionDrainLimit;
            while (server->activeConnections() > 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        host->flushAudit();
        if (settings->hasPendingSave()) settings->save();
        if (!autosave.saveNow()) {
            if (!settled()) Logger::error("[Host] 退出时仍有编辑未完成，工程的最新改动未保存");
            status = HostOptions::saveFailed;
        }
        Logger::info("[Host] 已退出");
    }
    ::close(signalFD);
    Logger::setMirrorFile("");
    return status;
}

}  // namespace qarn
