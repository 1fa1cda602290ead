#include "HostApp.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "HeadlessProjectLifecycle.h"
#include "HeadlessTransport.h"
#include "HostAssistant.h"
#include "HostAutosave.h"
#include "HostOfficialContent.h"
#include "HostPluginScan.h"
#include "HostQuit.h"
#include "HostSecretInput.h"
#include "account/QarnAccountSession.h"
#include "agent/executor/AgentPlacement.h"
#include "agent/executor/AgentStagedWAV.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/server/AgentAPIHost.h"
#include "agent/server/AgentAccessCard.h"
#include "agent/server/AgentRequestPipeline.h"
#include "agent/server/AgentSocketError.h"
#include "agent/server/AgentSocketServer.h"
#include "agent/setup/AgentOnboardingKit.h"
#include "agent/setup/AgentSetupFlow.h"
#include "agent/setup/AgentSetupPayload.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AISnapshotTools.h"
#include "ai/tools/skills/AISkillStore.h"
#include "ai/transport/LocalAIEngineProcessRunner.h"
#include "ai/transport/LocalAIEngineViewModel.h"
#include "analysis/display/AnalysisResultStore.h"
#include "arranger/Arranger.h"
#include "audio/devices/AudioSession.h"
#include "audio/playback/AutomationEngine.h"
#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/playback/PlaybackEngine.h"
#include "demos/DemoProjectFactory.h"
#include "foundation/AppPaths.h"
#include "foundation/AppSupportClaim.h"
#include "foundation/CredentialStoreFactory.h"
#include "foundation/FileCredentialStore.h"
#include "foundation/KeychainCredentialStore.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "library/PresetSetStore.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackPresetStore.h"
#include "library/TrackSoundResolver.h"
#include "model/settings/SettingsStore.h"
#include "model/settings/ShortcutUserPresetStore.h"
#include "platform/AudioDeviceBackend.h"
#include "platform/CrashSignalNote.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "platform/ThreadSignals.h"
#include "platform/Unicode.h"
#include "platform/UnixSocketCalls.h"
#include "platform/UserFolders.h"
#include "plugins/PluginHostFactory.h"
#include "storage/TemplateStore.h"
#include "telemetry/CrashFacts.h"
#include "telemetry/CrashReports.h"
#include "telemetry/TelemetryCore.h"
#include "telemetry/TelemetryStore.h"

namespace qarn {

namespace {

namespace fs = std::filesystem;

// Connection threads end once their sockets are shut down; this bounds the wait for them.
constexpr auto hostConnectionDrainLimit = std::chrono::seconds(2);
// What --capture keeps at most: seconds of play.
constexpr double hostCaptureSeconds = 600;

void hostPrint(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// What the settings store could not read as it stood, and where the copy of the file lies: the
// user learns it at every start, while a log line alone would go unseen.
void hostWarnAboutSettings(const SettingsStore& store) {
    if (const auto& notice = store.loadNotice()) std::fputs(("qarn-host: " + *notice + "\n").c_str(), stderr);
}

// Whether an agent client entry the settings kept aside unread was set up for this kind.
bool hostKeptAsideClientOfKind(const SettingsStore& store, const std::string& adapterID) {
    for (const SettingsFileRead::KeptAside& entry : store.keptAside()) {
        if (entry.container != std::vector<std::string>{"agentAccess", "clients"}) continue;
        try {
            const Json client = json::parse(entry.text);
            const Json* setup = client.is_object() && client.contains("setup") ? &client["setup"] : nullptr;
            if (setup && setup->is_object() && setup->value("adapterID", Json()) == adapterID) return true;
        } catch (const std::exception&) {}
    }
    return false;
}

// Why a disconnection cannot finish: a client record of that kind the settings kept aside unread
// (`another`: besides the one just disconnected).
std::string hostUnreadableRecord(const SettingsStore& store, const std::string& title, const std::string& raw,
                                 bool another) {
    return "cannot disconnect " + title + (another ? " entirely: another" : ": its") + " client record in " +
           store.fileURL().string() +
           " cannot be read (see the settings line above); put it right and run --disconnect-client " + raw + " again.";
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
    const auto client = host.defaultAccessClient();
    // A client switched off ("isEnabled": false) signs in with no token, so it gets no card.
    const auto token = client && client->isEnabled ? hostDefaultClientToken(host) : std::nullopt;
    if (!token || !client) {
        // A card left from an earlier run would hand out a token that no longer signs in.
        const fs::path stale = host.rootURL() / AgentAccessCard::fileName;
        std::error_code error;
        if (fs::remove(stale, error)) Logger::info("[Host] 已删除无法登录的接入卡片: " + stale.string());
        else if (error) Logger::warn("[Host] 无法删除过期的接入卡片 " + stale.string() + ": " + error.message());
        return std::nullopt;
    }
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

namespace {

struct HostCore {
    std::shared_ptr<SettingsStore> settings;
    // The real engine on the null device, held by the arranger; the agent reads the headless
    // transport until the engine starts playback itself. The session outlives the engine.
    std::shared_ptr<AudioSession> audioSession;
    // The null device that --capture records, when it was given, and the capture's path, taken
    // at the start until the device takes it.
    std::shared_ptr<NullAudioBackend> capturing;
    std::unique_ptr<NullAudioBackend::CaptureClaim> captureClaim;
    std::shared_ptr<PlaybackEngine> engine;
    std::shared_ptr<Arranger> arranger;
    std::shared_ptr<HeadlessProjectLifecycle> lifecycle;
    std::shared_ptr<HeadlessTransport> transport;
    std::shared_ptr<AgentAPIHost> host;
    std::shared_ptr<ContentUpdateClient> officialContent;
    // Document edits made while playing reach the running engine through a live refresh.
    Subscription liveEdits;
    // Automation lanes play while the transport runs; the metronome follows the settings.
    std::shared_ptr<AutomationEngine> automation;
    Subscription metronomeSettings;
    HostPluginScan pluginScan;
};

// The application-support folder of the run, not made yet.
fs::path hostRoot(const HostOptions& options) {
    if (options.appSupport) {
        std::error_code error;
        const fs::path folder = fs::absolute(*options.appSupport, error);
        ::setenv("QARN_APP_SUPPORT_HOME", (error ? fs::path(*options.appSupport) : folder).c_str(),
                 1);  // NOLINT(concurrency-mt-unsafe)
    }
    return AppPaths::appSupportRoot();
}

// The application-support folder and the log, before any thread starts.
fs::path hostPrelude(const HostOptions& options) {
    hostRoot(options);
    const fs::path root = AppPaths::ensureAppSupportRoot();
    const fs::path logFile = AppPaths::ensureLogsRoot() / "qarn-host.log";
    if (!Logger::setMirrorFile(logFile.string())) Logger::warn("[Host] 无法打开日志文件 " + logFile.string());
    return root;
}

// The null device unless the system's output was asked for and one exists; `capturing` is the
// null device when --capture records it.
std::shared_ptr<AudioDeviceBackend> hostAudioBackend(const HostOptions& options,
                                                     std::shared_ptr<NullAudioBackend>& capturing) {
    if (options.audioDevice == HostOptions::AudioDevice::system) {
        auto system = makeRtAudioBackend([](const std::string& line) { Logger::info("[Host] " + line); });
        if (system && system->defaultOutputDevice()) return system;
        Logger::warn("[Host] 没有可用的系统音频输出，改用空设备");
    }
    auto null = std::make_shared<NullAudioBackend>();
    if (options.capture) capturing = null;
    return null;
}

// The control step of the automation lanes and the playback metronome on the song's tempo and
// metre maps, both while the transport plays.
void startHostAutomationAndClick(HostCore& core) {
    Arranger* arranger = core.arranger.get();
    HeadlessTransport* transport = core.transport.get();
    core.automation = std::make_shared<AutomationEngine>(
        [transport] { return transport->playheadBar(); },
        [arranger]() -> const Arrangement& { return arranger->arrangement(); }, core.engine.get());
    core.automation->setMode(AutomationMode::read);
    std::weak_ptr<AutomationEngine> weakAutomation = core.automation;
    std::weak_ptr<PlaybackEngine> weakEngine = core.engine;
    std::weak_ptr<SettingsStore> weakSettings = core.settings;
    const auto applyClick = [weakEngine, arranger](const AppSettings& settings, bool playing) {
        auto engine = weakEngine.lock();
        if (!engine) return;
        const Arrangement& song = arranger->arrangement();
        engine->setMetronome(playing && settings.metronomeEnabled, settings.metronomeVolume, song.tempos,
                             song.timeSignatures);
    };
    core.transport->onPlayingChanged = [weakAutomation, weakSettings, applyClick](bool playing) {
        if (auto automation = weakAutomation.lock()) automation->setPlaying(playing);
        if (auto settings = weakSettings.lock()) applyClick(settings->settings(), playing);
    };
    core.metronomeSettings = core.settings->subscribe([weakEngine, applyClick](const AppSettings& settings) {
        if (auto engine = weakEngine.lock()) applyClick(settings, engine->isPlaying());
    });
}

// Opens the project (unless `withProject` is false: the client set-up needs none) and configures
// the agent host; an exit status other than ok on failure.
int openHostCore(const HostOptions& options, const fs::path& root, HostCore& core, bool withProject = true) {
    // The settings store makes the assistant's skill store and the account session through these.
    AISkillStore::installMaker();
    QarnAccountSession::installMaker();
    TrackSoundResolver::installNameSource();
    // Analysed matrices outlive the process in the application-support folder.
    AnalysisResultStore::installShared();
    // Hosted effects and plug-in instruments load in process from here on; until now every hosted
    // slot failed to load.
    PluginHostFactory::install();
    // The client set-up needs no catalogue.
    if (withProject) core.pluginScan = startHostPluginScan();
    core.settings = std::make_shared<SettingsStore>();
    hostWarnAboutSettings(*core.settings);
    SoundLibraryStore& library = SoundLibraryStore::shared();
    core.audioSession = std::make_shared<AudioSession>(hostAudioBackend(options, core.capturing), MainLoop::shared(),
                                                       RetireQueue::shared());
    PlaybackEngine::Services services;
    services.session = core.audioSession.get();
    core.engine = std::make_shared<PlaybackEngine>(services);
    // Before anything plays: the capture keeps what the transport plays, whichever stream the
    // device runs it on.
    if (core.capturing)
        core.capturing->setCapture(std::move(core.captureClaim), hostCaptureSeconds, core.engine->playingFlag(),
                                   [](const std::string& line) { Logger::warn("[Host] " + line); });
    // The SFZ instruments installed in the application-support and shared trees play from here on.
    if (withProject) core.engine->loadSFZLibrary();
    LastActionTracker::installPlaybackMarks();
    core.arranger = std::make_shared<Arranger>();
    core.arranger->setMixPlayer(core.engine);
    core.arranger->embeddedSoundAdopter = [&library](const std::vector<Sound>& sounds) {
        library.adoptProjectEmbeddedSounds(sounds);
    };
    // The agent's mixer edits reach the engine that plays, and its transport reads the engine's rate.
    core.lifecycle = std::make_shared<HeadlessProjectLifecycle>(core.arranger, library, core.engine);
    // Before a project opens: its sweep would otherwise put a kept file back under a name whose
    // stem a committed placement put there and the user deleted since. Each line is said as soon as
    // it is known.
    if (withProject) agent_export_detail::restoreKeptFilesOfKilledPlacements(hostPrint);
    try {
        if (withProject)
            core.lifecycle->openProject(options.project ? fs::absolute(*options.project)
                                                        : DemoProjectFactory::ensureDemoProject());
    } catch (const AgentProjectFileError& error) {
        return hostFail(HostOptions::projectUnavailable, error.message());
    } catch (const std::exception& error) {
        return hostFail(HostOptions::projectUnavailable,
                        std::string("cannot prepare the project: ") + describeError(error));
    }
    std::weak_ptr<Arranger> weakArranger = core.arranger;
    std::weak_ptr<PlaybackEngine> weakEngine = core.engine;
    std::weak_ptr<HeadlessProjectLifecycle> weakProject = core.lifecycle;
    core.engine->transportStarter = [weakArranger, weakEngine, weakProject](double fromBar) {
        auto arranger = weakArranger.lock();
        auto engine = weakEngine.lock();
        if (!arranger || !engine) return false;
        if (auto project = weakProject.lock()) engine->projectRoot = project->projectRoot();
        return arranger->performPlay(fromBar, *engine).has_value();
    };
    core.transport = std::make_shared<HeadlessTransport>(*core.arranger, *core.engine);
    core.liveEdits = core.arranger->objectWillChange().subscribe([weakEngine] {
        if (auto engine = weakEngine.lock()) engine->requestPlaybackRefresh();
    });
    startHostAutomationAndClick(core);
    core.host = AgentAPIHost::create(root);
    std::weak_ptr<HeadlessProjectLifecycle> weakLifecycle = core.lifecycle;
    core.host->configure(
        core.arranger, core.engine, core.settings,
        [weakLifecycle]() -> std::optional<fs::path> {
            auto strong = weakLifecycle.lock();
            return strong ? strong->projectRoot() : std::nullopt;
        },
        core.lifecycle);
    core.host->setTransportBridge(core.transport);
    core.officialContent = startHostOfficialContent(core.settings);
    return HostOptions::ok;
}

// Changes still waiting for a settings file that can be read are saved now; false, with the
// user told which changes are lost, when the file still cannot take them.
bool hostSaveSettingsAtQuit(SettingsStore& store) {
    if (!store.hasPendingSave() && !store.waitingToSave()) return true;
    if (store.save()) return true;
    const auto why = store.waitingToSave();
    if (!why) return false;  // the write itself failed; the log says why
    const std::vector<std::string> changes = store.unsavedChanges();
    constexpr size_t named = 20;
    std::string list;
    for (size_t i = 0; i < changes.size() && i < named; ++i) list += (i ? ", " : "") + changes[i];
    if (changes.size() > named) list += " and " + std::to_string(changes.size() - named) + " more";
    const std::string line = "settings: " + *why + " (kept as it is), so these changes were not saved: " +
                             (list.empty() ? "none that can be named" : list);
    Logger::error("[Host] " + line);
    std::fputs(("qarn-host: " + line + "\n").c_str(), stderr);
    return false;
}

// Stops serving, lets open connections end and writes what is pending; false when changes to the
// settings could not be saved.
bool stopHostCore(HostCore& core) {
    // A hung plug-in would otherwise hold the exit until the scanner's inactivity limit.
    stopHostPluginScan(core.pluginScan);
    stopHostOfficialContent(core.officialContent);
    core.host->shutdown();
    // A local model server must not outlive the program that started it.
    LocalAIEngineProcessRunner::stopAll();
    if (const auto& server = core.host->server()) {
        server->setOnLine(nullptr);
        server->disconnectAll();
        const auto deadline = std::chrono::steady_clock::now() + hostConnectionDrainLimit;
        while (server->activeConnections() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    core.host->flushAudit();
    return hostSaveSettingsAtQuit(*core.settings);
}

bool isServed(const std::string& socketPath) {
    return unixsocket::isSocketFile(socketPath) && unixsocket::hasListener(socketPath);
}

// The application-support folder's claim for this run: taken before settings.json is read and held
// to the run's end. None, with the exit status in `status`, when another run holds it.
std::shared_ptr<AppSupportClaim> hostClaimFolder(const fs::path& root, AppSupportClaim::Holder holder, int& status) {
    try {
        return AppSupportClaim::take(root, holder);
    } catch (const AppSupportClaim::Refused& refused) {
        status = hostFail(HostOptions::folderInUse, refused.what());
    } catch (const std::exception& error) {
        status = hostFail(HostOptions::internalFailure, error.what());
    }
    return nullptr;
}

// Ends the process as `signal` would have ended it (a shell reports 128 + its number).
void hostEndBySignal(int signal) {
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
}

int refuseWhileServed(const std::string& socketPath, const char* what) {
    if (isServed(socketPath))
        return hostFail(HostOptions::socketUnavailable, std::string("cannot ") + what + " " + socketPath + ": " +
                                                            AgentSocketError::inUseByAnotherProcess().what());
    return HostOptions::ok;
}

const char* hostClientTitle(AgentSetupClientID id) {
    switch (id) {
        case AgentSetupClientID::claudeCode: return "Claude Code";
        case AgentSetupClientID::codex: return "Codex";
        case AgentSetupClientID::cursor: return "Cursor";
        case AgentSetupClientID::vscode: return "VS Code";
        case AgentSetupClientID::qoder: return "Qoder";
        case AgentSetupClientID::doubao: return "Doubao";
        case AgentSetupClientID::zcode: return "ZCode";
        case AgentSetupClientID::other: return "Other";
    }
    return "Other";
}

void hostPrintOutcome(const AgentSetupOutcome& outcome) {
    hostPrint(std::string("Connected:    ") + hostClientTitle(outcome.adapterID) + " (" +
              std::string(toString(outcome.adapterID)) + ")");
    hostPrint("Client:       " + outcome.clientName + " (" + outcome.clientID + ")");
    hostPrint("Method:       " + std::string(toString(outcome.method)));
    if (outcome.configPath) hostPrint("Config file:  " + *outcome.configPath);
    for (const auto& path : outcome.extraConfigPaths) hostPrint("Also written: " + path);
    for (const auto& face : outcome.degradedFaces) hostPrint("Not written:  " + face);
    hostPrint("Token file:   " + outcome.tokenFilePath + " (token " + outcome.tokenPrefix + "…)");
    hostPrint("Self-check:   " + std::to_string(outcome.toolCount) + " tools");
    if (outcome.payloadURL) hostPrint("Instructions: " + outcome.payloadURL->string());
    if (outcome.isCopyOnly()) {
        // Nothing was configured, but the snippet needs a client of its own and its token file.
        hostPrint(
            "Nothing was configured: the client and its token file above were created for the snippet "
            "below; --disconnect-client " +
            std::string(toString(outcome.adapterID)) + " removes both.");
        hostPrint("Paste this into the client's MCP settings:\n" + outcome.configJSON);
    }
}

// A signal the program was started ignoring (nohup, a background job) stays ignored.
bool hostIgnoresSignal(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

// SIGINT, SIGTERM and SIGHUP while a setup step runs: the step's program is stopped, the step fails
// and takes back what it did, and the run then ends by that signal.
class HostSetupInterruption {
public:
    HostSetupInterruption() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            if (!hostIgnoresSignal(signal)) sigaddset(&signals, signal);
        fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd_ < 0) return;
        source_ = MainLoop::shared().addReadSource(fd_, [this] {
            signalfd_siginfo info{};
            while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (signal_ == 0) signal_ = static_cast<int>(info.ssi_signo);
                stop_.cancel();
            }
        });
    }
    ~HostSetupInterruption() {
        source_.remove();
        if (fd_ >= 0) ::close(fd_);
    }
    HostSetupInterruption(const HostSetupInterruption&) = delete;
    HostSetupInterruption& operator=(const HostSetupInterruption&) = delete;

    const CancellationToken& token() const { return stop_; }
    int signal() const { return signal_; }
    std::string describe() const {
        return "interrupted by signal " + std::to_string(signal_) + " (" + ::strsignal(signal_) + ")";
    }

private:
    int fd_ = -1;
    FdSource source_;
    CancellationToken stop_;
    int signal_ = 0;
};

// Why a setup step failed, as one sentence.
std::string hostSetupWhy(const std::exception& error) {
    std::string why = error.what();
    if (!why.empty() && why.back() != '.') why += '.';
    return why;
}

AgentSetupFlow::Options hostSetupFlowOptions(HostCore& core, const fs::path& home) {
    AgentSetupFlow::Options flowOptions;
    flowOptions.host = core.host;
    flowOptions.mcpBinaryPath = hostMCPBinaryPath();
    flowOptions.home = home;
    flowOptions.payloadDirectory = AgentSetupPayload::defaultDirectory(core.host->rootURL());
    // A test stops the run at a named step of a connection, as a kill at that moment would.
    if (const char* step = std::getenv("QARN_TEST_SETUP_KILL_AT"); step && *step) {  // NOLINT(concurrency-mt-unsafe)
        const std::string at = step;
        flowOptions.stepReached = [at](std::string_view reached) {
            if (reached == at) ::kill(::getpid(), SIGKILL);
        };
    }
    return flowOptions;
}

void hostSayNote(const std::string& note) {
    Logger::warn("[Host] " + note);
    std::fputs(("qarn-host: " + note + "\n").c_str(), stderr);
}

// What a killed connection left, settled at a host's start: the host serves no half-made client.
// SIGINT, SIGTERM or SIGHUP meanwhile stops the step (its record kept for the next run) and the
// start: `interruptedBy` is the signal then, and the host does not serve.
int settleUnfinishedSetups(HostCore& core, int& interruptedBy) {
    HostSetupInterruption interruption;
    int status = HostOptions::ok;
    try {
        AgentSetupFlow::Options flowOptions = hostSetupFlowOptions(
            core, userfolders::home().value_or(userfolders::temporary()));
        flowOptions.cancellation = interruption.token();
        AgentSetupFlow flow(flowOptions);
        for (const auto& note : flow.settleUnfinished()) hostSayNote(note);
    } catch (const std::exception& error) {
        if (!interruption.signal())
            return hostFail(HostOptions::internalFailure, std::string("setup: ") + error.what());
        status = hostFail(HostOptions::internalFailure, interruption.describe() + ": " + hostSetupWhy(error));
    }
    // A signal the settling took from the host's own watch still ends the start.
    if (interruption.signal()) {
        interruptedBy = interruption.signal();
        if (status == HostOptions::ok) status = hostFail(HostOptions::internalFailure, interruption.describe());
    }
    return status;
}

int runSetupFlowAction(const HostOptions& options, HostCore& core, const fs::path& home, int& interruptedBy) {
    const AgentSetupClientID kind = *agentSetupClientIDFromString(options.setupTarget.value_or(""));
    const std::string title = hostClientTitle(kind);
    const std::string raw(toString(kind));
    HostSetupInterruption interruption;
    AgentSetupFlow::Options flowOptions = hostSetupFlowOptions(core, home);
    flowOptions.cancellation = interruption.token();
    AgentSetupFlow flow(flowOptions);
    // A step that failed because of a signal says so; the run then ends by it.
    auto interrupted = [&](const std::string& what) {
        interruptedBy = interruption.signal();
        return hostFail(HostOptions::internalFailure, interruption.describe() + ": " + what);
    };
    try {
        if (options.action == HostOptions::Action::connectClient) {
            if (core.host->isAccessEnabled()) core.host->applySettings();
            // A connection a killed run left half made is taken back first (the connection would too).
            if (core.host->auth()) {
                try {
                    for (const auto& note : flow.settleUnfinished()) hostSayNote(note);
                } catch (const std::exception& error) {
                    return hostFail(HostOptions::internalFailure,
                                    "cannot connect " + title + ": " + hostSetupWhy(error));
                }
            }
            const std::vector<std::string> before = flow.leftBehindTokenFiles(kind);
            try {
                const AgentSetupOutcome outcome = flow.connect(
                    kind, hostClientTitle(kind), false, [](AgentSetupStep step) {
                        static const char* const names[] = {"token", "scopes", "config", "self-check"};
                        hostPrint(std::string("· ") + names[static_cast<int>(step)]);
                    });
                hostPrintOutcome(outcome);
            } catch (const std::exception& error) {
                // A registration the failed step could not take back stays on record for a disconnection.
                std::string left;
                for (const auto& path : flow.leftBehindTokenFiles(kind))
                    if (std::find(before.begin(), before.end(), path) == before.end())
                        left += " Not removed: a `qarn` server claude may have registered may still read " + path +
                                "; run --disconnect-client " + raw + " where claude can remove it.";
                if (interruption.signal())
                    return interrupted("the connection of " + title + " stopped and took back what it wrote (" +
                                       hostSetupWhy(error) + ")" + left);
                if (!left.empty())
                    return hostFail(HostOptions::internalFailure, "setup failed: " + hostSetupWhy(error) + left);
                throw;
            }
            return HostOptions::ok;
        }
        // A connection a killed run left half made is taken back before anything is read.
        try {
            for (const auto& note : flow.settleUnfinished()) hostSayNote(note);
        } catch (const std::exception& error) {
            if (interruption.signal()) return interrupted(hostSetupWhy(error));
            return hostFail(HostOptions::internalFailure, "cannot disconnect " + title + ": " + hostSetupWhy(error));
        }
        // A disconnection of this kind a killed run left unfinished was this one's to make.
        bool finished = false;
        for (const auto& client : flow.finishedDisconnections())
            if (client.setup && client.setup->adapterID == raw) {
                hostPrint("Disconnected: " + title + " (" + client.name + ", " + client.id + ")");
                finished = true;
            }
        const std::vector<AgentClient> remaining = core.host->clients();
        if (finished && std::none_of(remaining.begin(), remaining.end(), [&](const AgentClient& client) {
                return client.setup && client.setup->adapterID == raw;
            })) {
            for (const auto& path : flow.leftBehindTokenFiles(kind))
                hostPrint("Not removed:  a `qarn` server registered with claude may still read " + path +
                          ": claude is not on the PATH; run --disconnect-client " + raw + " again where it is.");
            return HostOptions::ok;
        }
        for (const auto& client : core.host->clients()) {
            if (!client.setup || client.setup->adapterID != raw) continue;
            std::vector<std::string> leftAsItIs;
            try {
                flow.disconnect(client.id, &leftAsItIs);
            } catch (const std::exception& error) {
                // Once claude removed its server, the client no longer reaches the host through it.
                const auto* flowError = dynamic_cast<const AgentSetupFlowError*>(&error);
                const std::string again = std::string(
                                              flowError && flowError->removedRegistration()
                                                  ? " claude no longer has the `qarn` server it registered for " +
                                                        title + ", but the client record and its token file stay"
                                                  : " It stays connected") +
                                          "; run --disconnect-client " + raw + " again";
                if (interruption.signal()) return interrupted(hostSetupWhy(error) + again + ".");
                return hostFail(
                    HostOptions::internalFailure,
                    "cannot disconnect " + title + ": " + hostSetupWhy(error) + again + " once that is mended.");
            }
            hostPrint("Disconnected: " + title + " (" + client.name + ", " + client.id + ")");
            for (const auto& note : leftAsItIs) hostPrint("Left:         " + note);
            // Without its program the registration stays behind, and the user hears it now.
            for (const auto& path : flow.leftBehindTokenFiles(kind))
                hostPrint("Not removed:  a `qarn` server registered with claude may still read " + path +
                          ": claude is not on the PATH; run --disconnect-client " + raw + " again where it is.");
            // Another record of that kind the settings could not read is said now, not at the next run.
            if (hostKeptAsideClientOfKind(*core.settings, raw))
                return hostFail(HostOptions::internalFailure, hostUnreadableRecord(*core.settings, title, raw, true));
            return HostOptions::ok;
        }
        // No client of that kind, but an earlier connection's registration may still sign in with
        // a token file that a later client gets.
        const std::vector<std::string> leftBehind = flow.leftBehindTokenFiles(kind);
        AgentSetupFlow::LeftBehind left = AgentSetupFlow::LeftBehind::none;
        std::vector<std::string> leftAsItIs;
        try {
            left = flow.removeLeftBehind(kind, &leftAsItIs);
        } catch (const std::exception& error) {
            const std::string what = "cannot remove the `qarn` server an earlier connection of " + title +
                                     " left with claude: " + hostSetupWhy(error);
            if (interruption.signal()) return interrupted(what + " Run --disconnect-client " + raw + " again.");
            return hostFail(HostOptions::internalFailure,
                            what + " Run --disconnect-client " + raw + " again once that is mended.");
        }
        if (left == AgentSetupFlow::LeftBehind::removed) {
            hostPrint("Disconnected: " + title + " (the `qarn` server an earlier connection left with claude)");
            for (const auto& note : leftAsItIs) hostPrint("Left:         " + note);
            return HostOptions::ok;
        }
        // A record of that kind that the settings could not read is not "not connected": its
        // registration and token stay until the record is put right.
        if (hostKeptAsideClientOfKind(*core.settings, raw))
            return hostFail(HostOptions::internalFailure, hostUnreadableRecord(*core.settings, title, raw, false));
        // What may still be registered is not "not connected".
        if (left != AgentSetupFlow::LeftBehind::programMissing) {
            hostPrint(std::string("Not connected: ") + title);
            for (const auto& note : leftAsItIs) hostPrint("Left:         " + note);
            return HostOptions::ok;
        }
        for (const auto& path : leftBehind)
            hostPrint("Not removed:  a `qarn` server an earlier connection left with claude may still read " + path +
                      ": claude is not on the PATH; run --disconnect-client " + raw + " again where it is.");
        return HostOptions::ok;
    } catch (const std::exception& error) {
        return hostFail(HostOptions::internalFailure, std::string("setup failed: ") + error.what());
    }
}

int runWriteKitAction(const HostOptions& options, HostCore& core) {
    const auto client = core.host->defaultAccessClient();
    if (client && !client->isEnabled)
        return hostFail(HostOptions::internalFailure,
                        "the default client is disabled (\"isEnabled\": false in settings.json): no token for the kit");
    const auto token = hostDefaultClientToken(*core.host);
    if (!token || !client) return hostFail(HostOptions::internalFailure, "no default client token for the kit");
    AgentOnboardingKitInputs inputs;
    inputs.parentDirectory = fs::absolute(*options.setupTarget);
    inputs.clientName = client->name;
    inputs.token = *token;
    inputs.socketPath = core.host->socketPath();
    inputs.mcpBinaryPath = hostMCPBinaryPath();
    inputs.platform = currentAgentOnboardingKitPlatform;
    inputs.generatedAt = Date::now();
    try {
        const AgentOnboardingKitResult kit = AgentOnboardingKit::write(inputs);
        hostPrint("Kit:          " + kit.directoryURL.string());
        for (const auto& file : kit.fileURLs) hostPrint("  " + file.filename().string());
        hostPrint("Then, on the machine of the MCP client: bash install.sh && bash verify.sh");
        return HostOptions::ok;
    } catch (const std::exception& error) {
        return hostFail(HostOptions::internalFailure, std::string("cannot write the kit: ") + error.what());
    }
}

}  // namespace

int runHostSetupAction(const HostOptions& options) {
    blockAsyncSignalsOnCurrentThread();
    const fs::path root = hostPrelude(options);
    const std::string socketPath = (root / AgentAPIProtocolInfo::socketFileName).string();
    // The running host keeps its client list in memory and would not know the new client.
    std::shared_ptr<AppSupportClaim> claim;
    if (options.action != HostOptions::Action::writeKit) {
        int claimStatus = HostOptions::ok;
        if (!(claim = hostClaimFolder(root, AppSupportClaim::Holder::setup, claimStatus))) return claimStatus;
        if (int status = refuseWhileServed(socketPath, "set up clients while another program serves")) return status;
    }
    int status = HostOptions::ok;
    int interruptedBy = 0;
    {
        HostCore core;
        if ((status = openHostCore(options, root, core, false)) != HostOptions::ok) return status;
        status = options.action == HostOptions::Action::writeKit
                     ? runWriteKitAction(options, core)
                     : runSetupFlowAction(options, core, userfolders::home().value_or(userfolders::temporary()),
                                          interruptedBy);
        stopHostCore(core);
    }
    Logger::setMirrorFile("");
    claim.reset();
    if (interruptedBy != 0) hostEndBySignal(interruptedBy);
    return status;
}

namespace {

// The last upload at quit gets this long at most.
constexpr double telemetryExitWait = 2.0;

// Removes what killed hosts' interrupted writes and exports left in the folders that hold only
// records the workstation writes itself, each file whole: the root (settings, credentials, audit
// log, card, plug-in scan), telemetry, the setup instructions, the analysis cache, the skills and
// the preset stores; and the hidden folders of new projects' saves among the user's projects.
// Project folders are swept when a project opens. Of the interrupted writes only what is older
// than `started` goes: the writes of this run stay, whichever thread makes them. An export's
// files go whatever their age (no export of this run has started), and a user's file a killed
// export kept aside goes back, unless a record still waiting holds it. The records of killed
// placements were settled before the project opened.
size_t sweepInterruptedWrites(const fs::path& root, const timespec& started) {
    std::vector<fs::path> folders = {root,
                                     TelemetryStore(root).folder(),
                                     AgentSetupPayload::defaultDirectory(root),
                                     AISkillStore::defaultUserFileURL().parent_path(),
                                     ShortcutUserPresetStore::defaultDirectory(),
                                     PresetSetStore::defaultDirectory(),
                                     TrackPresetStore::defaultDirectory()};
    if (const auto& cache = AnalysisResultStore::shared()->root()) folders.push_back(*cache);
    size_t removed = 0;
    for (const fs::path& folder : folders) {
        std::vector<std::string> restored;
        removed += removeAtomicWriteLeftovers(folder, {}, started, &restored).size();
        for (const std::string& name : restored)
            Logger::info("[Host] 导出中断，已放回被替换的文件：" + (folder / name).string());
    }
    return removed + HeadlessProjectLifecycle::removeStagingLeftovers(TemplateStore::projectsRoot(), started).size();
}

// An export the quit gave up on ends on the main loop, which runs no more: what it wrote under a
// temporary name, and a folder it made, go now.
void discardUnfinishedExports() {
    if (const size_t removed = agent_export_detail::discardUnfinishedExports(); removed > 0)
        Logger::info("[Host] 已删除未完成导出的临时文件：" + std::to_string(removed) + " 个");
}

// What the capture holds, said at the quit, so that an earlier run's file never passes for this
// run's: a capture that kept nothing writes no file and leaves one of that name as it was.
void sayCapture(const fs::path& path, const NullAudioBackend::CaptureOutcome& outcome) {
    std::string line = "Capture:      " + path.string();
    if (outcome.written) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f",
                      static_cast<double>(outcome.frames) / std::max(outcome.sampleRate, 1.0));
        line += " (" + std::string(seconds) + " s of play, " + std::to_string(outcome.bytes) + " bytes)";
    } else if (!outcome.problem.empty()) {
        line += " was not written (the log above says why)";
    } else {
        line += " was not written: nothing was played";
        if (existsNoFollow(path)) line += " (the file of that name is from before this run)";
    }
    Logger::info("[Host] " + line);
    hostPrint(line);
}

// Telemetry runs only with the user's consent, which the host never gives on the user's behalf;
// without it the telemetry folder goes and no crash note is opened there, whichever folder the
// application support is in. The crash file of the application-support folder, a local file
// whatever the consent, says what crashed and where.
void startTelemetry(const fs::path& root, const SettingsStore& settings) {
    PlaybackCrashDiagnostics::setMachineFacts(
        "build=" + std::string(environment::buildNumber()) + " version=" + environment::appVersion() +
            "\nsystem=" + CrashReportCollector::systemVersion().value_or("unknown") + "\n",
        CrashSignalNote::processStart());
    const AppSettings& current = settings.settings();
    const bool consent = TelemetryRules::hasConsent(current.telemetryEnabled, current.experienceProgramNoticeShown);
    // Not opened without consent: a fatal signal before the folder is cleared would leave a note.
    if (consent) CrashSignalNote::install(root, environment::buildNumber());
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    TelemetryConfiguration configuration;
    configuration.root = root;
    configuration.baseURL = TelemetryEndpoints::baseURL(variables);
    configuration.version = environment::appVersion();
    configuration.enabled = consent;
    configuration.internalMode = TelemetryInternalMode::shouldBeInternal(variables, {});
    configuration.transport = std::make_shared<TelemetryHTTPTransport>();
    const std::string build = environment::buildNumber();
    configuration.crashFactsProvider =
        [root, build](std::optional<CrashDiagnosticsV11::LastAction> crashed) -> std::optional<TelemetryProps> {
        const auto facts = CrashReportCollector::collect(
            CrashReportCollector::defaultReportsDirectory(), CrashSignalNote::processStart(), root, build,
            CrashReportCollector::systemVersion(), crashed.value_or(LastActionTracker::current()));
        if (!facts) return std::nullopt;
        return facts->props();
    };
    TelemetryCore::shared().install(std::move(configuration));
    TelemetryCore::shared().beginSession();
}

// The assistant of this run, and the local engine when the settings ask for one.
struct HostAI {
    std::unique_ptr<HostAssistant> assistant;
    std::shared_ptr<LocalAIEngineViewModel> localEngine;
    // What the settings file holds of the supply, written in place of this run's own values: the
    // local engine's port changes from run to run, and a key file's supply lasts one run.
    std::optional<std::pair<std::string, std::string>> storedEndpoint;
    std::optional<AISupplyMode> storedSupplyMode;
    Subscription errorWatch;
    Subscription phaseWatch;
};

void putBackStoredSupply(const HostAI& ai, AppSettings& settings) {
    if (ai.storedEndpoint) {
        settings.aiEndpoint = ai.storedEndpoint->first;
        settings.aiModel = ai.storedEndpoint->second;
    }
    if (ai.storedSupplyMode) settings.aiSupplyMode = *ai.storedSupplyMode;
}

// The local model server of the settings, started for this run; the chat holds its lines back
// until it answers, and names why when it cannot start.
void startHostLocalModel(HostCore& core, HostAI& ai) {
    const AppSettings& settings = core.settings->settings();
    HostAssistant* assistant = ai.assistant.get();
    if (!settings.localAIEngine.isConfigured()) {
        assistant->modelFailed(L10n::shared().t(LocalAIEngineViewModel::missingSettingsKey));
        return;
    }
    ai.localEngine = LocalAIEngineViewModel::create();
    std::weak_ptr<SettingsStore> weakSettings = core.settings;
    ai.storedEndpoint.emplace(settings.aiEndpoint, settings.aiModel);
    ai.localEngine->onReady = [weakSettings, assistant](const LocalAIEngineManager::EndpointInfo& info) {
        auto store = weakSettings.lock();
        if (!store) return;
        store->update([&info](AppSettings& s) {
            s.aiEndpoint = info.chatEndpoint;
            s.aiModel = info.modelID;
        });
        Logger::info("[Host] 本地模型已就绪: " + info.chatEndpoint);
        hostPrint("Local model:  ready at " + info.chatEndpoint);
        assistant->modelReady();
    };
    ai.errorWatch = ai.localEngine->errorMessage.subscribe([](const std::optional<std::string>& text) {
        if (text) std::fputs(("qarn-host: local model: " + *text + "\n").c_str(), stderr);
    });
    ai.phaseWatch = ai.localEngine->phase.subscribe([assistant](const LocalAIEnginePhase& phase) {
        if (phase.kind == LocalAIEnginePhase::Kind::failed) assistant->modelFailed(phase.message);
    });
    assistant->modelLoading();
    hostPrint("Local model:  starting " + settings.localAIEngine.modelPath);
    ai.localEngine->start(settings.localAIEngine);
}

// `key`: the key of --ai-key-file, read before anything was written.
void startHostAI(HostCore& core, HostAI& ai, const std::optional<std::string>& key) {
    if (key) {
        // In memory only: the settings file never holds a key. The official relay, a fresh
        // machine's supply, has no address in this build: a key given for the run is one for the
        // stored service (DeepSeek unless another was set up), for this run.
        if (core.settings->settings().aiSupplyMode == AISupplyMode::qarn) ai.storedSupplyMode = AISupplyMode::qarn;
        core.settings->update([&key, &ai](AppSettings& settings) {
            settings.aiApiKey = *key;
            if (ai.storedSupplyMode) settings.aiSupplyMode = AISupplyMode::byok;
        });
    }
    AISnapshotTools::installTakeCapture();
    std::weak_ptr<HeadlessProjectLifecycle> weakLifecycle = core.lifecycle;
    ai.assistant = std::make_unique<HostAssistant>(core.arranger, core.engine, core.settings,
                                                   [weakLifecycle]() -> std::optional<fs::path> {
                                                       auto strong = weakLifecycle.lock();
                                                       return strong ? strong->projectRoot() : std::nullopt;
                                                   });
    ai.assistant->openProjectSession();
    core.lifecycle->onProjectReplaced = [assistant = ai.assistant.get()] { assistant->openProjectSession(); };
    core.lifecycle->onWillReplaceProject = [assistant = ai.assistant.get()] { assistant->leaveProject(); };

    // A switched-on engine holds every message back until its endpoint is local, whatever the
    // supply: it starts whenever it is on.
    if (core.settings->settings().localAIEngine.enabled) startHostLocalModel(core, ai);
    core.settings->setStoredForm([&ai](AppSettings& settings) { putBackStoredSupply(ai, settings); });
}

void stopHostAI(HostCore& core, HostAI& ai) {
    core.lifecycle->onProjectReplaced = nullptr;
    core.lifecycle->onWillReplaceProject = nullptr;
    if (ai.assistant) ai.assistant->saveChat();
    ai.phaseWatch = {};
    if (ai.localEngine) ai.localEngine->stop();
    ai.assistant.reset();
    core.settings->setStoredForm(nullptr);
    core.settings->update([&ai](AppSettings& settings) { putBackStoredSupply(ai, settings); });
}

}  // namespace

namespace {

int serveHost(const HostOptions& options, int& interruptedBy) {
    // What this run writes in the folder is younger than this, whichever thread writes it.
    const timespec started = fileClockNow();
    blockAsyncSignalsOnCurrentThread();
    // A key file or a capture path that is refused ends the run before it has written anything.
    std::optional<std::string> key;
    if (options.aiKeyFile) {
        try {
            key = readHostKeyFile(*options.aiKeyFile);
        } catch (const std::exception& error) {
            return hostFail(HostOptions::keyRefused, error.what());
        }
    }
    // The capture's path is taken now, so that no other run takes it before this one plays; never
    // over a partial file already there (another run's capture, or what a killed one left).
    std::unique_ptr<NullAudioBackend::CaptureClaim> captureClaim;
    std::string captureRefusal;
    if (options.capture) {
        if (const auto problem = NullAudioBackend::captureProblem(*options.capture))
            return hostFail(HostOptions::captureUnwritable, *problem);
        captureClaim = NullAudioBackend::claimCapture(*options.capture, captureRefusal);
        // The capture of a host that serves this folder: that host's refusal below says more.
        if (!captureClaim && !isServed((hostRoot(options) / AgentAPIProtocolInfo::socketFileName).string()))
            return hostFail(HostOptions::captureUnwritable, captureRefusal);
    }
    const fs::path root = hostPrelude(options);

    // A host already serving this folder is left alone: this one touches neither its settings nor
    // its project (opening a project clears the atomic writer's leftovers). The server's own start
    // still decides a race between two hosts starting together.
    // Held for the host's life: no setup run changes the clients it serves, nor settles records.
    int claimStatus = HostOptions::ok;
    const auto claim = hostClaimFolder(root, AppSupportClaim::Holder::host, claimStatus);
    if (!claim) return claimStatus;
    const std::string socketPath = (root / AgentAPIProtocolInfo::socketFileName).string();
    if (int refused = refuseWhileServed(socketPath, "serve")) return refused;
    if (options.capture && !captureClaim) return hostFail(HostOptions::captureUnwritable, captureRefusal);

    sigset_t termination;
    sigemptyset(&termination);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
    const int signalFD = ::signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFD < 0)
        return hostFail(HostOptions::internalFailure, "signalfd() failed (errno " + std::to_string(errno) + ")");

    int status = HostOptions::ok;
    {
        HostCore core;
        core.captureClaim = std::move(captureClaim);
        if (int opened = openHostCore(options, root, core); opened != HostOptions::ok) {
            ::close(signalFD);
            return opened;
        }
        auto& host = core.host;
        auto& lifecycle = core.lifecycle;
        auto& arranger = core.arranger;

        if (!host->isAccessEnabled()) {
            ::close(signalFD);
            return hostFail(HostOptions::socketUnavailable, "agent access is switched off in the settings");
        }
        if (int settled = settleUnfinishedSetups(core, interruptedBy); settled != HostOptions::ok) {
            ::close(signalFD);
            return settled;
        }
        host->applySettings();
        if (!host->isListening.get()) {
            ::close(signalFD);
            return hostFail(HostOptions::socketUnavailable, "cannot serve " + host->socketPath() + ": " +
                                                                host->lastErrorMessage.get().value_or("unknown error"));
        }
        // What killed hosts' interrupted writes left in the folder: swept once this host alone
        // serves it. The plug-in scan and the audit may be writing there already: the files of
        // this run are younger than its start and stay.
        if (const size_t removed = sweepInterruptedWrites(root, started); removed > 0)
            Logger::info("[Host] 已清理中断写入留下的临时文件：" + std::to_string(removed) + " 个");

        startTelemetry(root, *core.settings);

        Logger::info("[Host] 代理接口已就绪: " + host->socketPath());
        hostPrint("Agent socket: " + host->socketPath());
        if (const auto card = hostWriteAccessCard(*host)) hostPrint("Access card:  " + card->string());
        else if (const auto client = host->defaultAccessClient(); client && !client->isEnabled)
            hostPrint("Access card:  none (the default client is disabled: \"isEnabled\": false in settings.json)");
        else if (core.settings->unreadableList("agentAccess.clients"))
            hostPrint(
                "Access card:  none (no client is made while the client list in settings.json cannot be read: "
                "see the settings line above)");
        else hostPrint("Access card:  none (no default client token)");
        hostPrint("Project:      " + lifecycle->projectRoot().value_or(fs::path()).string());

        EventLoop& loop = MainLoop::shared();
        HostAI ai;
        startHostAI(core, ai, key);
        if (options.chat) ai.assistant->startChat(loop, STDIN_FILENO, stdout, stderr);
        // No save and no exit lands in the middle of an assistant or agent turn. A reply paused
        // on a question or a plan is not in the middle: the document is whole, and waiting for
        // the user's answer must not hold the save back.
        std::weak_ptr<AgentAPIHost> weakHost = host;
        const auto assistantSettled = [arranger, &ai] {
            return ai.assistant ? !ai.assistant->editsHalfApplied() : arranger->aiTurnDepth() == 0;
        };
        const std::function<bool()> settled = [weakHost, assistantSettled] {
            const auto strong = weakHost.lock();
            const bool writing = strong && strong->pipeline() && strong->pipeline()->writeGate.isBusy();
            return !writing && assistantSettled();
        };
        // A save waits only for what changes the document: an export, however long it renders
        // (with its client or without), changes nothing in it and holds no save back.
        const std::function<bool()> documentWhole = [weakHost, assistantSettled] {
            const auto strong = weakHost.lock();
            const bool changing = strong && strong->pipeline() && strong->pipeline()->isChangingDocument();
            return !changing && assistantSettled();
        };
        // The exit work runs while the loop still serves (a stopped loop is final): a quit by
        // SIGTERM or SIGINT ends the session cleanly, so it never counts as a crash, and the last
        // upload gets its time.
        HostQuit quit(loop, host->pipeline(), ai.assistant.get(), settled, [&loop] {
            TelemetryCore::shared().endSessionAndFlushForExit(telemetryExitWait, [&loop] { loop.stop(); });
        });
        HostAutosave autosave(lifecycle, loop, [&quit, documentWhole] { return quit.isDrained() || documentWhole(); });

        FdSource signals = loop.addReadSource(signalFD, [signalFD, &quit] {
            signalfd_siginfo info{};
            while (::read(signalFD, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                Logger::info("[Host] 收到信号 " + std::to_string(info.ssi_signo) + "，正在退出");
                quit.begin();
            }
        });
        loop.run();
        discardUnfinishedExports();

        stopHostAI(core, ai);
        const bool settingsSaved = stopHostCore(core);
        // Its problems were logged as they came.
        if (core.capturing) sayCapture(*options.capture, core.capturing->finishCapture());
        if (!autosave.saveNow() || !settingsSaved) status = HostOptions::saveFailed;
        Logger::info("[Host] 已退出");
    }
    ::close(signalFD);
    Logger::setMirrorFile("");
    return status;
}

}  // namespace

int runHost(const HostOptions& options) {
    int interruptedBy = 0;
    const int status = serveHost(options, interruptedBy);
    if (interruptedBy != 0) {
        Logger::setMirrorFile("");
        hostEndBySignal(interruptedBy);
    }
    return status;
}

namespace {

// Where a stored key lives, in words for the user.
std::string hostKeyPlace(const SettingsStore& store, const std::optional<std::string>& storageError) {
    if (storageError)
        return "The key could not be stored (" + *storageError +
               "): it lasts only for this run. On such a machine, start qarn-host with --ai-key-file FILE.";
    const auto& credentials = store.credentialStore();
    if (std::dynamic_pointer_cast<KeychainCredentialStore>(credentials))
        return "Key stored:   in the Secret Service (service \"" + CredentialStoreFactory::serviceName() + "\")";
    if (auto file = std::dynamic_pointer_cast<FileCredentialStore>(credentials))
        return "Key stored:   no Secret Service answers, so in " + file->file().string() +
               " (readable by this user only)";
    return "Key stored:   in memory only, no credential store answers: it lasts only for this run. On such a "
           "machine, start qarn-host with --ai-key-file FILE.";
}

// The endpoint of --ai-provider as it is stored, or nothing when it is no http(s) URL.
std::optional<std::string> hostProviderEndpoint(const HostOptions& options) {
    const std::string endpoint = AICloudProvider::normalizeEndpoint(*options.aiEndpoint);
    if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) return std::nullopt;
    return endpoint;
}

// A setup run changes nothing while its save could not write settings.json: the file that could
// not be read holds the clients, their tokens' records and the user's own keys.
std::optional<int> refuseUnsavableSettings(const SettingsStore& store) {
    const std::optional<std::string> why = store.saveRefusal();
    if (!why) return std::nullopt;
    return hostFail(HostOptions::internalFailure,
                    "settings: " + *why + " (kept as it is), so nothing is changed; put it right and run again");
}

// The setup run's last save; its failure says why.
std::optional<int> refuseFailedSave(SettingsStore& store) {
    if (store.save()) return std::nullopt;
    return hostFail(HostOptions::internalFailure,
                    "settings: " + store.waitingToSave().value_or("cannot save " + store.fileURL().string()) +
                        ", so the change is not saved");
}

int runProviderSetup(const HostOptions& options) {
    const std::string endpoint = hostProviderEndpoint(options).value_or("");
    SettingsStore store;
    hostWarnAboutSettings(store);
    if (const auto refused = refuseUnsavableSettings(store)) return *refused;
    if (::isatty(STDIN_FILENO)) std::fputs("API key (one line, not shown): ", stderr);
    // No key stores none: the key comes with each run from --ai-key-file.
    const std::string key = unicode::trimmed(readSecretLine(STDIN_FILENO).value_or(""));
    std::string id = UUID::random().string();
    for (const AICloudProvider& provider : store.settings().cloudProviders)
        if (provider.name == *options.aiProvider) id = provider.id();
    const SettingsStore::ProviderReceipt receipt = store.upsertCloudProvider(
        AICloudProvider(id, *options.aiProvider, endpoint, key, *options.aiModel, {*options.aiModel}));
    if (!store.activateCloudProvider(receipt.id))
        return hostFail(HostOptions::internalFailure, "the provider could not be made the active one");
    // Going to a service switches the local model server off, which would otherwise hold every
    // message back as still loading.
    store.updateRequested({"aiSupplyMode", "localAIEngine.enabled"}, [](AppSettings& settings) {
        settings.aiSupplyMode = AISupplyMode::byok;
        settings.localAIEngine.enabled = false;
    });
    if (const auto failed = refuseFailedSave(store)) return *failed;
    hostPrint("Provider:     " + *options.aiProvider + " (" + receipt.id + ")");
    hostPrint("Endpoint:     " + endpoint);
    hostPrint("Model:        " + *options.aiModel);
    if (store.settings().aiApiKey.empty())
        hostPrint("Key stored:   none; give it with each run: qarn-host --chat --ai-key-file FILE");
    else if (key.empty()) hostPrint("Key stored:   none given, the provider keeps the one stored before");
    else hostPrint(hostKeyPlace(store, receipt.keyStorageError));
    hostPrint("Settings:     " + store.fileURL().string());
    return HostOptions::ok;
}

int runLocalModelSetup(const HostOptions& options) {
    const fs::path model = fs::absolute(*options.aiLocalModel);
    SettingsStore store;
    hostWarnAboutSettings(store);
    if (const auto refused = refuseUnsavableSettings(store)) return *refused;
    store.updateRequested({"localAIEngine.enabled", "localAIEngine.modelPath", "aiSupplyMode"},
                          [&model](AppSettings& settings) {
                              settings.localAIEngine.enabled = true;
                              settings.localAIEngine.modelPath = model.string();
                              settings.aiSupplyMode = AISupplyMode::local;
                          });
    if (const auto failed = refuseFailedSave(store)) return *failed;
    hostPrint("Local model:  " + model.string());
    hostPrint("Settings:     " + store.fileURL().string());
    hostPrint("The host starts the model server (llama-server, or QARN_LLAMA_SERVER) at its next start.");
    return HostOptions::ok;
}

}  // namespace

int runHostAISetupAction(const HostOptions& options) {
    blockAsyncSignalsOnCurrentThread();
    // A command line that is refused writes nothing.
    if (options.action == HostOptions::Action::aiProvider && !hostProviderEndpoint(options))
        return hostFail(HostOptions::usage, "the endpoint must be an http:// or https:// URL");
    if (options.action == HostOptions::Action::aiLocalModel) {
        std::error_code error;
        const fs::path model = fs::absolute(*options.aiLocalModel, error);
        if (error || !fs::is_regular_file(model, error))
            return hostFail(HostOptions::usage, "no model file at " + *options.aiLocalModel);
    }
    const fs::path root = hostPrelude(options);
    // A running host keeps its settings in memory and would write its own over these.
    int claimStatus = HostOptions::ok;
    const auto claim = hostClaimFolder(root, AppSupportClaim::Holder::setup, claimStatus);
    if (!claim) return claimStatus;
    const std::string socketPath = (root / AgentAPIProtocolInfo::socketFileName).string();
    if (int status = refuseWhileServed(socketPath, "change the assistant's settings while another program serves"))
        return status;
    AISkillStore::installMaker();
    QarnAccountSession::installMaker();
    int status = HostOptions::ok;
    try {
        status = options.action == HostOptions::Action::aiProvider ? runProviderSetup(options)
                                                                   : runLocalModelSetup(options);
    } catch (const std::exception& error) {
        status = hostFail(HostOptions::internalFailure, std::string("setup failed: ") + error.what());
    }
    Logger::setMirrorFile("");
    return status;
}

}  // namespace qarn
