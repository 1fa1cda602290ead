// The steering queue, the manual compaction and the rewind of a chat session.
#include <functional>
#include <variant>

#include <nlohmann/json.hpp>

#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AISession.h"
#include "ai/engine/AIContextCompactionPolicy.h"
#include "ai/engine/AIContextSummarizer.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/engine/QarnRelayConcurrencyGate.h"
#include "foundation/AIDebug.h"
#include "foundation/UsageTracker.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/Task.h"

namespace qarn {

namespace {

using Message = AIService::Message;

std::string head(const std::string& text, size_t count) { return AIEngineTurn::leadingCharacters(text, count); }

// The entry carries the same item id as the steerQueued entry from enqueueSteer, so the two can be
// paired; only the event id is new.
void recordSteerApplied(AISession& session, const AISession::SteerQueueItem& item) {
    session.eventLedger->append(SessionEventKind::steerApplied, UUID::random().string(), item.id.string(), std::nullopt,
                                sessionevents::SteerApplied{item.text, item.id.string()});
}

}  // namespace

// --- Steering queue ------------------------------------------------------------------------------

void AISession::enqueueSteer(const std::string& text, const std::string& kind) {
    if (text.empty()) return;
    SteerQueueItem item;
    item.text = text;
    item.kind = kind;
    std::vector<SteerQueueItem> queue = steerQueue.get();
    queue.push_back(item);
    const size_t length = queue.size();
    steerQueue.set(std::move(queue));
    eventLedger->append(SessionEventKind::steerQueued, UUID::random().string(), item.id.string(), std::nullopt,
                        sessionevents::SteerQueued{item.text, item.id.string()});
    AIDebug::log("steer 入队：" + head(text, 60) + "（镜像 " + std::to_string(length) + " 行）");
}

std::optional<std::string> AISession::editSteer(const UUID& itemID) {
    std::vector<SteerQueueItem> queue = steerQueue.get();
    const auto found = std::find_if(queue.begin(), queue.end(),
                                    [&](const SteerQueueItem& i) { return i.id == itemID; });
    if (found == queue.end()) return std::nullopt;
    // Copied out before the erase, which invalidates the iterator. Editing takes the item out of
    // the queue: a caller that wants to keep the text must queue it again, and it then goes to the
    // end.
    std::string text = found->text;
    queue.erase(found);
    steerQueue.set(std::move(queue));
    return text;
}

void AISession::removeSteer(const UUID& itemID) {
    std::vector<SteerQueueItem> queue = steerQueue.get();
    if (std::erase_if(queue, [&](const SteerQueueItem& i) { return i.id == itemID; }) == 0) return;
    steerQueue.set(std::move(queue));
}

void AISession::moveSteer(const UUID& itemID, int64_t toOffset) {
    std::vector<SteerQueueItem> queue = steerQueue.get();
    const auto found = std::find_if(queue.begin(), queue.end(),
                                    [&](const SteerQueueItem& i) { return i.id == itemID; });
    if (found == queue.end()) return;
    const auto from = static_cast<int64_t>(found - queue.begin());
    // toOffset is the item's index in the finished list, from 0 to size - 1. Anything outside that
    // is ignored, not clamped.
    if (toOffset == from || toOffset < 0 || toOffset >= static_cast<int64_t>(queue.size())) return;
    SteerQueueItem item = std::move(*found);
    queue.erase(found);
    // Moving A to 2 in [A, B, C, D] leaves [B, C, D] after the erase and gives [B, C, A, D]. The
    // list is one shorter here, so the largest allowed offset is exactly its end.
    queue.insert(queue.begin() + toOffset, std::move(item));
    steerQueue.set(std::move(queue));
}

void AISession::reorderSteer(const std::vector<std::string>& ids) {
    // Fills the queue from the front, one id at a time. For [A, B, C] and the ids C, A, the first
    // move gives [C, A, B] and the second finds A already at 1; B, which isn't named, ends up
    // behind them. Text that isn't a UUID takes no place.
    int64_t index = 0;
    for (const std::string& text : ids) {
        const auto parsed = UUID::fromString(text);
        if (!parsed) continue;
        moveSteer(*parsed, index++);
    }
}

void AISession::promoteSteer(const UUID& itemID) {
    const std::vector<SteerQueueItem>& queue = steerQueue.get();
    const auto found = std::find_if(queue.begin(), queue.end(),
                                    [&](const SteerQueueItem& i) { return i.id == itemID; });
    if (found == queue.end()) return;
    // Must be a copy: queue and found refer into steerQueue, which is emptied before the text is
    // sent.
    const SteerQueueItem item = *found;
    recordSteerApplied(*this, item);
    // Drops the whole queue, not only this item, before the running turn is stopped, so a drain
    // set off while that turn ends finds nothing to send.
    steerQueue.set({});
    if (auto engine = activeEngineSession.lock()) engine->steering().requestAbort();
    cancel();
    send(item.text);
}

void AISession::autoDrainSteerQueue() {
    while (!steerQueue.get().empty()) {
        // Checked before an item is taken, so without quota the queue stays as it is.
        if (!UsageTracker::shared().hasRemainingQuota()) return;
        const int64_t generation = streamTaskGeneration;
        std::vector<SteerQueueItem> queue = steerQueue.get();
        const SteerQueueItem item = queue.front();
        queue.erase(queue.begin());
        const size_t left = queue.size();
        steerQueue.set(std::move(queue));
        recordSteerApplied(*this, item);
        if (steerDrainInterceptor && steerDrainInterceptor(item.text)) {
            AIDebug::log("steer 自动排空：队首为命令，本地执行「" + head(item.text, 40) + "」（余 " +
                         std::to_string(left) + " 行）");
            // The local command may itself have started a turn, seen as a changed generation, or a
            // compaction; the drain then stops. Otherwise it goes on, so several commands can run
            // in one call. After a compaction, applyCompactionOutcome drains again.
            if (streamTaskGeneration != generation || compactSummaryInFlight) return;
            continue;
        }
        AIDebug::log("steer 自动排空：以队首开新回合「" + head(item.text, 40) + "」（余 " + std::to_string(left) +
                     " 行）");
        send(item.text);
        // An unchanged generation means send refused the item. It goes back to the front of a
        // freshly read queue, so changes made to the queue during send are kept.
        if (streamTaskGeneration == generation) {
            std::vector<SteerQueueItem> back = steerQueue.get();
            back.insert(back.begin(), item);
            steerQueue.set(std::move(back));
            AIDebug::log("steer 自动排空被拒（" + head(errorMessage.get().value_or("?"), 60) + "）——队首回插保留");
        }
        return;
    }
}

// --- Manual compaction ---------------------------------------------------------------------------

namespace {

// What a compaction needs, fixed at its start. The revision belongs to exactly these messages and
// later tells whether the history has been written to since. The session is held weakly, so a job
// that hasn't begun doesn't keep it alive.
struct CompactionJob {
    std::weak_ptr<AISession> session;
    std::shared_ptr<AIContextCompactionPolicy> policy;
    std::vector<AIEngineMessage> messages;
    uint64_t revision = 0;
};

void applyCompactionOutcome(AISession& session, const CompactionJob& job,
                            const AIContextCompactionPolicy::ManualCompactOutcome& outcome) {
    if (const auto* compacted = std::get_if<AIContextCompactionPolicy::Compacted>(&outcome)) {
        // Any write since the start (a send, a rewind, a finished turn) makes the summary stale,
        // even when the count of messages came out the same.
        if (session.chatHistoryRevision == job.revision) {
            std::vector<Message> replaced;
            replaced.reserve(compacted->messages.size());
            for (const AIEngineMessage& message : compacted->messages) replaced.push_back(serviceMessage(message));
            session.willChange.send();
            session.chatHistory = std::move(replaced);
            ++session.chatHistoryRevision;
            session.recordHistoryCheckpoint("manual", UUID::random().string());
        } else {
            session.appendLedgerReminder("[[marker]] compact failed");
            session.appendLedgerReminder("❌ /compact 未应用：压缩期间有新消息进入（历史已变化），请重试");
        }
    } else if (const auto* failed = std::get_if<AIContextCompactionPolicy::Failed>(&outcome)) {
        AIDebug::log("[EXT1C] 手动压缩失败：" + failed->text);
        // Falls back to folding old rounds by the configured window. This works on the current
        // history and not on the job's snapshot, so it needs no revision check. The failure is
        // shown only when the history didn't get shorter.
        const size_t before = session.chatHistory.size();
        session.compactOldRoundsIfNeeded(session.settingsStore.settings().aiHistoryCompactionWindow);
        if (session.chatHistory.size() < before) {
            session.recordHistoryCheckpoint("fold", UUID::random().string());
        } else {
            session.appendLedgerReminder("[[marker]] compact failed");
            session.appendLedgerReminder("❌ /compact 压缩失败：" + failed->text);
        }
    } else {
        session.appendLedgerReminder("[[marker]] compact noop");
    }
    // Reached by every outcome. The flag must go down before the drain, which stops after a local
    // command while it is up; left up, it would also block later compactions.
    session.compactSummaryInFlight = false;
    session.autoDrainSteerQueue();
}

// Made outside the coroutine: the work is handed over as one plain value.
std::function<AIContextCompactionPolicy::ManualCompactOutcome()> compactionWork(const CompactionJob& job) {
    // The work holds only the policy and a read-only copy of the messages, not the session, so the
    // session's history can change while a worker runs it.
    auto messages = std::make_shared<const std::vector<AIEngineMessage>>(job.messages);
    return [policy = job.policy, messages] { return policy->manualCompact(*messages); };
}

Task<void> runManualCompaction(std::shared_ptr<const CompactionJob> job) {
    // Once locked, the session stays alive until the outcome is applied, even across the wait for
    // the worker.
    auto session = job->session.lock();
    if (!session) co_return;
    const AIContextCompactionPolicy::ManualCompactOutcome outcome = co_await onWorker(compactionWork(*job));
    applyCompactionOutcome(*session, *job, outcome);
}

}  // namespace

bool AISession::compactContextWithSummary() {
    // Returning true means only that the compaction started; its end shows later in the ledger
    // reminders or the changed history. The flag turns away a second call until
    // applyCompactionOutcome clears it.
    if (isThinking.get() || compactSummaryInFlight) return false;
    compactSummaryInFlight = true;
    appendLedgerReminder("[[marker]] compact running");

    std::shared_ptr<AIContextSummarizing> summarizer = compactionSummarizerFactory ? compactionSummarizerFactory()
                                                                                   : nullptr;
    if (!summarizer) {
        const AISupplyAssembly::Destination destination = makeRequestDestination();
        AIEngineStreamBackend::Config config(destination.endpoint, destination.apiKey,
                                             isQarnSupply() ? relayDefaultModel : settingsStore.settings().aiModel);
        config.extraHeaders = destination.extraHeaders;
        config.officialRelay = destination.isOfficialRelay;
        config.maxTokens = 2048;
        config.reasoning = "off";
        config.capability = effectiveCapability();
        if (destination.isOfficialRelay) config.relayGate = QarnRelayConcurrencyGate::shared();
        // The name travels through the main loop with a weak pointer, so it is dropped if the
        // session has gone by then.
        config.onActualModel = [weak = weak_from_this()](const std::string& name) {
            MainLoop::shared().post([weak, name] {
                if (auto alive = weak.lock()) alive->applyActualModel(name);
            });
        };
        auto backend = std::make_shared<AIEngineStreamBackend>(std::move(config));
        if (engineStreamProvider) backend->setProvider(engineStreamProvider);
        else if (streamProvider) backend->setProvider(wrapStreamProvider(streamProvider));
        summarizer = std::make_shared<AIContextSummarizer>(backend, nullptr, displayModelName());
    }
    CompactionJob job;
    job.session = weak_from_this();
    job.policy = std::make_shared<AIContextCompactionPolicy>(AIEngineTurn::compactionConfig(contextTokenLimit()),
                                                             std::move(summarizer), nullptr);
    job.messages.reserve(chatHistory.size());
    for (const Message& message : chatHistory) job.messages.push_back(engineMessage(message));
    job.revision = chatHistoryRevision;
    spawnOnMain(runManualCompaction(std::make_shared<const CompactionJob>(std::move(job))), CancellationToken());
    return true;
}

// --- Rewind --------------------------------------------------------------------------------------

namespace {

size_t roundStart(const std::vector<AISession::Card>& cards, size_t index) {
    // Index 0 isn't tested: it is the answer anyway, and stopping at 1 keeps the unsigned counter
    // from wrapping. In [notice, user, AI, AI], index 3 and index 1 both give 1, and index 0 gives
    // 0.
    for (size_t i = index; i >= 1; --i)
        if (cards[i].isUser) return i;
    return 0;
}

}  // namespace

std::optional<AISession::RewindPlan> AISession::rewindPlan(const UUID& cardID) const {
    const std::vector<Card>& cards = messages.get();
    const auto found = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.id == cardID; });
    if (found == cards.end() || found->isSystemNotice) return std::nullopt;
    RewindPlan plan;
    plan.targetCardID = cardID;
    int64_t users = 0;
    for (size_t i = roundStart(cards, static_cast<size_t>(found - cards.begin())); i < cards.size(); ++i) {
        plan.removedCardTexts.push_back("✕ " + std::string(cards[i].isUser ? "你：" : "AI·") + head(cards[i].text, 40));
        if (cards[i].isUser) ++users;
    }
    // In [user, AI, user, AI] the last card gives two rows and one round, the second card four
    // rows and two rounds. The minimum of 1 covers a cut without a user card.
    plan.totalRounds = std::max<int64_t>(users, 1);
    return plan;
}

bool AISession::confirmRewind(const RewindPlan& plan) {
    // Cutting the history under a running or paused turn would let it write into the cut.
    if (isThinking.get() || streamTask || runningTurn) {
        AIDebug::log("rewind 拒绝：回合进行中");
        return false;
    }
    std::vector<Card> cards = messages.get();
    const auto found = std::find_if(cards.begin(), cards.end(),
                                    [&](const Card& c) { return c.id == plan.targetCardID; });
    if (found == cards.end()) return false;
    // Worked out again from the card's id and not from the plan's rows, so cards that arrived
    // after the plan was made are removed too.
    const size_t start = roundStart(cards, static_cast<size_t>(found - cards.begin()));
    std::vector<std::string> removedUserTexts;
    for (size_t i = start; i < cards.size(); ++i) {
        for (const std::string& anchor : cards[i].turnAnchors) prunedTurnIds.insert(anchor);
        if (cards[i].isUser) removedUserTexts.push_back(cards[i].text);
    }
    cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(start), cards.end());
    willChange.send();
    messages.set(std::move(cards));

    // The history also holds hidden user-role reminders, so the user inputs are matched by their
    // text, newest first, and the cut lands on the input of the first removed user card.
    bool exact = false;
    if (!removedUserTexts.empty()) {
        // With removed texts [A, B] and a history of A, reply, reminder, B, reply, the walk from
        // the end matches B, passes the reminder, matches A and erases from there on. Unless every
        // text is matched, the history isn't cut and exact stays false.
        size_t pending = removedUserTexts.size();
        for (size_t i = chatHistory.size(); i-- > 0;) {
            const Message& message = chatHistory[i];
            if (message.role != "user" || message.content != removedUserTexts[pending - 1]) continue;
            if (--pending == 0) {
                chatHistory.erase(chatHistory.begin() + static_cast<std::ptrdiff_t>(i), chatHistory.end());
                // Makes a compaction that is still running stale, so its summary can't bring the
                // removed rounds back.
                ++chatHistoryRevision;
                exact = true;
                break;
            }
        }
    }
    const std::string checkpoint = UUID::random().string();
    prunedTurnIds.insert(checkpoint);
    recordHistoryCheckpoint("prune", checkpoint);
    errorMessage.set(std::nullopt);
    AIDebug::log("rewind 确认：剪除 " + std::to_string(plan.totalRounds) + " 轮（chatHistory 轮对齐=" +
                 (exact ? "精确" : "防御跳过") + "；过滤集 " + std::to_string(prunedTurnIds.size()) + " 章）");
    return true;
}

std::optional<AISession::Card> AISession::card(const std::string& forTurnAnchor) const {
    // Returns a copy of the first match in list order; a notice is passed over even if it carries
    // the anchor.
    for (const Card& candidate : messages.get()) {
        if (candidate.isSystemNotice) continue;
        if (std::find(candidate.turnAnchors.begin(), candidate.turnAnchors.end(), forTurnAnchor) !=
            candidate.turnAnchors.end())
            return candidate;
    }
    return std::nullopt;
}

}  // namespace qarn
