/*
 * Checks what ChatWireFrame::configSnapshot builds from settings, a session, local models, a
 * queue, a skill store and a draft, and how the result looks as JSON. Some tests pass a null
 * session, so that the result rests on the other arguments alone; others make a real AISession
 * through the fixture, set its fields and read them back from the snapshot. The fixture replaces
 * process-wide factories for skill stores and accounts, so the makers have to be in place before a
 * session is made and are taken out again afterwards. The last two tests need no fixture: they
 * check which settings changes count for the snapshot and which part of it forms the model
 * payload.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "ai/chat/AISession.h"
#include "ai/tools/skills/AISkillStore.h"
#include "ai/transport/AICatalogWiring.h"
#include "ai/transport/AIVendorCatalog.h"
#include "arranger/Arranger.h"
#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "model/settings/QarnAIRouteConfig.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/TempDir.h"
#include "ui/chat/ChatWireFrame.h"

namespace qarn {
namespace {

// An account that is signed in for its whole life and keeps reporting the route it was built with.
// A route of std::nullopt gives a signed-in account without a route, the case that leads to the
// fallback window.
class RoutedAccount : public AccountSession {
public:
    explicit RoutedAccount(std::optional<QarnAIRouteConfig> route) : route_(std::move(route)) {}
    State state() const override { return State::loggedIn; }
    std::optional<QarnAIRouteConfig> aiRouteConfig() const override { return route_; }

private:
    std::optional<QarnAIRouteConfig> route_;
};

// The parsed id is dereferenced at once, so id must be a UUID string that fromString accepts.
AISession::SteerQueueItem steer(const char* id, std::string text, std::string kind) {
    return {*UUID::fromString(id), std::move(text), std::move(kind)};
}

// A chat session on a real arranger and settings store, with an account whose route the test
// chooses and a skill store over files in a temporary folder.
class ChatConfigSnapshotTest : public ::testing::Test {
protected:
    // The resets run in the constructor body, when the temporary folders already exist, so paths
    // and main loop start over for each test.
    ChatConfigSnapshotTest() : home_(true) {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a skill store reads it.
        std::ofstream(skills_ / "builtin.json")
            << R"({"version":1,"skills":[{"id":"builtin.mix","name":"Mix","trigger":"mix","instructions":"Mix well.","enabled":true}]})";
        // The folder path is captured by value and both arguments of the maker are ignored, so
        // every store made through the factory uses the same two files.
        AISkillStoreFactory::setMaker([dir = skills_.path()](auto, auto) {
            return std::make_shared<AISkillStore>(dir / "user.json", dir / "builtin.json");
        });
    }
    ~ChatConfigSnapshotTest() override {
        // The session was made from *store_, so it goes first. Both are released here, not left to
        // member destruction, because that would come only after the makers and paths below had
        // been reset.
        session_.reset();
        store_.reset();
        AISkillStoreFactory::setMaker(nullptr);
        AccountSessionFactory::setMaker(nullptr);
        AppPaths::resetForTesting();
    }

    // Replaces the fixture's store and session. Settings are taken by value, so a test can go on
    // using its own copy in the configSnapshot call. The returned reference holds only while
    // session_ keeps this session, which ends with the next call.
    AISession& makeSession(AppSettings settings, std::optional<QarnAIRouteConfig> route) {
        // Installed before AISession::make, so that an account requested while the session is
        // built already has this route.
        AccountSessionFactory::setMaker([route](auto) { return std::make_shared<RoutedAccount>(route); });
        store_ = std::make_unique<SettingsStore>(std::move(settings));
        session_ = AISession::make(arranger_, nullptr, *store_);
        return *session_;
    }

    // Members are destroyed in reverse order, so the folders declared here outlive the session and
    // stores that use their files.
    testing::TempDir home_;
    testing::TempDir skills_;
    Arranger arranger_;
    std::unique_ptr<SettingsStore> store_;
    std::shared_ptr<AISession> session_;
};

// In relay supply neither the user's own provider "p1" nor the local model passed in may reach the
// page: the model list stays empty and the model is "qarn-auto", not "m1".
TEST_F(ChatConfigSnapshotTest, RelayWithoutASession) {
    AppSettings settings;
    settings.aiSupplyMode = AISupplyMode::qarn;
    settings.aiReasoning = "enabled";
    settings.aiReasoningEffort = "max";
    settings.cloudProviders = {AICloudProvider("p1", "Mine", "https://x.example/v1", "sk", "m1", {})};
    const auto snapshot = ChatWireFrame::configSnapshot(
        nullptr, settings, {{"local", "Local", "local", std::nullopt, std::nullopt, false}}, std::nullopt, nullptr,
        std::nullopt);
    EXPECT_EQ(snapshot.model, "qarn-auto");
    EXPECT_TRUE(snapshot.models.empty());
    EXPECT_EQ(snapshot.reasoningMode, "enabled");
    EXPECT_EQ(snapshot.reasoningEffort, "max");
    EXPECT_EQ(snapshot.reasoningModes, (std::vector<ChatWebChoice>{{"off", "关闭"}, {"enabled", "开启"}}));
    EXPECT_EQ(snapshot.reasoningEfforts,
              (std::vector<ChatWebChoice>{{"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"max", "max"}}));
    // Without a session the window is 65536 and the fallback flag stays unset, neither true nor
    // false, which is why its key is among the absent ones below.
    EXPECT_EQ(snapshot.windowTokens, 65536);
    // Neither a session nor a store was passed, so there is no source for skills.
    EXPECT_TRUE(snapshot.skills.empty());
    EXPECT_EQ(snapshot.slashCommands, ChatWireFrame::slashCommandCatalog());
    EXPECT_EQ(snapshot.approvalPolicies, (std::vector<ChatWebChoice>{{"fullAutonomy", "完全访问"}}));

    const Json json = snapshot.toJson();
    EXPECT_EQ(json["planMode"], false);
    EXPECT_EQ(json["approvalPolicy"], "fullAutonomy");
    EXPECT_EQ(json["queue"], Json::array());
    // Unset optional fields must be missing as keys. A field written as null would fail here,
    // since contains is true for a null value.
    for (const char* absent :
         {"windowTokensFallback", "forcedSkillId", "appliedSkill", "goal", "brief", "draft", "reasoningNote"})
        EXPECT_FALSE(json.contains(absent)) << absent;
    // The round trip also shows that absent keys are read back as unset fields, since the two
    // snapshots would differ otherwise.
    EXPECT_EQ(ChatWebConfigSnapshot::fromJson(json), snapshot);

    // An empty or misspelt effort must not reach the page, which has only the four listed choices:
    // "" and "hgih" both end as "high", and so does "High".
    for (const char* raw : {"", "hgih", "High"}) {
        settings.aiReasoningEffort = raw;
        EXPECT_EQ(ChatWireFrame::configSnapshot(nullptr, settings, {}, std::nullopt, nullptr, "draft").reasoningEffort,
                  "high")
            << raw;
    }
}

// Both blocks use the same settings and differ in the account's route, so the change of window
// comes from the route: 65536 without one, 128000 with one.
TEST_F(ChatConfigSnapshotTest, RelayWindowFollowsTheAccountRoute) {
    AppSettings settings;
    settings.aiSupplyMode = AISupplyMode::qarn;
    {
        auto& session = makeSession(settings, std::nullopt);
        const auto snapshot = ChatWireFrame::configSnapshot(&session, settings, {}, std::nullopt, nullptr,
                                                            std::nullopt);
        EXPECT_EQ(snapshot.windowTokens, 65536);
        // Here a session exists but its account has no route, so the same 65536 as in the test
        // above is now marked as a fallback.
        EXPECT_EQ(snapshot.windowTokensFallback, true);
        // With a session at hand the model is the session's current one.
        EXPECT_EQ(snapshot.model, session.currentModel.get());
    }
    {
        auto& session = makeSession(settings, QarnAIRouteConfig("relay-model", 128000, true, {}, 4096));
        // The capital letter matters: the snapshot has to carry the lower-case value that the
        // effort choices use.
        session.reasoningEffort.set("High");
        const auto snapshot = ChatWireFrame::configSnapshot(&session, settings, {}, std::nullopt, nullptr,
                                                            std::nullopt);
        EXPECT_EQ(snapshot.windowTokens, 128000);
        EXPECT_EQ(snapshot.windowTokensFallback, false);
        EXPECT_EQ(snapshot.reasoningEffort, "high");
    }
}

// Fills the parts that the relay tests leave empty, then looks them up by JSON key, so that key
// names and conversions are checked along with the values.
TEST_F(ChatConfigSnapshotTest, SessionStateGoalClarificationPlanQueueAndSkills) {
    AppSettings settings;
    settings.aiSupplyMode = AISupplyMode::qarn;
    auto& session = makeSession(settings, std::nullopt);

    session.steerQueue.set({steer("AAAAAAAA-0000-4000-8000-000000000001", "first", "steer"),
                            steer("bbbbbbbb-0000-4000-8000-000000000002", "second", ""),
                            steer("CCCCCCCC-0000-4000-8000-000000000003", "third / last", "followUp")});
    session.planModeActive.set(true);
    session.forcedSkillID.set("builtin.mix");
    session.appliedSkill.set(AISession::AppliedSkill{"builtin.mix", "Mix"});
    AISession::GoalState goal;
    goal.text = "Finish";
    goal.status = AISession::GoalState::Status::running;
    goal.turn = 1;
    goal.startedAt = Date::fromUnix(1700000000);
    goal.tasks = {{UUID::random(), "Drums", AISession::GoalTask::Status::done}};
    session.goal.set(goal);
    AISession::Clarification question;
    question.request = {"Tempo?", AIClarificationRequest::Kind::single, {"90", "120"}, false};
    session.clarification.set(question);
    AISession::PlanApproval approval;
    approval.document = {UUID::random(), "Plan", "", {{UUID::random(), "Step", "", ""}}};
    session.planApproval.set(approval);
    // Stays pending to the end of the test, so the interaction checks below run while a
    // confirmation is waiting.
    session.highRiskConfirmation.set(AISession::HighRiskConfirmation{UUID::random(), "deleteTrack", "Delete", "m"});
    // The brief belongs to the arrangement and not to the session. The current arrangement is
    // copied, changed and put back, so its other contents stay as they were.
    Arrangement arrangement = arranger_.arrangement();
    arrangement.creativeBrief = CreativeBrief{"dark", {}, "", "", "", Date::fromUnix(1700000001)};
    arranger_.setArrangement(arrangement);

    // The skill store argument is null, so the skills checked below have to come from the session.
    const auto snapshot = ChatWireFrame::configSnapshot(&session, store_->settings(), {}, std::nullopt, nullptr,
                                                        "typing");
    const Json json = snapshot.toJson();
    // Items keep their order. The second id was given in lower case and comes out in upper case,
    // so the page sees one spelling, and its empty kind is passed on as an empty string.
    EXPECT_EQ(json["queue"],
              (Json{{{"id", "AAAAAAAA-0000-4000-8000-000000000001"}, {"text", "first"}, {"kind", "steer"}},
                    {{"id", "BBBBBBBB-0000-4000-8000-000000000002"}, {"text", "second"}, {"kind", ""}},
                    {{"id", "CCCCCCCC-0000-4000-8000-000000000003"}, {"text", "third / last"}, {"kind", "followUp"}}}));
    EXPECT_EQ(json["planMode"], true);
    EXPECT_EQ(json["forcedSkillId"], "builtin.mix");
    EXPECT_EQ(json["appliedSkill"], (Json{{"id", "builtin.mix"}, {"name", "Mix"}}));
    EXPECT_EQ(snapshot.goal, ChatWireFrame::goalWire(goal));
    // Status and time change form on the wire: running becomes "active", and 1700000000 seconds
    // becomes 1700000000000 milliseconds.
    EXPECT_EQ(json["goal"]["status"], "active");
    EXPECT_EQ(json["goal"]["activeRunStartedAtMs"], 1700000000000);
    EXPECT_EQ(json["brief"]["vibe"], "dark");
    // The brief's time is converted the same way, 1700000001 seconds to 1700000001000
    // milliseconds, and is held as a double.
    EXPECT_EQ(json["brief"]["updatedAtMs"], 1700000001000.0);
    EXPECT_EQ(json["draft"], "typing");
    // The session's skill store: the built-in skill from its file.
    EXPECT_EQ(snapshot.skills, (std::vector<ChatWebSkillOption>{{"builtin.mix", "Mix", "mix", true, true}}));

    // A queue given by the caller replaces the session's.
    const auto given = ChatWireFrame::configSnapshot(&session, store_->settings(), {},
                                                     std::vector<AISession::SteerQueueItem>{}, nullptr, std::nullopt);
    // An empty list still counts as given: only std::nullopt falls back to the session's three
    // items.
    EXPECT_TRUE(given.queue.empty());

    // The interaction frame shows the question, never the pending high-risk confirmation, and
    // the plan once the question is gone.
    const auto interaction = [&] {
        // Reads the session anew on each call, so the same expression follows the changes made
        // between the checks.
        return ChatWireFrame{ChatWireFrame::Interaction{ChatInteractionSnapshotBuilder::make(
                                 session.clarification.get(), session.planApproval.get())}}
            .jsonObject()
            .value();
    };
    EXPECT_EQ(interaction()["payload"]["kind"], "clarification");
    EXPECT_EQ(interaction()["payload"]["requestId"], question.id.string());
    session.clarification.set(std::nullopt);
    EXPECT_EQ(interaction()["payload"]["kind"], "plan");
    EXPECT_EQ(interaction()["payload"]["requestId"], approval.id.string());
    session.planApproval.set(std::nullopt);
    EXPECT_TRUE(interaction()["payload"].is_null());
}

// The prefix must stand at the start of the id: "user.builtin.copy" contains "builtin." further in
// and is not marked. The disabled skill is still listed.
TEST_F(ChatConfigSnapshotTest, SkillOptionsMarkOnlyTheBuiltinPrefix) {
    AISkillStore store(skills_ / "user.json", skills_ / "builtin.json");
    // Sets the list in memory, so the result does not depend on what the skill files hold.
    store.skills.set({{"builtin.mix", "Mix", "mix", "i", true}, {"user.builtin.copy", "Copy", "", "i", false}});
    AppSettings settings;
    const auto snapshot = ChatWireFrame::configSnapshot(nullptr, settings, {}, std::nullopt, &store, std::nullopt);
    EXPECT_EQ(snapshot.skills, (std::vector<ChatWebSkillOption>{{"builtin.mix", "Mix", "mix", true, true},
                                                                {"user.builtin.copy", "Copy", "", false, false}}));
}

// Models follow the order of the providers, with the local ones last: two from "p1", one from "p2"
// and one local make four.
TEST_F(ChatConfigSnapshotTest, OwnSupplyModelsReasoningAndWindow) {
    AppSettings settings;
    settings.aiSupplyMode = AISupplyMode::byok;
    settings.aiModel = "deepseek-chat";
    settings.aiEndpoint = "https://api.deepseek.com/chat/completions";
    settings.cloudProviders = {AICloudProvider("p1", "DeepSeek", "https://api.deepseek.com", "sk", "deepseek-chat",
                                               {"deepseek-chat", "deepseek-reasoner"}),
                               AICloudProvider("p2", "", "https://y.example/v1", "sk2", "solo-model", {})};
    // The true given here for "solo-model" comes back as the last field of its option below.
    settings.aiModelOverrides["solo-model"] = AIModelOverride{std::nullopt, std::nullopt, true};
    const std::vector<ChatWebModelOption> local = {{"/models/a.gguf", "a", "local", std::nullopt, std::nullopt, false}};

    const auto snapshot = ChatWireFrame::configSnapshot(nullptr, settings, local, std::nullopt, nullptr, std::nullopt);
    EXPECT_EQ(snapshot.model, "deepseek-chat");
    ASSERT_EQ(snapshot.models.size(), 4u);
    // A label joins model and provider name, so that the same model offered by two providers can
    // be told apart.
    EXPECT_EQ(snapshot.models[0].label, "deepseek-chat · DeepSeek");
    EXPECT_EQ(snapshot.models[0].providerId, std::optional<std::string>("p1"));
    EXPECT_EQ(snapshot.models[0].providerName, std::optional<std::string>("DeepSeek"));
    EXPECT_EQ(snapshot.models[0].source, "cloud");
    EXPECT_EQ(snapshot.models[1].value, "deepseek-reasoner");
    // A provider without models offers its one model, named after it when the provider has no name.
    EXPECT_EQ(snapshot.models[2], (ChatWebModelOption{"solo-model", "solo-model", "cloud", "p2", "solo-model", true}));
    EXPECT_EQ(snapshot.models[3], local[0]);

    EXPECT_EQ(snapshot.reasoningMode, "off");
    // Compared with the catalogue's own answer for this model and endpoint, so a changed catalogue
    // entry does not break the test.
    EXPECT_EQ(snapshot.windowTokens,
              AICatalogWiring::contextWindow("deepseek-chat", settings.aiEndpoint, AIVendorCatalog::shared()));
    EXPECT_EQ(snapshot.windowTokensFallback, std::nullopt);
    // Needed because the loop below would pass without checking anything if the list were empty.
    EXPECT_FALSE(snapshot.reasoningEfforts.empty());
    for (const auto& choice : snapshot.reasoningEfforts) {
        EXPECT_FALSE(choice.label.empty());
        EXPECT_NE(choice.label, choice.value);  // "Low" for "low"
    }
    EXPECT_EQ(snapshot.planMode, false);

    // A model that reasons on its own offers no mode choices but a note.
    settings.aiModel = "deepseek-reasoner";
    const auto automatic = ChatWireFrame::configSnapshot(nullptr, settings, {}, std::nullopt, nullptr, std::nullopt);
    EXPECT_TRUE(automatic.reasoningModes.empty());
    EXPECT_EQ(automatic.reasoningNote, std::optional<std::string>(L10n::shared().t("ai.thinkingAuto")));
}

// Anything that counts must return true, or the page would keep an outdated configuration; changes
// such as theme or font size must return false. Provider order counts because the model list
// follows it.
TEST(ChatConfigSettingsTest, OnlySnapshotSettingsCount) {
    AppSettings base;
    // Two different providers are needed, since swapping equal ones would change nothing.
    base.cloudProviders = {AICloudProvider("a", "A", "https://a.example", "k1", "m", {}),
                           AICloudProvider("b", "B", "https://b.example", "k2", "m", {})};
    struct Case {
        const char* name;
        std::function<void(AppSettings&)> change;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"api key", [](AppSettings& s) { s.aiApiKey = "other"; }, true},
        {"provider order", [](AppSettings& s) { std::swap(s.cloudProviders[0], s.cloudProviders[1]); }, true},
        {"provider key", [](AppSettings& s) { s.cloudProviders[0].apiKey = "k9"; }, true},
        {"supply", [](AppSettings& s) { s.aiSupplyMode = AISupplyMode::local; }, true},
        {"override",
         [](AppSettings& s) {
             s.aiModelOverrides["m"] = AIModelOverride{1000, std::nullopt, std::nullopt};
         },
         true},
        {"selected provider", [](AppSettings& s) { s.selectedCloudProviderID = "a"; }, true},
        {"effort", [](AppSettings& s) { s.aiReasoningEffort = "low"; }, true},
        {"theme", [](AppSettings& s) { s.theme = "light"; }, false},
        {"font size", [](AppSettings& s) { s.uiFontSizePx = 18; }, false},
        {"language", [](AppSettings& s) { s.language = "en"; }, false},
        {"nothing", [](AppSettings&) {}, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of base, so the changes do not add up.
        AppSettings next = base;
        c.change(next);
        EXPECT_EQ(ChatWireFrame::configSettingsChanged(base, next), c.changed) << c.name;
    }
}

// Plan mode and draft are set but must not show up. The seven keys are the model, the model list,
// the reasoning mode and effort with their choice lists, and the window.
TEST(ChatConfigSettingsTest, ModelPayloadKeepsOnlyTheModelPart) {
    ChatWebConfigSnapshot snapshot;
    snapshot.model = "m";
    snapshot.models = {{"m", "m", "cloud", std::nullopt, std::nullopt, false}};
    snapshot.reasoningMode = "off";
    snapshot.reasoningModes = {{"off", "Off"}};
    snapshot.reasoningEffort = "high";
    snapshot.reasoningEfforts = {{"high", "High"}};
    snapshot.windowTokens = 4096;
    snapshot.planMode = true;
    snapshot.draft = "x";
    const auto payload = ChatWireFrame::modelConfigPayload(snapshot);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 7u);
    EXPECT_FALSE(payload->contains("type"));
    EXPECT_EQ((*payload)["windowTokens"], 4096);
    snapshot.reasoningNote = "note";
    // An unset note adds no key; once set it is the eighth.
    EXPECT_EQ(ChatWireFrame::modelConfigPayload(snapshot)->size(), 8u);
    // JSON has no way to write infinity. The brief is not part of the payload, yet a snapshot that
    // cannot be encoded gives no payload at all instead of a partial one.
    snapshot.brief = ChatWebBriefSnapshot{"v", "", "", "", "", "", "", "", std::numeric_limits<double>::infinity()};
    EXPECT_EQ(ChatWireFrame::modelConfigPayload(snapshot), std::nullopt);
}

}  // namespace
}  // namespace qarn
