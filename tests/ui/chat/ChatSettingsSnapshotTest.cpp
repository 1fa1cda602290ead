/*
 * Checks the JSON that the settings page is given, built from settings, usage records, engine
 * status and account data. The fixture fixes the clock and passes an explicit calendar, so month
 * sums do not depend on the machine's time or zone. Its build() helper fills in every input a test
 * does not name, and tests compare whole objects so that an extra or missing member also fails.
 * The later tests call the month summary and the model lookup directly, with records and a
 * catalogue of their own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/engine/AIModelMetadataTable.h"
#include "ai/engine/AIUsageLedger.h"
#include "ai/tools/skills/AISkill.h"
#include "ai/transport/AIVendorCatalog.h"
#include "ai/transport/LocalAIModelLibrary.h"
#include "model/settings/AppSettings.h"
#include "ui/chat/ChatSettingsSnapshotCore.h"

namespace qarn {
namespace {

using Snapshot = ChatSettingsSnapshotCore;

// The text must be valid ISO 8601, because the parsed optional is dereferenced without a check.
Date at(const char* iso) { return *Date::fromISO8601(iso); }

// Only the members that the summaries are tested on are set; the rest of the record keeps its
// defaults.
AIUsageRecord usage(std::optional<std::string> model, AIQuerySource source, int64_t prompt, int64_t completion,
                    const char* when) {
    AIUsageRecord record;
    record.model = std::move(model);
    record.querySource = source;
    record.promptTokens = prompt;
    record.completionTokens = completion;
    record.timestamp = at(when);
    return record;
}

// Noon UTC on 10 March is 20:00 the same day in Shanghai, so the current month is March in both
// zones.
double fixedNow() { return at("2026-03-10T12:00:00Z").timeIntervalSinceReferenceDate(); }

// The clock override is global to Date, so the destructor must remove it or later tests would run
// at the fixed time.
class ChatSettingsSnapshotTest : public ::testing::Test {
protected:
    ChatSettingsSnapshotTest() { Date::setNowForTesting(&fixedNow); }
    ~ChatSettingsSnapshotTest() override { Date::setNowForTesting(nullptr); }

    // Settings chosen to hit the edge cases: an empty name in a model list, a provider with no
    // endpoint or model, a key of exactly four characters, and overrides that each set a single
    // member.
    static AppSettings settings() {
        AppSettings s;
        s.cloudProviders = {
            AICloudProvider("p1", "Mine", "https://api.openai.com/v1", "sk-abcdef1234", "gpt-5.6",
                            {"gpt-5.6", "zz-unknown-model", ""}),
            AICloudProvider("p2", "Draft", "", "abcd", "", {}),
        };
        s.selectedCloudProviderID = "p1";
        s.aiSupplyMode = AISupplyMode::byok;
        // Differs from the active provider's own model, so a snapshot that reported the provider's
        // model as the active one would fail.
        s.aiModel = "deepseek-chat";
        s.aiEndpoint = "https://api.deepseek.com/chat/completions";
        s.aiModelOverrides["gpt-5.6"] = AIModelOverride{std::nullopt, std::nullopt, false};
        // This name occurs in no provider and is not the active model, so it must show up under
        // overrides but not under models.
        s.aiModelOverrides["only-override"] = AIModelOverride{5, std::nullopt, std::nullopt};
        return s;
    }

    // The defaults stand for a page with no usage, no engine status, no account, no relay window
    // and no model configuration.
    static Json build(const AppSettings& s, const std::vector<AIUsageRecord>& records = {}, int64_t maxRecent = 10,
                      const std::optional<Snapshot::EngineStatus>& status = std::nullopt,
                      const std::optional<QarnAccountWire>& account = std::nullopt,
                      std::optional<int64_t> relayWindow = std::nullopt, bool relayFallback = false,
                      const std::optional<Json>& modelConfig = std::nullopt) {
        LocalAIModelInfo local;
        local.path = "/m/a.gguf";
        local.name = "a";
        // Shown as "2.5 GB", which holds only with decimal units: 2,500,000,000 / 1,000,000,000.
        // Binary units would give about 2.3.
        local.sizeBytes = 2'500'000'000;
        const std::vector<LocalAIModelInfo> localModels = {local};
        const std::vector<AISkill> skills = {{"builtin.mix", "Mix", "mix", "Mix well.", true},
                                             {"U1", "Mine", "", "Do it.", false}};
        // The zone is named here so that the start of the month is 16:00 UTC on the day before,
        // whatever zone the test machine uses.
        return Snapshot::buildSettingsSnapshot(s, records, maxRecent, status, localModels, account, skills, modelConfig,
                                               relayWindow, relayFallback,
                                               ZonedCalendar::named("en_US", "Asia/Shanghai"));
    }
};

TEST_F(ChatSettingsSnapshotTest, MembersAndNulls) {
    Json snapshot = build(settings());
    EXPECT_EQ(snapshot.at("catalog"), AIVendorCatalog::shared().wirePayload());
    // Copies, not references, because the originals are erased from the snapshot just below.
    const Json models = snapshot.at("models");
    const Json checklist = snapshot.at("aiBehavior").at("offlineChecklist");
    snapshot.erase("catalog");
    snapshot.erase("models");
    snapshot.at("aiBehavior").erase("offlineChecklist");
    // The optional parts differ in how they are left out: usage is null without records, while the
    // account, the model configuration and the engine's phase are not there at all. The first
    // endpoint gains "/chat/completions", the empty one stays empty, and the four-character key
    // gives an empty hint.
    const Json expected = json::parse(R"({
      "type": "settings",
      "providers": [
        {"id": "p1", "name": "Mine", "endpoint": "https://api.openai.com/v1/chat/completions", "model": "gpt-5.6",
         "models": ["gpt-5.6", "zz-unknown-model", ""], "keyHint": "1234", "active": true},
        {"id": "p2", "name": "Draft", "endpoint": "", "model": "", "models": [], "keyHint": "", "active": false}
      ],
      "overrides": {"gpt-5.6": {"supportsImage": false}, "only-override": {"contextWindow": 5}},
      "activeModel": "deepseek-chat",
      "usage": null,
      "localEngine": {"enabled": false, "modelPath": "", "contextSize": 32768, "contextAuto": true},
      "aiBehavior": {"approvalPolicy": "fullAutonomy", "offlineMode": false, "showMixingProcess": false,
                     "contextUsageCap": 0, "contextWindowTokens": 1048576, "contextWindowFallback": false,
                     "historyCompactionWindow": 20},
      "supplyMode": "byok",
      "trackHeaderMaterial": true,
      "theme": "dark",
      "language": "system",
      "uiFontSizePx": 14,
      "skills": [
        {"id": "builtin.mix", "name": "Mix", "trigger": "mix", "instructions": "Mix well.", "enabled": true, "builtin": true},
        {"id": "U1", "name": "Mine", "trigger": "", "instructions": "Do it.", "enabled": false, "builtin": false}
      ]
    })");
    EXPECT_EQ(snapshot, expected) << snapshot.dump(2);

    // Names of providers and the active model; not the empty one, not one only overridden.
    std::vector<std::string> names;
    // Iteration follows the object's key order, so the expected list is alphabetical and not in
    // the order of the settings.
    for (const auto& [name, entry] : models.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"deepseek-chat", "gpt-5.6", "zz-unknown-model"}));
    EXPECT_EQ(models.at("zz-unknown-model").at("contextWindow"), 0);
    EXPECT_EQ(models.at("zz-unknown-model").at("maxOutputTokens"), 0);
    // Not knowing whether a model takes images is told by leaving the member out; false would
    // claim that it does not.
    EXPECT_FALSE(models.at("zz-unknown-model").contains("supportsImage"));
    // The override's image flag wins over the catalogue's.
    EXPECT_EQ(models.at("gpt-5.6").at("supportsImage"), false);
    EXPECT_EQ(models.at("gpt-5.6").at("contextWindow"), 1050000);
    EXPECT_EQ(models.at("gpt-5.6").at("thinkingSupported"), true);
    EXPECT_EQ(models.at("deepseek-chat").at("supportsImage"), false);

    ASSERT_EQ(checklist.size(), 3u);
    EXPECT_EQ(checklist[0].at("id"), "localAIEngine");
    EXPECT_EQ(checklist[1].at("id"), "larkvox");
    EXPECT_EQ(checklist[2].at("id"), "noCloudDependency");
    EXPECT_EQ(checklist[2].at("ready"), false);
}

TEST_F(ChatSettingsSnapshotTest, RelayWindowEngineAccountAndModelConfig) {
    AppSettings s = settings();
    s.aiSupplyMode = AISupplyMode::qarn;
    // A relay window of 128000 is given together with relay mode, so it replaces the catalogue's
    // 1048576 for the same active model.
    Json snapshot = build(s, {}, 0, Snapshot::EngineStatus{"failed", std::nullopt, "boom"},
                          QarnAccountWire{"loggedIn", std::nullopt, std::nullopt}, 128000, true, Json{{"x", 1}});
    EXPECT_EQ(snapshot.at("aiBehavior").at("contextWindowTokens"), 128000);
    EXPECT_EQ(snapshot.at("aiBehavior").at("contextWindowFallback"), true);
    // A missing identifier is written as null, but a missing wechat flag leaves its member out.
    EXPECT_EQ(snapshot.at("qarnAccount"), json::parse(R"({"state":"loggedIn","identifier":null})"));
    EXPECT_EQ(snapshot.at("modelConfig"), (Json{{"x", 1}}));
    // Passing an engine status adds the phase, port, error and model list. Port and error are
    // present as null when they have no value.
    EXPECT_EQ(snapshot.at("localEngine"), json::parse(R"({"enabled": false, "modelPath": "", "contextSize": 32768,
        "contextAuto": true, "phase": "failed", "port": null, "error": "boom",
        "availableModels": [{"name": "a", "path": "/m/a.gguf", "sizeText": "2.5 GB", "contextLimit": null}]})"));

    // Relay mode without a known relay window falls back to the catalogue.
    snapshot = build(s, {}, 0, Snapshot::EngineStatus{"running", 8080, std::nullopt},
                     QarnAccountWire{"loggedIn", "138****8000", true});
    // The account is logged in, but build() got no relay window, so the catalogue's number for
    // deepseek-chat returns and the fallback flag stays false.
    EXPECT_EQ(snapshot.at("aiBehavior").at("contextWindowTokens"), 1048576);
    EXPECT_EQ(snapshot.at("aiBehavior").at("contextWindowFallback"), false);
    EXPECT_EQ(snapshot.at("qarnAccount"),
              json::parse(R"({"state":"loggedIn","identifier":"138****8000","wechat":true})"));
    EXPECT_EQ(snapshot.at("localEngine").at("port"), 8080);
    EXPECT_EQ(snapshot.at("localEngine").at("error"), nullptr);

    // An unknown active model uses the metadata table's window.
    s.aiSupplyMode = AISupplyMode::byok;
    s.aiModel = "zz-unknown-model";
    EXPECT_EQ(build(s).at("aiBehavior").at("contextWindowTokens"),
              AIModelMetadataTable::metadata("zz-unknown-model").contextWindow);
}

// The hint is the last four characters, and only when the key is longer than that: "abcde" gives
// "bcde", while "abcd" gives nothing, since the hint would be the key itself.
TEST_F(ChatSettingsSnapshotTest, KeyHintNeverShowsAShortKeyWhole) {
    EXPECT_EQ(Snapshot::keyHint(""), "");
    EXPECT_EQ(Snapshot::keyHint("abc"), "");
    EXPECT_EQ(Snapshot::keyHint("abcd"), "");
    EXPECT_EQ(Snapshot::keyHint("abcde"), "bcde");
    // Characters are counted, not bytes. The tail is four characters of three bytes each, so the
    // hint is 12 bytes long; taking the last four bytes would cut a character apart.
    EXPECT_EQ(Snapshot::keyHint("sk-\xE5\xAF\x86\xE9\x92\xA5\xE5\x80\xBC\xE5\x90\x97"),
              "\xE5\xAF\x86\xE9\x92\xA5\xE5\x80\xBC\xE5\x90\x97");
}

TEST_F(ChatSettingsSnapshotTest, UsageGroupsRecentAndMonth) {
    const std::string decomposed = "e\xCC\x81x";  // "éx" with a combining accent: after "f" once composed
    // The list is deliberately not in time order: the record from 2027 stands fifth, which tells
    // "first in the list" apart from "newest".
    const std::vector<AIUsageRecord> records = {
        usage("b", AIQuerySource::mainTurn, 10, 5, "2026-03-09T10:00:00Z"),
        usage(std::nullopt, AIQuerySource::title, 1, 1, "2026-03-09T09:00:00Z"),
        usage(decomposed, AIQuerySource::mainTurn, 3, 4, "2026-02-28T16:00:00Z"),
        usage("f", AIQuerySource::compact, 2, 0, "2026-02-28T15:59:59Z"),
        usage("a", AIQuerySource::mainTurn, 7, 7, "2027-01-01T00:00:00Z"),
        usage("b", AIQuerySource::mainTurn, 1, 1, "2026-01-05T00:00:00Z"),
    };
    const Json snapshot = build(settings(), records, 2);
    const Json& usageObject = snapshot.at("usage");
    std::vector<std::string> keys;
    for (const auto& g : usageObject.at("byModel")) keys.push_back(g.at("key"));
    // Groups are ordered by key and not by use: "a" with 14 tokens comes before "b" with 17.
    // Records without a model share the dash group, which here comes last, and the decomposed name
    // is given back with its bytes unchanged.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "f", decomposed, "\xE2\x80\x94"}));
    // The two "b" records are added up: 10 + 1 prompt tokens, 5 + 1 completion tokens.
    EXPECT_EQ(usageObject.at("byModel")[1],
              json::parse(R"({"key":"b","promptTokens":11,"completionTokens":6,"requests":2})"));
    // Four main-turn records: 10 + 3 + 7 + 1 = 21 prompt tokens and 5 + 4 + 7 + 1 = 17 completion
    // tokens.
    EXPECT_EQ(usageObject.at("bySource")[0],
              json::parse(R"({"key":"main_turn","promptTokens":21,"completionTokens":17,"requests":4})"));
    EXPECT_EQ(usageObject.at("bySource").size(), 3u);
    // The limit of 2 takes the first two records as passed in, without sorting, so the caller must
    // supply them newest first. A missing model is null here, not the dash used as a group key.
    EXPECT_EQ(usageObject.at("recent"), json::parse(R"([
        {"model":"b","source":"main_turn","tokens":15,"at":"2026-03-09T10:00:00Z"},
        {"model":null,"source":"title","tokens":2,"at":"2026-03-09T09:00:00Z"}])"));
    // March in Shanghai starts at 16:00 UTC on 28 February; later records count too.
    EXPECT_EQ(usageObject.at("month").at("requests"), 4);
    // In order: "b" from 9 March, the title, the record exactly on the boundary, and the one from
    // 2027. The "f" record is one second too early and the January one is long past.
    EXPECT_EQ(usageObject.at("month").at("tokens"), 15 + 2 + 7 + 14);

    // A negative limit acts like zero and gives an empty array.
    EXPECT_EQ(build(settings(), records, -3).at("usage").at("recent"), Json::array());
    EXPECT_EQ(build(settings(), records, 0).at("usage").at("recent"), Json::array());
}

TEST(ChatSettingsMonthSummary, MonthBoundariesInTheUsersTimeZone) {
    // Boundaries as `TZ=<zone> date` gives them.
    struct Case {
        const char* zone;
        const char* now;
        // This and the next member are one second apart, on either side of the local midnight that
        // starts the month.
        const char* lastOutside;
        const char* firstInside;
    };
    // In the first case it is 23:59:59 on 1 March in Shanghai, so March began at 16:00 UTC the day
    // before. In the November case New York is already on standard time at "now", yet the month
    // began at UTC-4; using the offset of "now" would put the start at 05:00 instead of 04:00.
    const std::vector<Case> cases = {
        {"Asia/Shanghai", "2026-03-01T15:59:59Z", "2026-02-28T15:59:59Z", "2026-02-28T16:00:00Z"},
        // Still February in New York.
        {"America/New_York", "2026-03-01T04:59:59Z", "2026-02-01T04:59:59Z", "2026-02-01T05:00:00Z"},
        // November begins in daylight time.
        {"America/New_York", "2026-11-20T00:00:00Z", "2026-11-01T03:59:59Z", "2026-11-01T04:00:00Z"},
        {"UTC", "2026-12-31T23:59:59Z", "2026-11-30T23:59:59Z", "2026-12-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        // The token counts 1, 2 and 3 differ so that a wrong total names its culprit: 2 + 3 = 5 is
        // right, and 6 would mean that the record before the boundary was counted.
        const std::vector<AIUsageRecord> records = {usage("m", AIQuerySource::mainTurn, 1, 0, c.lastOutside),
                                                    usage("m", AIQuerySource::mainTurn, 2, 0, c.firstInside),
                                                    usage(std::nullopt, AIQuerySource::title, 0, 3, c.firstInside)};
        const Json month = Snapshot::monthUsageSummary(records, at(c.now), ZonedCalendar::named("en_US", c.zone));
        EXPECT_EQ(month, json::parse(R"({"requests":2,"tokens":5,"byModel":[
            {"key":"m","tokens":2,"requests":1},{"key":"\u2014","tokens":3,"requests":1}]})"))
            << c.zone << " " << c.now;
    }
}

TEST(ChatSettingsModelLookup, CatalogueMatches) {
    // A small catalogue of its own keeps the expected numbers independent of the shared one.
    const auto catalog = AIVendorCatalog::decode(R"({"schemaVersion":1,"vendors":[
        {"id":"v","name":"Vendor","models":[
          {"id":"known-model-9","displayName":"Known 9","contextWindow":200000,"maxOutput":64000,
           "toolSupport":false,"reasoningMode":"toggle","reasoningTiers":["low","high"]}]}]})");
    Json exact = Snapshot::modelLookupPayload("known-model-9", catalog);
    EXPECT_EQ(exact.at("catalogModel"), "known-model-9");
    EXPECT_EQ(exact.at("catalogVendorId"), "v");
    EXPECT_EQ(exact.at("catalogVendor"), "Vendor");
    EXPECT_EQ(exact.at("catalogQuality"), "exact");
    EXPECT_EQ(exact.at("catalogFallback"), false);
    EXPECT_EQ(exact.at("toolSupport"), false);
    EXPECT_EQ(exact.at("reasoningMode"), "toggle");
    EXPECT_EQ(exact.at("reasoningTiers"), (Json{"low", "high"}));
    EXPECT_EQ(exact.at("contextWindow"), 200000);
    EXPECT_EQ(exact.at("maxOutputTokens"), 64000);
    EXPECT_EQ(exact.at("recognized"), true);
    EXPECT_EQ(exact.at("family"), "Known 9");
    // A correction is reported only when the name found differs from the name asked for.
    EXPECT_FALSE(exact.contains("correctedModel"));

    // A near miss: corrected, with the metadata table's numbers.
    const Json table = AIModelMetadataTable::lookupPayload("known-modle-9");
    const Json fuzzy = Snapshot::modelLookupPayload("known-modle-9", catalog);
    ASSERT_TRUE(fuzzy.contains("catalogModel"));
    EXPECT_NE(fuzzy.at("catalogQuality"), "exact");
    EXPECT_EQ(fuzzy.at("correctedModel"), "known-model-9");
    EXPECT_EQ(fuzzy.at("contextWindow"), table.at("contextWindow"));
    EXPECT_EQ(fuzzy.at("maxOutputTokens"), table.at("maxOutputTokens"));
    // No match at all: the table's answer unchanged.
    EXPECT_EQ(Snapshot::modelLookupPayload("zzzz", AIVendorCatalog::empty()),
              AIModelMetadataTable::lookupPayload("zzzz"));
}

}  // namespace
}  // namespace qarn
