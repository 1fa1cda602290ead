/*
 * Pins the capability table by exact counts, order and ids, then checks it against the lists it
 * has to agree with: the agent API methods, the MCP tool names and the AI tool catalogue. Rows are
 * read by position as well as by id: the agent methods stand first, and from row 80 on a row's id
 * is itself an AI tool name. A method or tool added on one side therefore has to reach the table
 * too, and the counts here have to move with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agent/mcp/MCPToolCatalog.h"
#include "agent/protocol/AgentAPIMethod.h"
#include "ai/tools/AICapabilityTable.h"
#include "ai/tools/AIToolCatalog.h"

namespace qarn {
namespace ai_capability_table_test {

const AICapability& row(const std::string& id) {
    const auto& rows = AICapabilityTable::capabilities();
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const AICapability& r) { return r.id == id; });
    EXPECT_NE(found, rows.end()) << id;
    return *found;
}

TEST(AICapabilityTable, CountsAndOrder) {
    const auto& rows = AICapabilityTable::capabilities();
    ASSERT_EQ(rows.size(), 124u);
    size_t mcp = 0, inApp = 0, mcpOnly = 0, appOnly = 0, both = 0, neither = 0;
    std::set<std::string> ids;
    for (const AICapability& r : rows) {
        EXPECT_TRUE(ids.insert(r.id).second) << "duplicate " << r.id;
        // A flag adds 0 or 1, so the totals tie together: 36 MCP-only and 40 shared rows make 76,
        // 45 app-only and 40 shared rows make 85, and 36 + 45 + 40 + 3 gives back the 124 rows.
        mcp += r.mcp;
        inApp += r.inAppAI;
        mcpOnly += r.mcp && !r.inAppAI;
        appOnly += !r.mcp && r.inAppAI;
        both += r.mcp && r.inAppAI;
        neither += !r.mcp && !r.inAppAI;
        // A note is required on a row that only MCP offers and on the four named ids, and
        // forbidden on the rest.
        EXPECT_EQ(!r.note.empty(), (r.mcp && !r.inAppAI) || r.id == "ping" || r.id == "get_version" ||
                                       r.id == "get_capabilities" || r.id == "removeEffect")
            << r.id;
    }
    EXPECT_EQ(mcp, 76u);
    EXPECT_EQ(inApp, 85u);
    EXPECT_EQ(mcpOnly, 36u);
    EXPECT_EQ(appOnly, 45u);
    EXPECT_EQ(both, 40u);
    EXPECT_EQ(neither, 3u);
    EXPECT_EQ(rows[79].id, "removeEffect");
    EXPECT_EQ(rows[79].family, AIFamily::notImplemented);
    EXPECT_EQ(AICapabilityTable::aiEquivalents().size(), 41u);
}

TEST(AICapabilityTable, Queries) {
    EXPECT_EQ(AICapabilityTable::aiToolNames(row("set_track_mixer")),
              (std::vector<std::string>{"setVolume", "setPan", "setSend"}));
    EXPECT_EQ(AICapabilityTable::aiToolNames(row("addEffect")), (std::vector<std::string>{"addEffect"}));
    EXPECT_TRUE(AICapabilityTable::aiToolNames(row("get_transport")).empty());
    EXPECT_TRUE(AICapabilityTable::aiToolNames(row("removeEffect")).empty());

    const auto mcpOnly = AICapabilityTable::mcpOnlyCapabilityIDs();
    ASSERT_EQ(mcpOnly.size(), 36u);
    EXPECT_EQ((std::vector<std::string>(mcpOnly.begin(), mcpOnly.begin() + 3)),
              (std::vector<std::string>{"get_transport", "list_effect_types", "import_midi"}));
    EXPECT_EQ(mcpOnly.back(), "unlink_tracks");
    const auto inApp = AICapabilityTable::inAppAICapabilityIDs();
    ASSERT_EQ(inApp.size(), 85u);
    EXPECT_EQ((std::vector<std::string>(inApp.begin(), inApp.begin() + 3)),
              (std::vector<std::string>{"get_capabilities", "query_state", "list_notes"}));
    EXPECT_EQ(inApp.back(), "updateTimeSignatureChange");
}

TEST(AICapabilityTable, MatchesTheAgentMethodsTheMCPToolsAndTheCatalogue) {
    const auto& rows = AICapabilityTable::capabilities();
    const auto& methods = allAgentAPIMethods();
    // Position matters here, not just membership: swapping two methods without swapping their rows
    // fails at both indexes.
    for (size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(rows[i].id, std::string(toString(methods[i]))) << i;

    std::set<std::string> mcpRows;
    for (const AICapability& r : rows)
        if (r.mcp) mcpRows.insert(r.id);
    const auto mcpTools = MCPToolCatalog::toolNames();
    EXPECT_EQ(mcpRows, std::set<std::string>(mcpTools.begin(), mcpTools.end()));

    std::set<std::string> tools;
    for (const auto& [id, names] : AICapabilityTable::aiEquivalents()) tools.insert(names.begin(), names.end());
    // A failed insert means the id is already an equivalent of an earlier row or repeats. Rows 80
    // to 123 add 44 names, so the equivalents must supply the other 38 of the 82 catalogue tools.
    for (size_t i = 80; i < rows.size(); ++i) EXPECT_TRUE(tools.insert(rows[i].id).second) << rows[i].id;
    const auto& catalogue = AIToolCatalog::allToolNames();
    EXPECT_EQ(catalogue.size(), 82u);
    EXPECT_EQ(tools, std::set<std::string>(catalogue.begin(), catalogue.end()));
}

}  // namespace ai_capability_table_test
}  // namespace qarn
