#include "HostAssistant.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <utility>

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
#include "platform/SerialQueue.h"
#include "platform/Unicode.h"
#include "storage/ThreadStore.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* modelUnavailable = "qarn-host: assistant: the local model is not available: ";

std::string lineCount(size_t lines) { return std::to_string(lines) + (lines == 1 ? " line" : " lines"); }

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
      audioGeneration_(std::make_shared<HostAudioGeneration>()),
      chatWriter_(std::make_shared<SerialQueue>("chat-history")) {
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
    // The project's history as the last save left it, which may be this one's.
    awaitChatSaves();
    if (root) {
        const fs::path memory = ThreadStore::memoryFileURL(*root, ThreadStore::mainThreadID);
        const fs::path history = ThreadStore::historyFileURL(*root, ThreadStore::mainThreadID);
        std::error_code error;
        if (fs::exists(memory, error)) session->restoreMemory(AIMemoryStore::loadFile(memory));
        if (fs::exists(history, error)) session->restoreHistory(AIChatHistoryStore::loadFile(history));
    }
    // Encoding a full history takes tens of milliseconds, far more than writing it: a turn's end
    // hands the writer a copy and the loop goes on serving. The folder is the one of the project
    // open at the save.
    // The sinks find the folder at each write: a session another project's replaced writes no
    // more, or its chat would land in that project's files.
    const auto active = [store = std::weak_ptr<AISessionStore>(store_), owner = std::weak_ptr<AISession>(session)] {
        const auto strong = store.lock();
        return strong && !owner.expired() && strong->activeSession() == owner.lock();
    };
    session->historySink =
        [this, alive = std::weak_ptr<bool>(alive_), projectRoot = projectRoot_, active,
         writer = std::weak_ptr<SerialQueue>(chatWriter_)](AIChatHistoryStore::HistoryPayload payload) {
            if (!active()) return;
            auto saved = std::make_shared<const AIChatHistoryStore::HistoryPayload>(std::move(payload));
            std::function<void()> starts;
            if (!alive.expired()) {
                savedHistory_ = saved;
                starts = chatSaveStartsForTesting;
            }
            const auto folder = chatFolder(projectRoot);
            const auto queue = writer.lock();
            if (!folder || !queue) return;
            queue->post([saved, folder = *folder, starts] {
                if (starts) starts();
                try {
                    AIChatHistoryStore::save(*saved, folder);
                } catch (const std::exception& error) {
                    Logger::warn(std::string("[Host] 无法保存对话历史: ") + error.what());
                }
            });
        };
    savedHistory_ = std::make_shared<const AIChatHistoryStore::HistoryPayload>(session->exportHistory());
    session->memorySink =
        [active,
         save = chatFileSink<MemoryPayload>(
             projectRoot_, [](const auto& payload, const fs::path& folder) { AIMemoryStore::save(payload, folder); },
             "[Host] 无法保存对话记忆: ")](const MemoryPayload& payload) {
            if (active()) save(payload);
        };
    if (out_) installTerminalOutput();
}

// --- Terminal chat ---------------------------------------------------------------------------------

void HostAssistant::startChat(EventLoop& loop, int inputFD, std::FILE* out, std::FILE* err) {
    loop_ = &loop;
    inputFD_ = inputFD;
    out_ = out;
    err_ = err;
    installTerminalOutput();
    if (const AppSettings& settings = settings_->settings(); settings.aiSupplyMode == AISupplyMode::qarn)
        printLine(out_, "The official relay is not available in this build: run with --ai-key-file FILE, a key for " +
                            settings.aiEndpoint + " (" + settings.aiModel +
                            "), set up another service with --ai-provider NAME --ai-endpoint URL --ai-model MODEL "
                            "(key on standard input; an empty line stores none, for --ai-key-file at each run), "
                            "or use a local model with --ai-local-model PATH.");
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

void HostAssistant::write(std::FILE* stream, std::string_view text) {
    if (!stream || text.empty()) return;
    // Written by length: a reply may hold a NUL, which must not cut it.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    if (stream == out_) outLineOpen_ = text.back() != '\n';
}

void HostAssistant::endOutLine() {
    if (outLineOpen_) write(out_, "\n");
}

void HostAssistant::printLine(std::FILE* stream, const std::string& text) {
    if (stream == out_) endOutLine();
    write(stream, text + "\n");
}

void HostAssistant::installTerminalOutput() {
    auto session = store_->activeSession();
    if (!session) return;
    streamed_.clear();
    replyStreamed_.clear();
    knownCards_ = session->messages.get().size();
    lastError_.reset();
    // The feed holds the reply's text so far, all its rounds; it is emptied when a reply starts
    // and when its card comes, so only what it adds is printed.
    streamWatch_ = session->streamingFeed.text.subscribe([this](const std::string& text) {
        if (text.empty()) {
            streamed_.clear();
            return;
        }
        if (text.compare(0, streamed_.size(), streamed_) != 0) streamed_.clear();
        // A new reply's text starts on a line of its own; the feed itself starts each later round
        // of the reply on a new line.
        if (streamed_.empty()) endOutLine();
        write(out_, std::string_view(text).substr(streamed_.size()));
        streamed_ = text;
        replyStreamed_ = text;
    });
    cardWatch_ = session->messages.subscribe([this](const std::vector<AISession::Card>& cards) {
        if (cards.size() < knownCards_) knownCards_ = cards.size();
        for (size_t i = knownCards_; i < cards.size(); ++i) {
            const AISession::Card& card = cards[i];
            if (card.isUser) continue;
            // The reply's card repeats the text of its last round, which streamed; a question or
            // a plan is new.
            const std::string text = unicode::trimmed(card.text);
            const bool shown = !text.empty() && unicode::trimmed(replyStreamed_).ends_with(text);
            replyStreamed_.clear();
            if (shown) endOutLine();
            else if (!card.text.empty()) printLine(out_, card.text);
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

bool HostAssistant::isPlanAnswer(const std::string& text) {
    return text == "/approve" || text == "/reject" || text.rfind("/reject ", 0) == 0;
}

bool HostAssistant::interceptCommand(const std::string& line) {
    auto session = store_->activeSession();
    if (!session) return false;
    const std::string text = unicode::trimmed(line);
    if (text == "/stop") {
        stopReply(*session);
        return true;
    }
    if (isPlanAnswer(text)) {
        if (!session->planApproval.get()) {
            printLine(err_, "qarn-host: assistant: no plan waits for an answer");
            return true;
        }
        if (text == "/approve") session->approvePlan();
        else session->rejectPlan(text.substr(std::string_view("/reject").size()));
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
        // A second one would take the first one's test edits for the project to put back.
        if (smoke_ && !smoke_->isFinished()) {
            printLine(err_, "qarn-host: assistant: a /smoke is still running");
            return true;
        }
        waitingForIdle_ = true;
        std::weak_ptr<bool> alive = alive_;
        smoke_ = AISessionSmokeRunner::run(session, seconds, [this, alive] {
            if (!alive.expired()) awaitIdle();
        });
        return true;
    }
    return false;
}

void HostAssistant::handleLine(const std::string& line) {
    auto session = store_->activeSession();
    if (!session || quitting_ || unicode::trimmed(line).empty()) return;
    if (waitForModel(line)) return;
    const std::string text = unicode::trimmed(line);
    if (text == "/stop") {
        stopReply(*session);
        awaitIdle();
        return;
    }
    // Typed while a turn runs: it waits in the steering queue and goes out when the turn ends.
    if (replyRunning()) {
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

bool HostAssistant::waitForModel(const std::string& line) {
    // A reply under way talks to the model already; what is typed meanwhile waits for it as usual.
    if (modelState_ == ModelState::ready || replyRunning()) return false;
    if (modelState_ == ModelState::failed) {
        printLine(err_, modelUnavailable + modelFailure_);
        printLine(out_, idleLine);
        return true;
    }
    if (unicode::trimmed(line) == "/stop") {
        if (!waitingForModel_.empty())
            printLine(out_,
                      "[waiting] " + lineCount(waitingForModel_.size()) + " waiting for the local model dropped.");
        waitingForModel_.clear();
        printLine(out_, idleLine);
        return true;
    }
    if (waitingForModel_.empty())
        printLine(out_, "[waiting] The local model is loading; what you type goes out once it is ready.");
    waitingForModel_.push_back(line);
    return true;
}

void HostAssistant::modelLoading() { modelState_ = ModelState::loading; }

void HostAssistant::modelReady() {
    modelState_ = ModelState::ready;
    if (waitingForModel_.empty() || !loop_) return;
    // Out of the engine's own callback: each line as if typed now, the first starting a reply and
    // the others waiting their turn behind it.
    loop_->post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired() || modelState_ != ModelState::ready) return;
        for (const std::string& line : std::exchange(waitingForModel_, {})) handleLine(line);
    });
}

void HostAssistant::modelFailed(const std::string& why) {
    modelState_ = ModelState::failed;
    modelFailure_ = why;
    if (waitingForModel_.empty()) return;
    const size_t dropped = std::exchange(waitingForModel_, {}).size();
    printLine(err_, modelUnavailable + why + " (" + lineCount(dropped) + " typed while it loaded not sent)");
    printLine(out_, idleLine);
}

void HostAssistant::awaitIdle() {
    waitingForIdle_ = true;
    checkIdle();
}

void HostAssistant::checkIdle() {
    if (!waitingForIdle_) return;
    auto session = store_->activeSession();
    // A turn that failed drains nothing; what still waits goes out now, or stays queued when
    // the send is refused. A paused reply keeps its queue: a line typed before the question or
    // the plan was shown is no answer to it, unless it is a plan's answer and a plan waits.
    if (!replyRunning() && session && !quitting_ && !paused(*session) && !session->steerQueue.get().empty())
        session->autoDrainSteerQueue();
    if (!replyRunning() && session && !quitting_) answerPlanFromQueue(*session);
    if (!replyRunning()) {
        waitingForIdle_ = false;
        replyStreamed_.clear();
        if (session) printPause(*session);
        printLine(out_, idleLine);
        return;
    }
    if (loop_)
        loop_->postAfter(0.05, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) checkIdle();
        });
}

bool HostAssistant::replyRunning() const {
    const auto session = store_->activeSession();
    // A plan's or a goal's turn runs detached, its handle kept once done.
    const bool detached = session && session->detachedTurnTask && !session->detachedTurnTask->isDone();
    return session && (session->isThinking.get() || session->streamTask || detached || session->runningTurn ||
                       session->compactSummaryInFlight);
}

bool HostAssistant::editsHalfApplied() const {
    return (arranger_->aiTurnDepth() > 0 && replyRunning()) || (smoke_ && !smoke_->isFinished());
}

void HostAssistant::stopReply(AISession& session) {
    const std::string streamed = session.streamingFeed.text.get();
    session.cancel();
    if (unicode::trimmed(streamed).empty()) return;
    AISession::Card card;
    card.text = streamed;
    card.mode = session.mode.get();
    session.appendCard(std::move(card));
}

void HostAssistant::quit() {
    quitting_ = true;
    waitingForModel_.clear();
    if (input_) {
        input_->remove();
        input_.reset();
    }
    if (auto session = store_->activeSession()) {
        session->steerQueue.set({});
        if (replyRunning() || paused(*session)) stopReply(*session);
    }
    // Its test edits are not the user's work: they never reach the save.
    endSmoke();
}

void HostAssistant::endSmoke() {
    if (smoke_) smoke_->finishNow();
}

void HostAssistant::leaveProject() {
    endSmoke();
    auto session = store_->activeSession();
    if (!session) return;
    if (replyRunning() || paused(*session)) stopReply(*session);
    saveChat();
    // On disk before the project goes: opening a folder clears what a write there left half done,
    // which a save still under way would be, when the folder opened is this one again.
    awaitChatSaves();
}

void HostAssistant::awaitChatSaves() {
    chatWriter_->invoke([] {});
}

void HostAssistant::saveChat() {
    auto session = store_->activeSession();
    if (!session || !session->historySink) return;
    AIChatHistoryStore::HistoryPayload history = session->exportHistory();
    if (savedHistory_ && *savedHistory_ == history) return;
    if (session->memorySink) session->memorySink(session->exportMemory());
    session->historySink(std::move(history));
}

bool HostAssistant::paused(const AISession& session) {
    return session.clarification.get() || session.planApproval.get() || session.highRiskConfirmation.get();
}

// A plan's answer typed while the reply ran is meant for the plan the reply comes to submit: the
// first one waiting answers it, whatever waits before it.
bool HostAssistant::answerPlanFromQueue(AISession& session) {
    if (!session.planApproval.get()) return false;
    const std::vector<AISession::SteerQueueItem> waiting = session.steerQueue.get();
    const auto answer = std::find_if(waiting.begin(), waiting.end(), [](const AISession::SteerQueueItem& item) {
        return isPlanAnswer(unicode::trimmed(item.text));
    });
    if (answer == waiting.end()) return false;
    session.removeSteer(answer->id);
    const std::string text = unicode::trimmed(answer->text);
    printLine(out_, "[plan] \"" + text + "\", typed while the assistant worked, answers the plan.");
    interceptCommand(text);
    return true;
}

// The question or the plan has been printed as the reply's card; this says how to answer it, and
// that the lines typed before it do not.
void HostAssistant::printPause(const AISession& session) {
    if (const auto& question = session.clarification.get()) {
        const AIClarificationRequest& request = question->request;
        for (size_t i = 0; i < request.options.size(); ++i)
            printLine(out_, "  " + std::to_string(i + 1) + ". " + request.options[i]);
        std::string how = "Answer the question on one line";
        if (request.kind == AIClarificationRequest::Kind::single) how += " with one of the options";
        else if (request.kind == AIClarificationRequest::Kind::multi) how += " with any of the options";
        if (request.kind != AIClarificationRequest::Kind::text && request.allowCustom) how += " or your own words";
        printLine(out_, "[question] " + how + ".");
    } else if (session.planApproval.get()) {
        printLine(out_, "[plan] Type /approve to carry out the plan, or /reject followed by what to change.");
    } else if (const auto& confirmation = session.highRiskConfirmation.get()) {
        printLine(out_, "[confirm] Any line denies \"" + confirmation->action + "\".");
    } else {
        return;
    }
    if (const size_t waiting = session.steerQueue.get().size(); waiting == 1)
        printLine(out_,
                  "[queued] 1 line typed while the assistant worked waits for the reply to end; it answers "
                  "nothing here.");
    else if (waiting > 1)
        printLine(out_, "[queued] " + std::to_string(waiting) +
                            " lines typed while the assistant worked wait for the reply to end; they answer "
                            "nothing here.");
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
