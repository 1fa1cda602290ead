/*
 * Checks what the engine knows about each tool: whether it only reads, what it touches, how risky
 * it is, how long its result may be and how it is scheduled. A fixed table answers for the
 * built-in tools, and the registry combines it with the tool entries supplied by the host. For a
 * tool in the table, the host may replace just the schema and the description; for other tools its
 * metadata is read field by field, with cautious defaults for what is missing or malformed.
 */
#include "ai/engine/AIToolContract.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using Scope = AIToolContract::SideEffectScope;
using Risk = AIToolContract::RiskLevel;

// Builds a host entry with metadata at either of two levels, inside the function object or beside
// it. The name, type and function keys are written last and override whatever the caller passed
// under them.
Json entry(const std::string& name, Json function = Json::object(), Json top = Json::object()) {
    function["name"] = name;
    top["type"] = "function";
    top["function"] = function;
    return top;
}

TEST(AIToolContractTableTest, TableRowsAndLanes) {
    struct Row {
        const char* name;
        bool readOnly, concurrentSafe;
        Scope scope;
        Risk risk;
        bool approval;
        std::optional<int64_t> budget;
        AIToolSchedulerLane lane;
    };
    using L = AIToolSchedulerLane;
    // A tool runs in the parallel lane only if it is both read-only and safe to run concurrently.
    // The undo and redo rows show why both flags are needed: they are marked read-only, yet they
    // change the arrangement and so stay serial.
    const std::vector<Row> rows = {
        {"getProjectSummary", true, true, Scope::none, Risk::low, false, std::nullopt, L::readParallel},
        {"getChordTrack", true, true, Scope::none, Risk::low, false, std::nullopt, L::readParallel},
        {"getTrackNotes", true, true, Scope::none, Risk::low, false, 4096, L::readParallel},
        {"addNotes", false, false, Scope::arrangement, Risk::medium, false, std::nullopt, L::serial},
        {"writeCC", false, false, Scope::arrangement, Risk::medium, false, std::nullopt, L::serial},
        {"setSectionArrangement", false, false, Scope::arrangement, Risk::high, true, std::nullopt, L::serial},
        {"suggestFill", false, false, Scope::arrangement, Risk::medium, false, 3072, L::serial},
        {"previewAudition", true, true, Scope::none, Risk::low, false, std::nullopt, L::readParallel},
        {"undo", true, false, Scope::arrangement, Risk::low, false, std::nullopt, L::serial},
        {"redo", true, false, Scope::arrangement, Risk::low, false, std::nullopt, L::serial},
    };
    std::vector<std::string> names;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        names.push_back(row.name);
        auto c = AIToolContractTable::contract(row.name);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->name, row.name);
        EXPECT_EQ(c->readOnly, row.readOnly);
        EXPECT_EQ(c->concurrentSafe, row.concurrentSafe);
        EXPECT_EQ(c->sideEffectScope, row.scope);
        EXPECT_EQ(c->riskLevel, row.risk);
        EXPECT_EQ(c->needsApproval, row.approval);
        EXPECT_EQ(c->resultBudget, row.budget);
        EXPECT_EQ(c->schedulerLane(), row.lane);
        // The table holds no parameter schema; that has to come from the host's entry for the
        // tool.
        EXPECT_EQ(c->inputSchema, Json::object());
        // Four lines: summary, environment facts, advice, output.
        auto lines = std::count(c->description.begin(), c->description.end(), '\n');
        EXPECT_EQ(lines, 3);
        EXPECT_NE(c->description.find("\n环境事实："), std::string::npos);
        EXPECT_NE(c->description.find("\nIMPORTANT："), std::string::npos);
        EXPECT_NE(c->description.find("\n输出："), std::string::npos);
    }
    // The rows are compared in order, so a tool that is added, removed or moved in the table must
    // be changed here as well.
    EXPECT_EQ(AIToolContractTable::p0ToolNames(), names);
    EXPECT_FALSE(AIToolContractTable::contract("GetTrackNotes"));
    EXPECT_NE(AIToolContractTable::contract("getTrackNotes")->description.find("全轨音符来\"看看有什么\"——先"),
              std::string::npos);
    EXPECT_EQ(AIToolContractTable::contract("undo")->approvalLevel(Json::object()), AIApprovalLevel::silent);
    EXPECT_EQ(AIToolContractTable::contract("addNotes")->approvalLevel(Json::object()), AIApprovalLevel::postHocCard);
}

TEST(AIEngineToolRegistryTest, FilterTools) {
    std::vector<Json> tools = {entry("undo"), Json{{"type", "function"}}, Json::object(), entry("redo"), entry("undo")};
    // A null whitelist means no filtering, and even entries without a name come through. An empty
    // whitelist is the opposite and lets nothing pass.
    EXPECT_EQ(AIEngineToolRegistry::filterTools(tools, nullptr), tools);
    std::set<std::string> whitelist = {"undo"};
    auto kept = AIEngineToolRegistry::filterTools(tools, &whitelist);
    // Entries without a function name are dropped once a whitelist is given. Order and duplicates
    // are kept, so undo appears twice.
    EXPECT_EQ(kept, (std::vector<Json>{entry("undo"), entry("undo")}));
    std::set<std::string> empty;
    EXPECT_TRUE(AIEngineToolRegistry::filterTools(tools, &empty).empty());
}

TEST(AIEngineToolRegistryTest, TableWinsOverHostMetadataButNotOverSchemaOrDescription) {
    Json params = {{"type", "object"}, {"properties", {{"track", {{"type", "string"}}}}}};
    auto c = AIEngineToolRegistry::resolveContract(
        "getTrackNotes",
        std::vector<Json>{
            entry("getTrackNotes",
                  {{"readOnly", false}, {"riskLevel", "high"}, {"parameters", params}, {"description", "mine"}})});
    // The host claimed false and high. Had it been believed, it could change the scheduling and
    // approval of a built-in tool.
    EXPECT_TRUE(c.readOnly);
    EXPECT_EQ(c.riskLevel, Risk::low);
    EXPECT_EQ(c.inputSchema, params);
    EXPECT_EQ(c.description, "mine");
    EXPECT_EQ(c.resultBudget, 4096);
}

TEST(AIEngineToolRegistryTest, HostOnlyContracts) {
    auto resolve = [](Json e) {
        return AIEngineToolRegistry::resolveContract("custom", std::vector<Json>{std::move(e)});
    };
    // Everything read from the host, the top level first.
    auto c = resolve(
        entry("custom", {{"readOnly", false}, {"concurrentSafe", true}, {"sideEffectScope", "arrangement"}},
              {{"readOnly", true}, {"sideEffectScope", "none"}, {"riskLevel", "high"}, {"needsApproval", true}}));
    // Where both levels give a value the top one wins, so readOnly is true and the scope none.
    // concurrentSafe appears only inside the function object and is taken from there, which is
    // enough for the parallel lane.
    EXPECT_TRUE(c.readOnly);
    EXPECT_TRUE(c.concurrentSafe);
    EXPECT_EQ(c.sideEffectScope, Scope::none);
    EXPECT_EQ(c.riskLevel, Risk::high);
    EXPECT_TRUE(c.needsApproval);
    EXPECT_EQ(c.schedulerLane(), AIToolSchedulerLane::readParallel);
    EXPECT_FALSE(c.resultBudget);
    // Unknown or mistyped metadata falls back.
    c = resolve(entry("custom", {{"sideEffectScope", "network"}, {"riskLevel", "HIGH"}, {"readOnly", "true"}}));
    // An unknown scope is treated as touching the file system. Names are matched with their case,
    // so HIGH falls back to medium, and the string "true" is not a boolean, so the tool counts as
    // one that writes.
    EXPECT_EQ(c.sideEffectScope, Scope::filesystem);
    EXPECT_EQ(c.riskLevel, Risk::medium);
    EXPECT_FALSE(c.readOnly);
    // An empty top-level schema gives way to the function's.
    c = resolve(entry("custom", {{"parameters", {{"type", "object"}}}}, {{"parameters", Json::object()}}));
    EXPECT_EQ(c.inputSchema, (Json{{"type", "object"}}));
    // Nothing known at all: serial, empty schema and description.
    c = AIEngineToolRegistry::resolveContract("nothing", std::nullopt);
    EXPECT_EQ(c.name, "nothing");
    EXPECT_EQ(c.schedulerLane(), AIToolSchedulerLane::serial);
    EXPECT_EQ(c.inputSchema, Json::object());
    EXPECT_EQ(c.description, "");
}

TEST(AIToolContractTest, RawTexts) {
    EXPECT_EQ(sideEffectScopeFromString("audition"), Scope::audition);
    // Unknown text gives an empty optional rather than a default; choosing the fallback is left to
    // the caller.
    EXPECT_FALSE(sideEffectScopeFromString("None"));
    EXPECT_EQ(riskLevelFromString("medium"), Risk::medium);
    EXPECT_EQ(schedulerLaneFromString("readParallel"), AIToolSchedulerLane::readParallel);
    EXPECT_EQ(approvalLevelFromString("postHocCard"), AIApprovalLevel::postHocCard);
    EXPECT_STREQ(toString(Scope::filesystem), "filesystem");
    EXPECT_EQ(AIToolRiskThresholds::singleWriteHighRiskNotes, 512);
}

}  // namespace
}  // namespace qarn
