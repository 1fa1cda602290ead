/*
 * Runs AISession against real in-process collaborators: a settings store, file-backed skills, a
 * small decoded catalogue and a main loop that is drained by hand. Apart from the closing
 * plan-parsing test, the tests start from a fixture session in byok mode, call its methods
 * directly and read the outcome from its observable values, chat history and event ledger.
 * Settings and account data are changed in mid-test to show which values a session fixes at
 * construction and which it reads again later. Queued work such as raw stream deltas and failure
 * notices has no effect until the main loop is drained.
 */
#include "ai/chat/AISession.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/QarnAccountSession.h"
#include "ai/chat/AIMemoryStore.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/tools/skills/AISkillStore.h"
#include "ai/transport/AIVendorCatalog.h"
#include "arranger/Arranger.h"
#include "editors/vocal/VocalSynthViewModel.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "presets/PresetLibrary.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

// Messages are written with designated initializers, leaving the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qarn {
namespace ai_session_test {

using AIService::AIToolCall;
using AIService::Message;

// Account link whose answers are plain fields, so a test can sign in or assign a route by writing
// to them after the session was built. Both start empty, which stands for no token and no route.
class FixedAccount : public AIAccountLink {
public:
    std::optional<std::string> token;
    std::optional<QarnAIRouteConfig> route;
    std::optional<std::string> currentToken() const override { return token; }
    std::optional<QarnAIRouteConfig> routeConfig() const override { return route; }
};

// Baseline for the fixture. The model and the endpoint's base URL match entries in the fixture
// catalogue, while the effort "max" is deliberately outside the tiers listed there for "tiered",
// which the model-switching test relies on.
AppSettings byokSettings() {
    AppSettings settings;
    settings.aiSupplyMode = AISupplyMode::byok;
    settings.aiModel = "mid-model";
    settings.aiEndpoint = "https://v.example/v1/chat/completions";
    settings.aiApiKey = "sk-cloud";
    settings.aiReasoning = "off";
    settings.aiReasoningEffort = "max";
    return settings;
}

class AISessionTest : public ::testing::Test {
protected:
    // home_ is built before this body runs, so the path and main loop singletons are reset with
    // the temporary directory already in place. The skill store maker is installed before the
    // settings store and session exist, so neither can obtain a skill store from another maker.
    // The lambda copies the directory path and does not refer back to the fixture.
    AISessionTest() : home_(true) {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        AISkillStoreFactory::setMaker([dir = skills_.path()](auto, auto) {
            return std::make_shared<AISkillStore>(dir / "user.json", dir / "builtin.json");
        });
        store_ = std::make_unique<SettingsStore>(byokSettings());
        account_ = std::make_shared<FixedAccount>();
        session_ = AISession::make(arranger_, nullptr, *store_, account_, &catalog_);
        // Subscribing after construction keeps signals raised while the session is built out of
        // changeCount_, so tests can compare against absolute counts starting from 0.
        changes_ = session_->willChange.subscribe([this] { ++changeCount_; });
    }
    // Undoes process-wide state so that it cannot leak into the next test. This body runs before
    // the members are destroyed, so session_ and store_ may still exist while the globals are
    // reset.
    ~AISessionTest() override {
        AISkillStoreFactory::setMaker(nullptr);
        AIDebug::resetForTesting();
        AIEngineModelCapability::resetForTesting();
        AppPaths::resetForTesting();
    }

    // Builds a second session over the same store, account and catalogue, for checking values
    // chosen at construction. changeCount_ does not follow it, because the subscription belongs to
    // session_.
    std::shared_ptr<AISession> makeSession() {
        return AISession::make(arranger_, nullptr, *store_, account_, &catalog_);
    }
    // Changes the shared store and leaves session_ in place, so an existing session has to notice
    // the new mode by itself.
    void setMode(AISupplyMode mode) {
        store_->update([mode](AppSettings& s) { s.aiSupplyMode = mode; });
    }
    // The cast yields a temporary pointer, so the returned reference depends on the settings store
    // keeping its own hold on the skill store. It also requires the maker installed by the
    // constructor, since another store type would make the cast null.
    AISkillStore& skills() { return *std::dynamic_pointer_cast<AISkillStore>(store_->skillStore()); }

    // Declaration order matters here: members are destroyed in reverse, so the subscription goes
    // first, then the session, and only afterwards the account, store, arranger and catalogue it
    // was made from.
    testing::TempDir home_;
    testing::TempDir skills_;
    // One vendor with three models, each for a different case: "mid-model" has a known context
    // window and no reasoning mode, "auto-model" reasons automatically, and "tiered" accepts a
    // fixed list of effort levels.
    const AIVendorCatalog catalog_ = AIVendorCatalog::decode(Json{
        {"vendors",
         {Json{
             {"id", "v"},
             {"endpoints", {Json{{"id", "e"}, {"url", "https://v.example/v1"}}}},
             {"models",
              {Json{{"id", "mid-model"}, {"contextWindow", 32768}},
               Json{{"id", "auto-model"}, {"reasoningMode", "automatic"}},
               Json{{"id", "tiered"}, {"reasoningMode", "effort"}, {"reasoningTiers", {"low", "medium", "high"}}}}}}}}}
                                                                 .dump());
    Arranger arranger_;
    std::unique_ptr<SettingsStore> store_;
    std::shared_ptr<FixedAccount> account_;
    std::shared_ptr<AISession> session_;
    Subscription changes_;
    int changeCount_ = 0;
};

// The initial model depends on the supply mode and is chosen while the session is built, so the
// later checks make a new session after changing the settings or route.
TEST_F(AISessionTest, ConstructionHasTheWelcomeCardAndSettingsValues) {
    const auto cards = session_->messages.get();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_FALSE(cards[0].isUser);
    EXPECT_EQ(cards[0].msgID, "");
    EXPECT_FALSE(cards[0].text.empty());
    EXPECT_EQ(session_->currentModel.get(), "mid-model");
    EXPECT_EQ(session_->reasoning.get(), "off");
    EXPECT_EQ(session_->reasoningEffort.get(), "max");
    EXPECT_EQ(session_->mode.get(), MessageMode::automatic);
    EXPECT_EQ(session_->eventLedger->traceId(), session_->eventTraceId);

    // In qarn mode the saved "mid-model" is ignored: without a route the name is "qarn-auto", and
    // with one it is the route's model.
    setMode(AISupplyMode::qarn);
    EXPECT_EQ(makeSession()->currentModel.get(), "qarn-auto");
    account_->route = QarnAIRouteConfig{"relay-x", 100000, true, {}, 4000};
    EXPECT_EQ(makeSession()->currentModel.get(), "relay-x");
    setMode(AISupplyMode::byok);
    // An empty model in byok mode stays empty and does not fall back to a catalogue entry or to
    // "qarn-auto".
    store_->update([](AppSettings& s) { s.aiModel = ""; });
    EXPECT_EQ(makeSession()->currentModel.get(), "");
}

// The feed counts as non-empty while either text or reasoning holds something, and willChange
// fires on the crossing, not on each update. Traced: text "a" gives 1, "ab" and reasoning "r" add
// nothing, clearing text adds nothing because "r" remains, and clearing reasoning gives 2.
TEST_F(AISessionTest, FeedNotifiesOnlyWhenItTurnsEmptyOrNonEmpty) {
    session_->streamFeedSet(session_->streamingFeed.text, "");
    EXPECT_EQ(changeCount_, 0);
    session_->streamFeedSet(session_->streamingFeed.text, "a");
    EXPECT_EQ(changeCount_, 1);
    session_->streamFeedSet(session_->streamingFeed.text, "ab");
    session_->streamFeedSet(session_->streamingFeed.reasoning, "r");
    EXPECT_EQ(changeCount_, 1);
    session_->streamFeedSet(session_->streamingFeed.text, "");
    EXPECT_EQ(changeCount_, 1);
    EXPECT_TRUE(session_->isProducing()) << "reasoning text is still on the feed";
    session_->streamFeedSet(session_->streamingFeed.reasoning, "");
    EXPECT_EQ(changeCount_, 2);
    EXPECT_FALSE(session_->isProducing());
}

// Two failures with the same text still get separate ids, so the second notice has id 2 and can be
// told apart from the first. The last argument ends up as fromTopBar.
TEST_F(AISessionTest, FailureNoticesCount) {
    session_->recordTurnFailure(std::nullopt, "x", false);
    session_->recordTurnFailure(std::nullopt, "x", true);
    EXPECT_EQ(session_->lastTurnFailureNotice.get()->id, 2u);
    EXPECT_TRUE(session_->lastTurnFailureNotice.get()->fromTopBar);
}

// Forwarding queues the delta, so the observer sees nothing until the loop is drained.
TEST_F(AISessionTest, RawStreamIsForwardedOnTheMainLoopWhileTheSessionLives) {
    std::vector<AISession::RawStreamDelta> seen;
    session_->rawStreamObserver = [&](const AISession::RawStreamDelta& delta) { seen.push_back(delta); };
    session_->forwardRawStream({AISession::RawStreamDelta::Kind::content, "a"});
    EXPECT_TRUE(seen.empty());
    MainLoop::shared().drain();
    ASSERT_EQ(seen.size(), 1u);
    session_->forwardRawStream({AISession::RawStreamDelta::Kind::reasoning, "b"});
    // The second delta is already queued when the session goes away. Draining must then drop it
    // without calling the observer, so the count stays at 1.
    session_.reset();
    MainLoop::shared().drain();
    EXPECT_EQ(seen.size(), 1u);
}

// Appending always grows chatHistory, but whether an event is logged, and of which kind, depends
// on the exact role and the hidden flag. A visible user message also opens a pending turn and ties
// its card to it.
TEST_F(AISessionTest, AppendHistoryLogsByRoleAndHiddenFlag) {
    auto cards = session_->messages.get();
    AISession::Card userCard;
    userCard.isUser = true;
    // A stale anchor is planted to show that appending replaces the card's anchors with the new
    // turn id and does not add to them.
    userCard.turnAnchors = {"old"};
    cards.push_back(userCard);
    session_->messages.set(cards);

    // The content is absent and both attachment lists are present but empty. The logged event
    // turns absent content into "", drops the empty image list, yet keeps the empty file list as
    // present.
    session_->appendHistory(Message{.role = "user",
                                    .images = std::vector<AIService::AIImageAttachment>{},
                                    .files = std::vector<AIService::AIFileReference>{}},
                            userCard.id, false);
    auto events = session_->eventLedger->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, SessionEventKind::userInput);
    EXPECT_EQ(events[0].messageId, userCard.id.string());
    EXPECT_EQ(events[0].turnId, session_->pendingUserTurnId);
    const auto& input = std::get<sessionevents::UserInput>(events[0].payload);
    EXPECT_EQ(input.text, "");
    EXPECT_FALSE(input.images);
    ASSERT_TRUE(input.files);
    EXPECT_TRUE(input.files->empty());
    EXPECT_EQ(session_->messages.get()[1].turnAnchors, std::vector<std::string>{*session_->pendingUserTurnId});

    const auto pending = session_->pendingUserTurnId;
    // Four more messages bring the history to 5 but add just two events: the hidden user message
    // becomes a system reminder and the tool message a tool result. The assistant message logs
    // nothing here, and neither does "User", because roles are compared with case.
    session_->appendHistory(Message{.role = "user", .content = "（提醒）"}, std::nullopt, true);
    session_->appendHistory(Message{.role = "tool", .content = "ok", .name = "addTrack"}, std::nullopt, false);
    session_->appendHistory(Message{.role = "assistant", .content = "好"}, std::nullopt, false);
    session_->appendHistory(Message{.role = "User", .content = "x"}, UUID::random(), false);
    EXPECT_EQ(session_->chatHistory.size(), 5u);
    events = session_->eventLedger->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, SessionEventKind::systemReminder);
    EXPECT_NE(events[1].turnId, *pending) << "no turn is open: a fresh turn";
    // The reminder carries a message id although the caller gave none, whereas the tool result
    // below has neither a message id nor a tool call id.
    EXPECT_TRUE(events[1].messageId);
    EXPECT_EQ(events[2].kind, SessionEventKind::toolResult);
    EXPECT_FALSE(events[2].messageId);
    EXPECT_FALSE(events[2].toolCallId);
    // Later messages leave the pending user turn alone, including the hidden one that received a
    // turn id of its own.
    EXPECT_EQ(session_->pendingUserTurnId, pending);

    // Appending turnStarted straight to the ledger is enough to open a turn, so the next hidden
    // message joins "open-turn" and does not get a fresh id.
    session_->eventLedger->append(SessionEventKind::turnStarted, "open-turn", std::nullopt, std::nullopt,
                                  sessionevents::TurnStarted{});
    session_->appendHistory(Message{.role = "user", .content = "（继续）"}, std::nullopt, true);
    EXPECT_EQ(session_->eventLedger->events().back().turnId, "open-turn");
}

// Anchors form a bounded list of distinct texts. Absent or empty content, and text already held,
// change nothing and raise no signal.
TEST_F(AISessionTest, RememberKeepsTwelveDistinctNonEmptyTexts) {
    session_->remember(Message{.role = "user"});
    session_->remember(Message{.role = "user", .content = ""});
    EXPECT_EQ(changeCount_, 0);
    for (int i = 0; i < 5; ++i) session_->remember(Message{.role = "user", .content = "t" + std::to_string(i)});
    // "t0" is the oldest entry and "t4" the newest, so duplicates are caught anywhere in the list
    // and not just at its end.
    session_->remember(Message{.role = "user", .content = "t0"});
    session_->remember(Message{.role = "user", .content = "t4"});
    EXPECT_EQ(session_->memoryAnchors.size(), 5u);
    EXPECT_EQ(changeCount_, 5);
    // This makes 13 distinct texts, t0 to t12, for 12 places, so t0 is dropped. Its date must go
    // with it, or the date map would grow beyond the list.
    for (int i = 5; i < 13; ++i) session_->remember(Message{.role = "user", .content = "t" + std::to_string(i)});
    ASSERT_EQ(session_->memoryAnchors.size(), 12u);
    EXPECT_EQ(session_->memoryAnchors.front().content, "t1");
    EXPECT_EQ(session_->memoryAnchors.back().content, "t12");
    EXPECT_FALSE(session_->anchorCreatedAt.contains("t0"));
    EXPECT_EQ(session_->anchorCreatedAt.size(), 12u);
}

// A checkpoint stores the history as it stands at the call, under the given trigger and turn id.
// An empty history is recorded too, as an event with no messages.
TEST_F(AISessionTest, CheckpointCarriesTheWholeHistory) {
    session_->recordHistoryCheckpoint("prune", "T");
    session_->chatHistory = {Message{.role = "user", .content = "a"}, Message{.role = "assistant", .content = "b"}};
    session_->recordHistoryCheckpoint("fold", "U");
    const auto events = session_->eventLedger->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, SessionEventKind::compactApplied);
    EXPECT_TRUE(std::get<sessionevents::CompactApplied>(events[0].payload).messages.empty());
    const auto& applied = std::get<sessionevents::CompactApplied>(events[1].payload);
    EXPECT_EQ(applied.trigger, "fold");
    EXPECT_EQ(applied.messages.size(), 2u);
    EXPECT_EQ(events[1].turnId, "U");
}

// The destination is worked out afresh at each call, so a changed mode or token takes effect on
// the same session.
TEST_F(AISessionTest, DestinationFollowsTheSupplyMode) {
    auto byok = session_->makeRequestDestination();
    EXPECT_EQ(byok.apiKey, "sk-cloud");
    EXPECT_FALSE(byok.isOfficialRelay);
    setMode(AISupplyMode::qarn);
    auto relay = session_->makeRequestDestination();
    EXPECT_TRUE(relay.isOfficialRelay);
    // Signed out, the relay key is empty; the saved cloud key is not used in its place.
    EXPECT_EQ(relay.apiKey, "");
    EXPECT_EQ(relay.extraHeaders.at("X-Qarn-Task-Id"), session_->qarnTaskID.string());
    account_->token = "tok";
    EXPECT_EQ(session_->makeRequestDestination().apiKey, "tok");
    // Signing in changes the key but not the headers, so the task id stays the same across
    // requests of one session.
    EXPECT_EQ(session_->makeRequestDestination().extraHeaders, relay.extraHeaders);
    setMode(AISupplyMode::local);
    EXPECT_EQ(session_->makeRequestDestination().apiKey, "") << "the cloud key never goes to the local server";
}

// In qarn mode the capability does not come from the catalogue. Of the route's fields tried here,
// only tool support shows through.
TEST_F(AISessionTest, RelayCapabilityIsFixed) {
    setMode(AISupplyMode::qarn);
    auto capability = session_->effectiveCapability();
    EXPECT_TRUE(capability.supportsTools);
    EXPECT_EQ(capability.reasoningParam, AIEngineModelCapability::ReasoningParam::reasoningEffort);
    EXPECT_EQ(capability.reasoningEffort, "high");
    EXPECT_EQ(capability.reasoningEffortOptions.size(), 4u);
    EXPECT_FALSE(capability.supportsVision);
    EXPECT_EQ(capability.displayNote, "由 Qarn 自动选择");
    // The route lists a single effort level, yet the four options must remain. Setting
    // supportsTools back to true and comparing the whole value proves that nothing else moved.
    account_->route = QarnAIRouteConfig{"m", 1, false, {"low"}, 1};
    auto withoutTools = session_->effectiveCapability();
    EXPECT_FALSE(withoutTools.supportsTools);
    withoutTools.supportsTools = true;
    EXPECT_EQ(withoutTools, capability);
}

// The served model name is kept apart from the chosen one. In byok mode it is recorded but not
// displayed, while in qarn mode it is displayed and a newly applied name also becomes the current
// model. An empty name is ignored.
TEST_F(AISessionTest, ModelNamesAndActualModel) {
    session_->applyActualModel("");
    EXPECT_FALSE(session_->actualModelName.get());
    session_->applyActualModel("served");
    EXPECT_EQ(session_->actualModelName.get(), "served");
    EXPECT_EQ(session_->currentModel.get(), "mid-model");
    EXPECT_EQ(session_->displayModelName(), "mid-model");
    setMode(AISupplyMode::qarn);
    EXPECT_EQ(session_->displayModelName(), "served");
    session_->applyActualModel("relay-y");
    EXPECT_EQ(session_->currentModel.get(), "relay-y");
    // The served name belongs to one session, so a new session in the same mode shows the default
    // again.
    auto fresh = makeSession();
    EXPECT_EQ(fresh->displayModelName(), "qarn-auto");
}

// The hit rate is hits over all counted tokens: 30 / (30 + 10) = 75.0%. With both at zero there is
// nothing to divide by and no line is logged. The debug switch is global and is turned back by the
// fixture's destructor.
TEST_F(AISessionTest, CacheUsageLine) {
    AIDebug::enabled = true;
    testing::LogCapture log;
    session_->recordCacheUsage(0, 0);
    EXPECT_FALSE(log.contains("TD-621"));
    session_->recordCacheUsage(30, 10);
    EXPECT_TRUE(log.contains("TD-621 缓存累计 hit=30 miss=10 命中率=75.0%"))
        << ::testing::PrintToString(log.messages());
}

// The title comes from the first user card, with a custom title taking precedence.
TEST_F(AISessionTest, TitleAndComposedMessage) {
    EXPECT_EQ(session_->title(), "新对话");
    auto cards = session_->messages.get();
    AISession::Card blank;
    blank.isUser = true;
    blank.text = " \t ";
    AISession::Card later;
    later.isUser = true;
    later.text = "later";
    cards.push_back(blank);
    cards.push_back(later);
    session_->messages.set(cards);
    // The first user card is blank, and the search does not move on to "later"; the default title
    // stays.
    EXPECT_EQ(session_->title(), "新对话");
    // Index 1 is the formerly blank card, since index 0 holds the welcome card. Its 20 Chinese
    // characters are kept and "ABCDE" is cut, so the limit counts characters and not UTF-8 bytes,
    // which would be 60 here.
    cards[1].text = "一二三四五六七八九十一二三四五六七八九十ABCDE";
    session_->messages.set(cards);
    EXPECT_EQ(session_->title(), "一二三四五六七八九十一二三四五六七八九十");
    // A custom title that is set but empty still wins, so having a value is what counts, not its
    // content.
    session_->customTitle = "";
    EXPECT_EQ(session_->title(), "");
    EXPECT_EQ(AISession::composeUserMessage(std::string(), "m"), "m");
    EXPECT_EQ(AISession::composeUserMessage(std::nullopt, "m"), "m");
    // Context is joined in front of the message with a label between them. An empty or absent
    // context leaves the message without that label, as the two checks above show.
    EXPECT_EQ(AISession::composeUserMessage(std::string("附件"), "m"), "附件\n\n用户需求：m");
}

// Changing the model also adjusts reasoning and effort to what the catalogue lists for it, and
// writes the results to the settings as well as to the session.
TEST_F(AISessionTest, SetModelRederivesReasoningAndEffortAndSaves) {
    session_->setModel("auto-model");
    EXPECT_EQ(session_->reasoning.get(), "enabled");
    EXPECT_EQ(store_->settings().aiReasoning, "enabled");
    EXPECT_EQ(store_->settings().aiModel, "auto-model");
    // This model accepts low, medium and high, so the initial "max" cannot stand and the effort
    // ends up as "high".
    session_->setModel("tiered");
    EXPECT_EQ(session_->reasoningEffort.get(), "high");
    EXPECT_EQ(store_->settings().aiReasoningEffort, "high");
    // "medium" is a listed tier, so selecting the same model again keeps it. A model unknown to
    // the catalogue offers no tiers to check against and leaves the effort as it is.
    session_->setReasoningEffort("medium");
    session_->setModel("tiered");
    EXPECT_EQ(session_->reasoningEffort.get(), "medium");
    session_->setModel("not-in-catalogue");
    EXPECT_EQ(session_->reasoningEffort.get(), "medium");
    EXPECT_TRUE(std::filesystem::exists(store_->fileURL()));
    // A second store opened on the same file proves that the model reached the disk and not just
    // the store in memory.
    EXPECT_EQ(SettingsStore(store_->fileURL(), store_->credentialStore()).settings().aiModel, "not-in-catalogue");
}

TEST_F(AISessionTest, SetApprovalPolicyReturnsToAutoMode) {
    // The mode starts as automatic, so it is moved away first; otherwise the return to automatic
    // could not be observed.
    session_->mode.set(MessageMode::normal);
    session_->setApprovalPolicy(AIApprovalPolicy::fullAutonomy);
    EXPECT_EQ(session_->mode.get(), MessageMode::automatic);
    EXPECT_EQ(store_->settings().aiApprovalPolicy, "fullAutonomy");
}

// A forced skill id takes precedence over matching by text, and the outcome is decided again for
// each message.
TEST_F(AISessionTest, SkillsForcedMatchedAndDeleted) {
    auto skill = skills().create("弦乐", "弦乐", "多用弦乐");
    ASSERT_TRUE(skill);
    // The text equals the name of an existing skill, but an unknown forced id does not fall back
    // to matching: no skill is applied, and the forced id is cleared.
    session_->forcedSkillID.set("missing");
    session_->resolveSkillForSend("弦乐");
    EXPECT_FALSE(session_->appliedSkill.get());
    EXPECT_FALSE(session_->forcedSkillID.get());

    // With a valid forced id the skill applies even though the message has nothing to do with it.
    session_->forcedSkillID.set(skill->id);
    session_->resolveSkillForSend("无关");
    ASSERT_TRUE(session_->appliedSkill.get());
    EXPECT_EQ(session_->appliedSkill.get()->name, "弦乐");
    EXPECT_EQ(session_->appliedSkillMessage()->content,
              "【已应用技能：弦乐】以下是「弦乐」技能的专业指令。本轮及后续回答与编曲编辑必须优先遵循：\n\n多用弦乐");
    // The forced choice lasted for a single message. Had it persisted, the skill would still be
    // applied here.
    session_->resolveSkillForSend("完全无关的话");
    EXPECT_FALSE(session_->appliedSkill.get()) << "a message without a match clears the skill";
}

// Both ways of shrinking the history, pruning by token budget and folding old rounds, must move
// what they remove into the summary and leave one checkpoint in the ledger.
TEST_F(AISessionTest, BudgetPruneAndFoldKeepLedgerAndSummary) {
    // Mid-model: window 32768, reserve 4096; the fixed parts leave some budget.
    EXPECT_EQ(session_->contextTokenLimit(), 32768);
    EXPECT_EQ(session_->maxResponseTokens(), 4096);
    const int64_t budget = session_->historyBudgetTokens();
    EXPECT_GT(budget, 0);
    EXPECT_LT(budget, 32768 - 4096);
    EXPECT_EQ(session_->historyBudgetTokens(), budget) << "the schema estimate is cached";

    // The size is derived from the measured budget, at four characters for each token, so the
    // first message overfills it even if the fixed prompt parts change in length.
    const std::string big(static_cast<size_t>(budget) * 4, 'x');
    session_->chatHistory = {Message{.role = "user", .content = "加鼓" + big},
                             Message{.role = "assistant", .content = "好"},
                             Message{.role = "user", .content = "再加贝斯"}};
    const size_t ledgerBefore = session_->eventLedger->count();
    // Of three messages two remain, and the dropped request survives at the start of the summary.
    // The ledger grows by one checkpoint.
    session_->pruneHistoryIfNeeded();
    ASSERT_EQ(session_->chatHistory.size(), 2u);
    ASSERT_TRUE(session_->conversationSummary);
    EXPECT_TRUE(session_->conversationSummary->starts_with("【对话摘要】用户要求：加鼓"));
    EXPECT_EQ(session_->eventLedger->count(), ledgerBefore + 1);
    EXPECT_GT(session_->contextTokensUsed.get(), 0);
    session_->pruneHistoryIfNeeded();
    EXPECT_EQ(session_->eventLedger->count(), ledgerBefore + 1) << "nothing to prune: no checkpoint";

    // The call and its result share the id "c1", forming a complete tool exchange inside the
    // oldest of three user rounds.
    const Message call{.role = "assistant", .toolCalls = std::vector<AIToolCall>{{"c1", "getInfo", "{}"}}};
    const Message result{.role = "tool", .content = "r", .toolCallID = "c1"};
    session_->chatHistory = {Message{.role = "user", .content = "1"}, call, result,
                             Message{.role = "user", .content = "2"}, Message{.role = "user", .content = "3"}};
    // Keeping two rounds takes the history from five messages to three. The lookup lives on in the
    // summary as a query count of 1, and this fold adds the second checkpoint.
    session_->compactOldRoundsIfNeeded(2);
    EXPECT_EQ(session_->chatHistory.size(), 3u);
    EXPECT_NE(session_->conversationSummary->find("查询次数：1"), std::string::npos);
    EXPECT_EQ(session_->eventLedger->count(), ledgerBefore + 2);
}

// buildMessages puts a system message before the history, giving 2 messages for a history of 1,
// and appends the mode rules to it.
TEST_F(AISessionTest, BuildMessagesAddsModeRulesAndContinuationDoesNot) {
    // Rules that are set but empty still add their separator, hence the trailing blank line
    // checked below.
    session_->modeSystemRules = "";
    session_->chatHistory = {Message{.role = "user", .content = "h"}};
    const auto built = session_->buildMessages();
    ASSERT_EQ(built.size(), 2u);
    EXPECT_TRUE(built[0].content->ends_with("\n\n"));
    // The same rules must show up in a normal request but stay out of the system message of a
    // continuation.
    session_->modeSystemRules = "计划模式规则";
    EXPECT_NE(session_->buildMessages()[0].content->find("计划模式规则"), std::string::npos);
    EXPECT_EQ(session_->continuationMessages()[0].content->find("计划模式规则"), std::string::npos);
}

TEST_F(AISessionTest, PayloadCarriesTheLanguage) {
    const Json payload = json::parse(session_->buildContextPayload());
    ASSERT_TRUE(payload.is_object());
    EXPECT_TRUE(payload.contains("lang"));
}

// The wrapper turns a configuration, messages and tools into one StreamRequest for the inner
// function, which stores it here and returns a channel that nobody reads.
TEST_F(AISessionTest, WrappedProviderBuildsTheRequest) {
    std::optional<AISession::StreamRequest> seen;
    auto provider = AISession::wrapStreamProvider([&](const AISession::StreamRequest& request) {
        seen = request;
        Channel<AIService::StreamChunk> channel;
        return channel;
    });
    AIEngineStreamBackend::Config config("https://e", "k", "m");
    config.maxTokens = 99;
    // The fixed override and the callback are given different values so that the test can tell
    // which one reaches the request.
    config.reasoningEffortOverride = "low";
    config.reasoningEffortOverrideProvider = [] { return std::optional<std::string>("max"); };
    (void)provider(config, {Message{.role = "user", .content = "x"}}, {});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->endpoint, "https://e");
    EXPECT_EQ(seen->maxTokens, 99);
    EXPECT_EQ(seen->reasoningEffortOverride, "low") << "the fixed value, not the provider's";
    // An empty tool list is passed on as absent, while the second call below, with one tool,
    // carries a list of size 1.
    EXPECT_FALSE(seen->tools);
    EXPECT_EQ(seen->messages.size(), 1u);
    (void)provider(config, {}, {Json{{"type", "function"}}});
    EXPECT_EQ(seen->tools->size(), 1u);
}

// A new session has no turn in progress, so the optional records are unset and the queue is empty,
// yet its vocal, preset and mix analysis services are already usable.
TEST_F(AISessionTest, NewSessionHoldsEmptyTurnRecordsAndItsServices) {
    EXPECT_FALSE(session_->clarification.get());
    EXPECT_FALSE(session_->highRiskConfirmation.get());
    EXPECT_FALSE(session_->planApproval.get());
    EXPECT_FALSE(session_->streamingPlanDraft.get());
    EXPECT_FALSE(session_->goal.get());
    EXPECT_FALSE(session_->planDocument.get());
    EXPECT_TRUE(session_->steerQueue.get().empty());
    EXPECT_FALSE(session_->pendingHighRiskCall);
    EXPECT_FALSE(session_->planResume);
    EXPECT_EQ(session_->goalSelfAssess, AISession::GoalSelfAssessState{});
    EXPECT_FALSE(session_->streaming.activeAITurn);
    EXPECT_FALSE(session_->streaming.streamingWroteNotes);
    EXPECT_TRUE(session_->usageRecordsForSettings().empty()) << "no engine session yet";

    ASSERT_TRUE(session_->vocalSynth.get());
    EXPECT_FALSE(session_->vocalSynth.get()->isRendering.get());
    ASSERT_TRUE(session_->presetLibraryFactory);
    // Keeping the first library alive makes the pointer comparison meaningful, because the second
    // one cannot reuse its address.
    auto first = session_->presetLibraryFactory();
    ASSERT_TRUE(first);
    EXPECT_NE(first, session_->presetLibraryFactory()) << "a new library for each use";

    ASSERT_TRUE(session_->mixAnalysisTool);
    EXPECT_FALSE(session_->mixAnalysisTool->lastMixAnalysis());
    std::optional<std::string> answer;
    // No analyser is supplied, so the tool answers with a failure text. The callback has run by
    // the time analyze returns, which is why the main loop is not drained.
    session_->mixAnalysisTool->analyze(Json::object(), arranger_.arrangement(), nullptr,
                                       [&](std::string text) { answer = std::move(text); });
    EXPECT_EQ(answer, "混音分析失败：本机未提供混音分析");
}

// The records are read through the active engine session, and the result is empty when there is no
// engine or no usage ledger.
TEST_F(AISessionTest, UsageRecordsComeFromTheRunningEngineSession) {
    auto engine = AIEngineSession::create(nullptr, {});
    session_->activeEngineSession = engine;
    engine->usageLedger = nullptr;
    EXPECT_TRUE(session_->usageRecordsForSettings().empty()) << "no usage ledger";
    engine->usageLedger = std::make_shared<AIUsageLedger>();
    // Of the 205 records, numbered 0 to 204, the newest 200 are returned in reverse order: 204
    // comes first, 5 comes last, and 0 to 4 are left out.
    for (int64_t i = 0; i < 205; ++i) engine->usageLedger->record(AIUsageRecord{.promptTokens = i});
    const auto records = session_->usageRecordsForSettings();
    ASSERT_EQ(records.size(), 200u);
    EXPECT_EQ(records.front().promptTokens, 204) << "the newest first";
    EXPECT_EQ(records.back().promptTokens, 5);
    // The test held the last owning reference, so the session must not keep the engine alive
    // through activeEngineSession.
    engine.reset();
    EXPECT_TRUE(session_->usageRecordsForSettings().empty()) << "the turn's engine session ended";
}

// The session listens for failure notifications and turns those with a text message into notice
// cards.
TEST_F(AISessionTest, FailedGenerationsBecomeNoticeCardsWhileTheSessionLives) {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // A mode other than the initial one shows that the card takes the session's current mode.
    session_->mode.set(MessageMode::normal);
    center.post("audioGenerationFailed", {{"message", std::string("生成失败：超时")}});
    // A message that is not text, and a notification without one, add no card, so three posts
    // yield one card next to the welcome card.
    center.post("audioGenerationFailed", {{"message", 42}});
    center.post("audioGenerationFailed");
    EXPECT_EQ(session_->messages.get().size(), 1u) << "delivered on the main loop";
    MainLoop::shared().drain();
    auto cards = session_->messages.get();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].text, "生成失败：超时");
    EXPECT_TRUE(cards[1].isSystemNotice);
    EXPECT_FALSE(cards[1].isUser);
    EXPECT_EQ(cards[1].msgID, "");
    EXPECT_EQ(cards[1].mode, MessageMode::normal) << "the session's mode, not auto";
    EXPECT_GE(changeCount_, 1);

    // The last notice is queued while the session still exists. The queued work must neither keep
    // the session alive nor touch it once it is gone.
    std::weak_ptr<AISession> weak = session_;
    center.post("audioGenerationFailed", {{"message", std::string("late")}});
    session_.reset();
    MainLoop::shared().drain();
    EXPECT_TRUE(weak.expired());
}

// When no link is passed, the session uses the account held by the settings store, and reads it
// again whenever it needs a token or route.
TEST_F(AISessionTest, WithoutALinkTheSettingsAccountSessionSignsRelayRequests) {
    setMode(AISupplyMode::qarn);
    auto account = std::dynamic_pointer_cast<QarnAccountSession>(store_->accountSession());
    ASSERT_TRUE(account);
    // This session is built before signing in and kept throughout, so the later values prove that
    // the token and route were not captured at construction.
    auto signedOut = AISession::make(arranger_, nullptr, *store_, nullptr, &catalog_);
    EXPECT_EQ(signedOut->currentModel.get(), "qarn-auto");
    EXPECT_EQ(signedOut->makeRequestDestination().apiKey, "");

    account->activate("relay-token");
    account->cacheAIConfig(QarnAIRouteConfig("routed", 200000, false, {"low"}, 8000));
    EXPECT_EQ(signedOut->makeRequestDestination().apiKey, "relay-token") << "read at each request";
    EXPECT_FALSE(signedOut->effectiveCapability().supportsTools);
    EXPECT_EQ(signedOut->displayModelName(), "routed");
    EXPECT_EQ(AISession::make(arranger_, nullptr, *store_, nullptr, &catalog_)->currentModel.get(), "routed");
    account->signOut();
    EXPECT_EQ(signedOut->makeRequestDestination().apiKey, "");
}

// An anchor holds just a message, so its kind is worked out from the opening words on export. The
// colon matters for goals: the second case starts with the same word but lacks it and counts as
// other.
TEST_F(AISessionTest, ExportedMemoryAnchorsTakeTheirKindFromTheText) {
    const struct {
        const char* text;
        MemoryAnchorKind kind;
    } cases[] = {
        {"目标：做一首歌", MemoryAnchorKind::goal},
        {"目标 没有冒号", MemoryAnchorKind::other},
        {"用户需求：加鼓", MemoryAnchorKind::userNeed},
        {"用户回答澄清：是", MemoryAnchorKind::clarification},
        {"计划（等待批准）：三步", MemoryAnchorKind::plan},
        {"用户已批准计划", MemoryAnchorKind::approval},
        {"随便说说", MemoryAnchorKind::other},
    };
    for (const auto& c : cases) session_->remember(Message{.role = "user", .content = c.text});
    // Taken after the dated anchors and before the export, this is a lower bound for the date
    // given to the undated entry.
    const Date before = Date::now();
    // A repeated text (restored memory keeps repeats) exports once; a text without a date takes
    // the export time.
    session_->memoryAnchors.push_back(Message{.role = "user", .content = "随便说说"});
    session_->memoryAnchors.push_back(Message{.role = "user", .content = "无日期"});
    session_->memoryAnchors.push_back(Message{.role = "user", .content = ""});
    session_->conversationSummary = "摘要";
    const MemoryPayload payload = session_->exportMemory();
    EXPECT_EQ(payload.schemaVersion, 1);
    // Ten entries are held: seven cases, one repeat, one undated text and one empty text. The
    // repeat and the empty one are left out, so eight are exported.
    ASSERT_EQ(payload.anchors.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(payload.anchors[i].text, cases[i].text);
        EXPECT_EQ(payload.anchors[i].kind, cases[i].kind) << cases[i].text;
        EXPECT_EQ(payload.anchors[i].createdAt, session_->anchorCreatedAt.at(cases[i].text));
    }
    EXPECT_EQ(payload.anchors.back().text, "无日期");
    EXPECT_GE(payload.anchors.back().createdAt.timeIntervalSince1970(), before.timeIntervalSince1970());
    EXPECT_EQ(payload.summary, "摘要");
    ASSERT_TRUE(payload.lastSessionAt);
}

// Restoring replaces the earlier anchors, dates and summary and does not merge with them. It
// raises a single change signal for the whole replacement.
TEST_F(AISessionTest, RestoredMemoryReplacesAnchorsDatesAndSummary) {
    session_->remember(Message{.role = "user", .content = "old"});
    session_->conversationSummary = "old summary";
    const Date when = Date::fromUnix(1700000000);
    MemoryPayload payload;
    // The empty text is kept in the anchor list but gets no entry in the date map, and the next
    // export leaves it out again.
    payload.anchors = {{MemoryAnchorKind::goal, "目标：x", when}, {MemoryAnchorKind::other, "", when}};
    const int before = changeCount_;
    session_->restoreMemory(payload);
    ASSERT_EQ(session_->memoryAnchors.size(), 2u) << "an empty text is kept as an entry";
    EXPECT_EQ(session_->memoryAnchors[0].role, "user");
    EXPECT_EQ(session_->memoryAnchors[0].content, "目标：x");
    EXPECT_EQ(session_->memoryAnchors[1].content, "");
    EXPECT_EQ(session_->anchorCreatedAt, (std::map<std::string, Date>{{"目标：x", when}}));
    EXPECT_FALSE(session_->conversationSummary) << "an absent summary clears it";
    EXPECT_EQ(changeCount_, before + 1);
    const MemoryPayload again = session_->exportMemory();
    ASSERT_EQ(again.anchors.size(), 1u);
    // The restored date and text survive the round trip, and the kind derived from the text agrees
    // with the one that was loaded.
    EXPECT_EQ(again.anchors[0], (MemoryAnchor{MemoryAnchorKind::goal, "目标：x", when}));
}

// Parsing needs a non-empty text title and a step list that yields at least one titled step. Other
// fields are optional, and a value of the wrong type there becomes empty text.
TEST(AISessionPlanDocument, ParseTakesTitledStepsAsGiven) {
    const auto parse = [](const char* text) { return AISession::PlanDocument::parse(json::parse(text)); };
    // The middle step has no title and is skipped, so three given steps become two. The number
    // given as the last step's detail does not invalidate that step.
    const auto plan = parse(R"({"title":"编曲","summary":"两步","steps":[
        {"title":"鼓","detail":"加重","scope":"副歌"},{"detail":"无标题"},{"title":"贝斯","detail":3}]})");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->title, "编曲");
    EXPECT_EQ(plan->summary, "两步");
    ASSERT_EQ(plan->steps.size(), 2u);
    EXPECT_EQ(plan->steps[0].title, "鼓");
    EXPECT_EQ(plan->steps[0].detail, "加重");
    EXPECT_EQ(plan->steps[0].scope, "副歌");
    EXPECT_EQ(plan->steps[1].title, "贝斯");
    EXPECT_EQ(plan->steps[1].detail, "") << "a detail that is no text is empty";
    EXPECT_NE(plan->steps[0].id, plan->steps[1].id);
    // Ids are made anew on each parse and not derived from the content, so plans with equal titles
    // remain distinct.
    EXPECT_NE(plan->id, parse(R"({"title":"编曲","steps":[{"title":"鼓"}]})")->id);

    // Titles are not trimmed, so a single space is accepted for both the plan and a step. An
    // untitled step is merely skipped, but a step that is not an object rejects the whole plan,
    // even beside a valid one.
    const struct {
        const char* arguments;
        bool parses;
    } cases[] = {
        {R"({"title":" ","steps":[{"title":" "}],"summary":1})", true},
        {R"({"steps":[{"title":"a"}]})", false},
        {R"({"title":"","steps":[{"title":"a"}]})", false},
        {R"({"title":7,"steps":[{"title":"a"}]})", false},
        {R"({"title":"t"})", false},
        {R"({"title":"t","steps":[]})", false},
        {R"({"title":"t","steps":[{"title":""},{"detail":"d"}]})", false},
        {R"({"title":"t","steps":[{"title":"a"},"b"]})", false},
        {R"({"title":"t","steps":{"title":"a"}})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.arguments).has_value(), c.parses) << c.arguments;
    // In the accepted first case the summary is the number 1, which reads as empty text.
    EXPECT_EQ(parse(cases[0].arguments)->summary, "");
}

}  // namespace ai_session_test
}  // namespace qarn
