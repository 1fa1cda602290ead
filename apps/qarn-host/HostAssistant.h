#pragma once
// The assistant of the headless host: the chat session of the open project's main thread, its
// chat files beside the project, and a plain terminal chat over standard input. Main thread only.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Subscription.h"

namespace qarn {

class AIAudioGeneration;
class AIMixAnalysisTool;
class AISession;
class AISessionStore;
class Arranger;
class ArrangerPlayer;
class SerialQueue;
class SettingsStore;
namespace AISessionSmokeRunner {
class Run;
}
namespace AIChatHistoryStore {
struct HistoryPayload;
}

class HostAssistant {
public:
    // Printed once the session is idle again after a line of input.
    static constexpr const char* idleLine = "[assistant idle]";
    static constexpr double defaultSmokeSeconds = 120;

    HostAssistant(std::shared_ptr<Arranger> arranger, std::shared_ptr<ArrangerPlayer> player,
                  std::shared_ptr<SettingsStore> settings,
                  std::function<std::optional<std::filesystem::path>()> projectRoot);
    ~HostAssistant();
    HostAssistant(const HostAssistant&) = delete;
    HostAssistant& operator=(const HostAssistant&) = delete;

    // A new session for the open project's main thread, its history and memory read from the
    // project's chat files, and sinks that write them after every finished turn. Called at start
    // and after every project switch.
    void openProjectSession();
    std::shared_ptr<AISession> session() const;

    // Reads messages from `inputFD` (one per line) until its end, printing the answers to `out`
    // and failures to `err`. The descriptor must stay open while the loop watches it.
    void startChat(EventLoop& loop, int inputFD, std::FILE* out, std::FILE* err);
    // One line of chat input, as the terminal hands it over.
    void handleLine(const std::string& line);

    // A reply of the active session is under way (a paused one is not).
    bool replyRunning() const;
    // A reply under way holds the project's assistant undo unit open: its edits may be half
    // written. A reply paused on a question or a plan leaves the document whole. A /smoke holds
    // its test edits until it has put the project back.
    bool editsHalfApplied() const;

    // The model the chat talks to, when the host starts it itself (a local model server): while
    // it loads, lines wait for it and go out in their order once it is ready; when it cannot
    // start, the lines waiting and every later one fail with `why`. Without these calls the
    // model is taken as ready.
    void modelLoading();
    void modelReady();
    void modelFailed(const std::string& why);

    // The host quits: no more input is taken, lines still queued are dropped, a reply under way or
    // waiting on a question or a plan is stopped as /stop stops it, and a /smoke under way puts
    // the project back.
    void quit();
    // A /smoke under way ends now: its turn is stopped and the project put back.
    void endSmoke();
    // Another project is about to replace this one: a /smoke under way ends, a reply under way or
    // waiting on a question or a plan is stopped as /stop stops it, and the conversation is saved
    // into the project's folder as the quit saves it. Nothing of this conversation is written
    // afterwards, into whichever project is open then.
    void leaveProject();
    // Writes the chat files of the active session when the chat changed since they were last
    // written (a stopped reply, a question still unanswered).
    void saveChat();
    // Returns once the history saves handed to the writer so far are on disk. The assistant's end
    // waits for them too.
    void awaitChatSaves();
    // Tests: called on the writer's thread before each history save.
    std::function<void()> chatSaveStartsForTesting;

private:
    void installTerminalOutput();
    void write(std::FILE* stream, std::string_view text);
    void endOutLine();
    void printLine(std::FILE* stream, const std::string& text);
    static bool paused(const AISession& session);
    static bool isPlanAnswer(const std::string& text);
    bool answerPlanFromQueue(AISession& session);
    void printPause(const AISession& session);
    void awaitIdle();
    void checkIdle();
    bool interceptCommand(const std::string& line);
    // /stop: what the reply streamed stays in the chat as its card.
    void stopReply(AISession& session);
    void readInput();
    void takeLines();
    // Holds or refuses a line while the model is not ready; false when it is.
    bool waitForModel(const std::string& line);

    std::shared_ptr<Arranger> arranger_;
    std::shared_ptr<ArrangerPlayer> player_;
    std::shared_ptr<SettingsStore> settings_;
    std::function<std::optional<std::filesystem::path>()> projectRoot_;
    std::shared_ptr<AISessionStore> store_;
    // One of each for the whole host, whichever session is active.
    std::shared_ptr<AIAudioGeneration> audioGeneration_;
    std::shared_ptr<AIMixAnalysisTool> mixAnalysis_;

    EventLoop* loop_ = nullptr;
    int inputFD_ = -1;
    std::optional<FdSource> input_;
    std::string pending_;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    bool waitingForIdle_ = false;
    // What the feed showed of the round under way, and the reply's last streamed text, which
    // its card repeats.
    std::string streamed_;
    std::string replyStreamed_;
    // The last text written to `out_` did not end its line.
    bool outLineOpen_ = false;
    size_t knownCards_ = 0;
    std::optional<std::string> lastError_;
    Subscription streamWatch_;
    Subscription cardWatch_;
    Subscription errorWatch_;
    // What the chat files hold of the active session, as last written or read.
    std::shared_ptr<const AIChatHistoryStore::HistoryPayload> savedHistory_;
    bool quitting_ = false;
    enum class ModelState { ready, loading, failed };
    ModelState modelState_ = ModelState::ready;
    std::string modelFailure_;
    std::vector<std::string> waitingForModel_;
    std::shared_ptr<AISessionSmokeRunner::Run> smoke_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Encodes and writes the history beside the loop, in the order of the saves; its end runs
    // what is queued.
    std::shared_ptr<SerialQueue> chatWriter_;
};

// The key of --ai-key-file: the first non-blank line, trimmed. Throws std::runtime_error with the
// message to show for a file that cannot be read, holds no key, or that the group or others may
// read (as ssh refuses such a key).
std::string readHostKeyFile(const std::filesystem::path& file);

}  // namespace qarn
