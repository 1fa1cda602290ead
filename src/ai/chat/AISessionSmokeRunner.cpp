#include "ai/chat/AISessionSmokeRunner.h"

#include <algorithm>
#include <map>

#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "foundation/AIDebug.h"
#include "model/settings/AccountSession.h"
#include "model/settings/SettingsStore.h"
#include "platform/Task.h"

namespace qarn {

// The baseline taken when the run starts, and whether the run has ended.
struct AISessionSmokeRunner::Run::State {
    std::shared_ptr<AISession> session;
    double timeout = 0;
    int64_t rounds = 0;
    std::vector<AIService::AIToolCall> calls;
    double startedAt = 0;
    Arranger::SessionState project;
    uint64_t pushMark = 0;
    int64_t depth = 0;
    std::function<void()> onFinished;
    bool finished = false;
    // Cancelled when the run ends: its waits end at once.
    CancellationToken wake;
};

namespace {

using Message = AIService::Message;

constexpr double pollSeconds = 0.5;
// A stopped turn's engine ends at its next check; this bounds the wait for it.
constexpr double exitWaitSeconds = 10.0;

void report(AISession& session, const std::string& text) {
    AISession::Card card;
    card.text = text;
    card.mode = session.mode.get();
    std::vector<AISession::Card> cards = session.messages.get();
    cards.push_back(std::move(card));
    session.willChange.send();
    session.messages.set(std::move(cards));
    session.notifyChange();
    AIDebug::log(text);
}

std::vector<AIService::AIToolCall> toolCalls(const std::vector<Message>& history) {
    std::vector<AIService::AIToolCall> calls;
    for (const Message& message : history)
        if (message.role == "assistant" && message.toolCalls)
            calls.insert(calls.end(), message.toolCalls->begin(), message.toolCalls->end());
    return calls;
}

int64_t toolRounds(const std::vector<Message>& history) {
    return std::count_if(history.begin(), history.end(), [](const Message& message) {
        return message.role == "assistant" && message.toolCalls && !message.toolCalls->empty();
    });
}

// Running, or paused for the user with its undo unit still open.
bool turnUnderWay(const AISession& session) {
    return session.isThinking.get() || session.streamTask || session.runningTurn || session.clarificationResume ||
           session.highRiskResume || session.planResume || session.planApproval.get();
}

std::string tally(const std::vector<Message>& history, const std::vector<AIService::AIToolCall>& before) {
    std::map<std::string, int64_t> counts;
    for (const auto& call : toolCalls(history)) ++counts[call.name];
    for (const auto& call : before) --counts[call.name];
    std::string text;
    for (const auto& [name, count] : counts) {
        if (count <= 0) continue;
        if (!text.empty()) text += ", ";
        text += name + "×" + std::to_string(count);
    }
    return text.empty() ? "无" : text;
}

// Stops a turn still under way (it would go on editing after the rollback), then reports and puts
// the project back. Runs once.
void conclude(AISessionSmokeRunner::Run::State& base) {
    if (base.finished) return;
    base.finished = true;
    base.wake.cancel();
    AISession& session = *base.session;
    if (turnUnderWay(session)) session.cancel();
    TaskClock& clock = TaskClock::current();

    const int64_t rounds = std::max<int64_t>(0, toolRounds(session.chatHistory) - base.rounds);
    const std::string tools = tally(session.chatHistory, base.calls);
    const auto seconds = static_cast<int64_t>(clock.now() - base.startedAt);
    const std::string error = session.errorMessage.get().value_or("无");

    Arranger& arranger = session.arranger;
    // The undo units the turn left. At the undo cap the depth stops growing while the turn still
    // pushed its unit, which the push count shows.
    const auto depth = static_cast<int64_t>(arranger.undoStack().depth());
    const int64_t units = depth > base.depth ? depth - base.depth
                                             : (arranger.undoStack().pushesSince(base.pushMark) > 0 ? 1 : 0);
    const bool changed = !(arranger.arrangement() == base.project.arrangement);
    if (changed || units > 0) arranger.importSessionState(base.project);
    const bool restored = arranger.arrangement() == base.project.arrangement;

    report(session, std::string(error == "无" ? "🟢" : "🔴") + " 真实模型冒烟完成：轮数=" + std::to_string(rounds) +
                        " 工具=[" + tools + "] 耗时=" + std::to_string(seconds) + "s 错误=" + error +
                        " 已回滚=" + std::to_string(units) + " 个 undo 单元" +
                        (restored ? "（工程未改动）" : "（工程未能完全还原）"));
    if (base.onFinished) base.onFinished();
}

Task<void> smokeTask(std::shared_ptr<AISessionSmokeRunner::Run::State> base) {
    if (base->finished) co_return;
    AISession& session = *base->session;
    session.send(AISessionSmokeRunner::taskText);
    TaskClock& clock = TaskClock::current();
    const double deadline = clock.now() + base->timeout;
    auto over = [&] { return !session.isThinking.get() && !session.streamTask && session.messages.get().size() >= 3; };
    while (!base->finished && clock.now() < deadline && !session.errorMessage.get() && !over())
        co_await sleepFor(pollSeconds, base->wake);

    // A turn left running (or paused) is stopped and left to close its undo unit before the
    // project is put back.
    if (!base->finished && turnUnderWay(session)) {
        session.cancel();
        const double exitDeadline = clock.now() + exitWaitSeconds;
        while (!base->finished && (session.runningTurn || session.arranger.aiTurnDepth() > 0) &&
               clock.now() < exitDeadline)
            co_await sleepFor(pollSeconds, base->wake);
    }
    conclude(*base);
}

}  // namespace

bool AISessionSmokeRunner::Run::isFinished() const { return state_->finished; }

void AISessionSmokeRunner::Run::finishNow() { conclude(*state_); }

std::shared_ptr<AISessionSmokeRunner::Run> AISessionSmokeRunner::run(const std::shared_ptr<AISession>& session,
                                                                     double timeout, std::function<void()> onFinished) {
    auto finish = [&] {
        if (onFinished) onFinished();
    };
    if (session->isThinking.get() || session->streamTask) {
        report(*session, "🔴 真实模型冒烟：会话正在执行中，请先停止");
        finish();
        return nullptr;
    }
    // The send path's own gate, so relay and local users pass as they would when chatting.
    const AppSettings settings = session->settingsStore.settings();
    const auto& account = session->settingsStore.accountSession();
    const bool loggedIn = account && account->state() == AccountSession::State::loggedIn;
    if (AISession::credentialGateBlock(settings, loggedIn)) {
        report(*session,
               "🔴 真实模型冒烟：未配置 AI 密钥/端点（用 qarn-host --ai-provider 配置，或用 qarn-host --chat "
               "--ai-key-file FILE 给出密钥）");
        finish();
        return nullptr;
    }
    auto base = std::make_shared<Run::State>();
    base->session = session;
    base->timeout = timeout;
    base->rounds = toolRounds(session->chatHistory);
    base->calls = toolCalls(session->chatHistory);
    base->startedAt = TaskClock::current().now();
    base->project = session->arranger.exportSessionState();
    base->pushMark = session->arranger.undoStack().pushCount();
    base->depth = static_cast<int64_t>(session->arranger.undoStack().depth());
    base->onFinished = std::move(onFinished);
    report(*session, "🟡 真实模型冒烟开始（模型=" + settings.aiModel + "，完成后自动撤销工程改动）");
    spawnOnMain(smokeTask(base), CancellationToken());
    return std::make_shared<Run>(base);
}

}  // namespace qarn
