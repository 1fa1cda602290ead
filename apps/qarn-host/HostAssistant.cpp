#include "HostAssistant.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "ai/chat/AIChatHistoryStore.h"
#include "ai/chat/AICommandApplication.h"
#include "ai/chat/AIMemoryStore.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AISessionSmokeRunner.h"
#include "ai/chat/AISessionStore.h"
#include "ai/chat/LocalMixAnalysisTool.h"
#include "ai/tools/AICommand.h"
#include "arranger/Arranger.h"
#include "editors/generation/AudioGenerationService.h"
#include "foundation/Logger.h"
#include "model/document/BlockAnnotation.h"
#include "model/settings/SettingsStore.h"
#include "platform/Unicode.h"
#include "storage/ThreadStore.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// A message is typed text; input that goes on this long without a line break is not one.
constexpr size_t maxLineBytes = 1 << 20;

// The workstation's audio tracks and generated audio.
class HostAudioGeneration final : public AIAudioGeneration {
public:
    std::string addAudioTrack(Arranger& arranger, const std::optional<std::string>& name,
                              std::optional<bool> mono) override {
        return AudioGenerationService::addAudioTrack(arranger, name, mono);
    }
    std::string generateAudio(Arranger& arranger, const AICommand& command) override {
        return AudioGenerationService::generateAudio(arranger, command);
    }
};

std::optional<fs::path> chatFolder(const std::function<std::optional<fs::path>()>& projectRoot) {
    const auto root = projectRoot ? projectRoot() : std::nullopt;
    if (!root) return std::nullopt;
    return ThreadStore::historyFileURL(*root, ThreadStore::mainThreadID).parent_path();
}

// A sink that saves into the project's chat folder, looked up at each write: a save into another
// folder takes the chat along. A failed save is logged and the session goes on.
template <class Payload, class Save>
std::function<void(const Payload&)> chatFileSink(std::function<std::optional<fs::path>()> projectRoot, Save save,
                                                 const char* failure) {
    return [projectRoot = std::move(projectRoot), save, failure](const Payload& payload) {
        const auto folder = chatFolder(projectRoot);
        if (!folder) return;
        try {
            save(payload, *folder);
        } catch (const std::exception& error) {
            Logger::warn(std::string(failure) + error.what());
        }
    };
}

}  // namespace

HostAssistant::HostAssistant(std::shared_ptr<Arranger> arranger, std::shared_ptr<ArrangerPlayer> player,
                             std::shared_ptr<SettingsStore> settings,
                             std::function<std::optional<fs::path>()> projectRoot)
    : arranger_(std::move(arranger)), player_(std::move(player)), settings_(std::move(settings)),
      projectRoot_(std::move(projectRoot)), store_(AISessionStore::make()),
      audioGeneration_(std::make_shared<HostAudioGeneration>()) {
    store_->newSessionProjectRootProvider = projectRoot_;
}

HostAssistant::~HostAssistant() {
    *alive_ = false;
    if (input_) input_->remove();
    store_->removeAll();
}

std::shared_ptr<AISession> HostAssistant::session() const { return store_->activeSession(); }

void HostAssistant::openProjectSession() {
    auto session = store_->newSession(*arranger_, player_, *settings_, std::string(ThreadStore::mainThreadID), false);
    session->audioGeneration = audioGeneration_;
    // A session of its own: the base of a comparison belongs to one project's conversation.
    mixAnalysis_ = std::make_shared<LocalMixAnalysisTool>();
    session->mixAnalysisTool = mixAnalysis_;
    session->pendingGenerationCount = [] { return AudioGenerationService::pendingCount(); };
    session->annotationSummary = [](const BlockAnnotation& annotation) { return annotation.summary(); };
    session->steerDrainInterceptor = [this, alive = std::weak_ptr<bool>(alive_)](const std::string& text) {
        return !alive.expired() && interceptCommand(text);
    };
    const auto root = projectRoot_ ? projectRoot_() : std::nullopt;
    session->projectRoot = root;
    if (root) {
        const fs::path memory = ThreadStore::memoryFileURL(*root, ThreadStore::mainThreadID);
        const fs::path history = ThreadStore::historyFileURL(*root, ThreadStore::mainThreadID);
        std::error_code error;
        if (fs::exists(memory, error)) session->restoreMemory(AIMemoryStore::loadFile(memory));
        if (fs::exists(history, error)) session->restoreHistory(AIChatHistoryStore::loadFile(history));
    }
    session->historySink = chatFileSink<AIChatHistoryStore::HistoryPayload>(
        projectRoot_, [](const auto& payload, const fs::path& folder) { AIChatHistoryStore::save(payload, folder); },
        "[Host] 无法保存对话历史: ");
    session->memorySink = chatFileSink<MemoryPayload>(
        projectRoot_, [](const auto& payload, const fs::path& folder) { AIMemoryStore::save(payload, folder); },
        "[Host] 无法保存对话记忆: ");
    if (out_) installTerminalOutput();
}

// --- Terminal chat ---------------------------------------------------------------------------------

void HostAssistant::startChat(EventLoop& loop, int inputFD, std::FILE* out, std::FILE* err) {
    loop_ = &loop;
    inputFD_ = inputFD;
    out_ = out;
    err_ = err;
    installTerminalOutput();
    if (settings_->settings().aiSupplyMode == AISupplyMode::qarn)
        printLine(out_,
                  "The official relay is not available in this build: set up a provider with --ai-provider "
                  "NAME --ai-endpoint URL --ai-model MODEL (key on standard input), run with --ai-key-file "
                  "FILE, or use a local model with --ai-local-model PATH.");
    try {
        input_ = loop.addReadSource(inputFD, [this] { readInput(); });
    } catch (const std::exception&) {
        // A regular file cannot be watched; it is read whole, each line waiting its turn.
        loop.post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.expired()) return;
            char buffer[4096];
            for (ssize_t count; (count = ::read(inputFD_, buffer, sizeof buffer)) > 0;) {
                pending_.append(buffer, static_cast<size_t>(count));
                takeLines();
            }
            if (!pending_.empty() && pending_.back() != '\n') pending_ += '\n';
            takeLines();
        });
    }
}

void HostAssistant::printLine(std::FILE* stream, const std::string& text) {
    if (!stream) return;
    std::fputs((text + "\n").c_str(), stream);
    std::fflush(stream);
}

void HostAssistant::installTerminalOutput() {
    auto session = store_->activeSession();
    if (!session) return;
    printedStream_ = 0;
    knownCards_ = session->messages.get().size();
    lastError_.reset();
    streamWatch_ = session->streamingFeed.text.subscribe([this](const std::string& text) {
        if (text.size() < printedStream_) printedStream_ = 0;
        if (text.size() == printedStream_) return;
        std::fputs(text.substr(printedStream_).c_str(), out_);
        std::fflush(out_);
        printedStream_ = text.size();
    });
    cardWatch_ = session->messages.subscribe([this](const std::vector<AISession::Card>& cards) {
        if (cards.size() < knownCards_) knownCards_ = cards.size();
        for (size_t i = knownCards_; i < cards.size(); ++i) {
            const AISession::Card& card = cards[i];
            if (card.isUser) continue;
            if (printedStream_ > 0) {
                printLine(out_, "");
                printedStream_ = 0;
            } else if (!card.text.empty()) {
                printLine(out_, card.text);
            }
            if (card.changeItems && !card.changeItems->empty()) {
                printLine(out_, "Changes:");
                for (const AIChangeItem& item : *card.changeItems) printLine(out_, "  " + item.line);
            } else if (card.changeSummary && !card.changeSummary->empty()) {
                printLine(out_, "Changes: " + *card.changeSummary);
            }
        }
        knownCards_ = cards.size();
    });
    errorWatch_ = session->errorMessage.subscribe([this](const std::optional<std::string>& text) {
        if (text && text != lastError_) printLine(err_, "qarn-host: assistant: " + *text);
        lastError_ = text;
    });
}

void HostAssistant::readInput() {
    char buffer[4096];
    const ssize_t count = ::read(inputFD_, buffer, sizeof buffer);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
        // End of input leaves chat mode; the host goes on serving the agent socket.
        input_->remove();
        input_.reset();
        if (!pending_.empty()) handleLine(std::exchange(pending_, {}));
        return;
    }
    pending_.append(buffer, static_cast<size_t>(count));
    takeLines();
}

void HostAssistant::takeLines() {
    for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handleLine(line);
    }
    if (pending_.size() > maxLineBytes) {
        printLine(err_,
                  "qarn-host: assistant: a line longer than " + std::to_string(maxLineBytes) + " bytes was dropped");
        pending_.clear();
    }
}

bool HostAssistant::interceptCommand(const std::string& line) {
    auto session = store_->activeSession();
    if (!session) return false;
    const std::string text = unicode::trimmed(line);
    if (text == "/stop") {
        session->cancel();
        return true;
    }
    if (text == "/compact") {
        if (!session->compactContextWithSummary()) printLine(err_, "qarn-host: assistant: cannot compact now");
        return true;
    }
    if (text == "/smoke" || text.rfind("/smoke ", 0) == 0) {
        double seconds = defaultSmokeSeconds;
        if (text.size() > 7) {
            try {
                size_t used = 0;
                seconds = std::stod(text.substr(7), &used);
                if (used != text.size() - 7 || !(seconds > 0)) throw std::invalid_argument("seconds");
            } catch (const std::exception&) {
                printLine(err_, "qarn-host: assistant: /smoke takes a number of seconds");
                return true;
            }
        }
        waitingForIdle_ = true;
        std::weak_ptr<bool> alive = alive_;
        AISessionSmokeRunner::run(session, seconds, [this, alive] {
            if (!alive.expired()) awaitIdle();
        });
        return true;
    }
    return false;
}

void HostAssistant::handleLine(const std::string& line) {
    auto session = store_->activeSession();
    if (!session || unicode::trimmed(line).empty()) return;
    const std::string text = unicode::trimmed(line);
    if (text == "/stop") {
        session->cancel();
        awaitIdle();
        return;
    }
    // Typed while a turn runs: it waits in the steering queue and goes out when the turn ends.
    if (session->isThinking.get() || session->streamTask) {
        session->enqueueSteer(line, "terminal");
        return;
    }
    if (text.rfind("/smoke", 0) == 0) {
        interceptCommand(text);
        return;
    }
    if (interceptCommand(text)) {
        awaitIdle();
        return;
    }
    session->send(line);
    awaitIdle();
}

void HostAssistant::awaitIdle() {
    waitingForIdle_ = true;
    checkIdle();
}

void HostAssistant::checkIdle() {
    if (!waitingForIdle_) return;
    auto session = store_->activeSession();
    auto running = [&] {
        return session && (session->isThinking.get() || session->streamTask || session->runningTurn ||
                           session->compactSummaryInFlight);
    };
    // A turn that failed drains nothing; what still waits goes out now, or stays queued when
    // the send is refused.
    if (!running() && session && !session->steerQueue.get().empty()) session->autoDrainSteerQueue();
    if (!running()) {
        waitingForIdle_ = false;
        printLine(out_, idleLine);
        return;
    }
    if (loop_)
        loop_->postAfter(0.05, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) checkIdle();
        });
}

// --- Key file --------------------------------------------------------------------------------------

std::string readHostKeyFile(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw std::runtime_error("cannot read the key file " + file.string() + " (errno " + std::to_string(errno) +
                                 ")");
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("the key file " + file.string() + " is not a file");
    // A key is one short line; a large file is not a key file.
    constexpr off_t maxKeyFileBytes = 64 * 1024;
    if (info.st_size > maxKeyFileBytes) throw std::runtime_error("the key file " + file.string() + " is too large");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw std::runtime_error("the key file " + file.string() +
                                 " may be read by others; make it private (chmod 600) and try again");
    std::ifstream stream(file);
    if (!stream) throw std::runtime_error("cannot read the key file " + file.string());
    std::string line;
    while (std::getline(stream, line)) {
        const std::string key = unicode::trimmed(line);
        if (!key.empty()) return key;
    }
    throw std::runtime_error("the key file " + file.string() + " holds no key");
}

}  // namespace qarn
