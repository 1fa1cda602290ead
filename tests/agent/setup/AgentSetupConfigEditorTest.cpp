#include <gtest/gtest.h>

#include "SetupTestSupport.h"
#include "agent/setup/AgentSetupConfigEditor.h"

namespace qarn {
namespace {

using testing::pythonParses;
using testing::pythonValue;
using E = AgentSetupConfigEditor;
using Args = std::vector<std::string>;

const Args editorArgs = {"--socket", "/s/agent.sock", "--token-file", "/h/.tok"};

std::string editorEntry(std::size_t n, const std::string& command = "/bin/qarn-mcp") {
    const std::string i(n, ' ');
    return i + "\"qarn\": {\n" + i + "    \"type\": \"stdio\",\n" + i + "    \"command\": \"" + command + "\",\n" + i +
           "    \"args\": [\n" + i + "        \"--socket\",\n" + i + "        \"/s/agent.sock\",\n" + i +
           "        \"--token-file\",\n" + i + "        \"/h/.tok\"\n" + i + "    ]\n" + i + "}";
}

TEST(AgentSetupConfigEditorTest, InsertsOneRunAfterTheDeepestExistingBrace) {
    struct Case {
        const char* name;
        std::string input;
        Args path;
        std::string output;
    };
    const Case cases[] = {
        {"empty object", "{}", {"mcpServers"}, "{\n    \"mcpServers\": {\n" + editorEntry(8) + "\n    }\n}"},
        {"nested missing",
         "{}",
         {"mcp", "servers"},
         "{\n    \"mcp\": {\n        \"servers\": {\n" + editorEntry(12) + "\n        }\n    }\n}"},
        {"other entries",
         "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"}\n  }\n}\n",
         {"mcpServers"},
         "{\n  \"mcpServers\": {\n" + editorEntry(8) + ",\n\n    \"x\": {\"command\": \"y\"}\n  }\n}\n"},
        {"compact one line",
         "{\"theme\":1}",
         {"mcpServers"},
         "{\n    \"mcpServers\": {\n" + editorEntry(8) + "\n    },\n\"theme\":1}"},
        {"partial path",
         "{\"mcp\": {\"other\": true}}",
         {"mcp", "servers"},
         "{\"mcp\": {\n        \"servers\": {\n" + editorEntry(12) + "\n        },\n\"other\": true}}"},
        {"utf-8 and escapes kept",
         "{\"名\": \"\\u00e9\\/x\", \"n\": 1.50e3}",
         {"mcpServers"},
         "{\n    \"mcpServers\": {\n" + editorEntry(8) + "\n    },\n\"名\": \"\\u00e9\\/x\", \"n\": 1.50e3}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = E::insertingEntry(c.input, c.path, "qarn", "/bin/qarn-mcp", editorArgs);
        EXPECT_TRUE(edit.changed);
        EXPECT_EQ(edit.text, c.output);
        EXPECT_FALSE(edit.replacedEntry);
        EXPECT_TRUE(pythonParses("json", edit.text));
    }
}

TEST(AgentSetupConfigEditorTest, SameEntryIsLeftAloneAndAStaleOneIsRewrittenInPlace) {
    const std::string current = "{\"mcpServers\": {\n" + editorEntry(8) + ", \"z\": 1}}";
    const auto same = E::insertingEntry(current, {"mcpServers"}, "qarn", "/bin/qarn-mcp", editorArgs);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.text, current);

    // A moved program must not leave the client on the old path.
    const std::string stale = "{\"mcpServers\": {\"qarn\": {\"command\": \"/old/qarn-mcp\", \"args\": []}, \"z\": 1}}";
    const auto edit = E::insertingEntry(stale, {"mcpServers"}, "qarn", "/bin/qarn-mcp", editorArgs);
    ASSERT_TRUE(edit.changed);
    EXPECT_EQ(edit.replacedEntry, std::optional<std::string>("{\"command\": \"/old/qarn-mcp\", \"args\": []}"));
    EXPECT_EQ(pythonValue("json", edit.text, "mcpServers.qarn.command"), "\"/bin/qarn-mcp\"");
    EXPECT_EQ(pythonValue("json", edit.text, "mcpServers.z"), "1");
    EXPECT_TRUE(edit.text.starts_with("{\"mcpServers\": {\"qarn\": {\n"));
    EXPECT_TRUE(edit.text.ends_with("}, \"z\": 1}}"));

    const auto back = E::restoringEntry(edit.text, {"mcpServers"}, "qarn", *edit.replacedEntry);
    EXPECT_TRUE(back.changed);
    EXPECT_EQ(back.text, stale);
}

TEST(AgentSetupConfigEditorTest, RefusesWhatItCannotEditSafely) {
    struct Case {
        std::string input;
        std::string description;
    };
    const Case cases[] = {
        {"// comment\n{}", "Config file is not valid JSON: root is not a JSON object"},
        {"{\"a\": 1,}", "Config file is not valid JSON: root is not a JSON object"},
        {"", "Config file is not valid JSON: root is not a JSON object"},
        {"[1]", "Config file is not valid JSON: root is not a JSON object"},
        {"{\"mcpServers\": []}", "Config key 'mcpServers' is not a JSON object."},
        // The first of two duplicate keys is edited, the parser keeps the last: the check fails.
        {"{\"mcpServers\": {}, \"mcpServers\": {}}", "Merge verification failed for 'mcpServers.qarn'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            E::insertingEntry(c.input, {"mcpServers"}, "qarn", "/bin/qarn-mcp", editorArgs);
            ADD_FAILURE() << "inserted";
        } catch (const AgentSetupConfigError& error) {
            EXPECT_EQ(error.what(), c.description);
        }
    }
}

TEST(AgentSetupConfigEditorTest, EscapesQuotesBackslashesAndControlCharacters) {
    const std::string command = "/a \"b\"\\c\nd\te\x01";
    const auto edit = E::insertingEntry("{}", {"mcpServers"}, "qarn", command, {"x\ny"});
    EXPECT_NE(edit.text.find("\"/a \\\"b\\\"\\\\c\\nd\\te\\u0001\""), std::string::npos);
    EXPECT_TRUE(pythonParses("json", edit.text));
    EXPECT_EQ(pythonValue("json", edit.text, "mcpServers.qarn.args"), "[\"x\\ny\"]");
}

TEST(AgentSetupConfigEditorTest, RemovesTheMemberWithItsAdjacentComma) {
    struct Case {
        std::string input;
        std::string output;
        bool removed;
    };
    const Case cases[] = {
        {"{\"s\": {\n  \"qarn\": {}\n}}", "{\"s\": {\n  \n}}", true},
        {"{\"s\": {\"qarn\": 1, \"b\": 2}}", "{\"s\": { \"b\": 2}}", true},
        {"{\"s\": {\"a\": 1, \"qarn\": [1, {}]}}", "{\"s\": {\"a\": 1}}", true},
        {"{\"s\": {\"a\": 1}}", "{\"s\": {\"a\": 1}}", false},
        {"{\"t\": 1}", "{\"t\": 1}", false},
        {"{\"s\": []}", "{\"s\": []}", false},
        {"  \n", "  \n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto edit = E::removingEntry(c.input, {"s"}, "qarn");
        EXPECT_EQ(edit.changed, c.removed);
        EXPECT_EQ(edit.text, c.output);
        if (c.removed) {
            EXPECT_TRUE(pythonParses("json", edit.text));
        }
    }
    EXPECT_THROW(E::removingEntry("{,}", {"s"}, "qarn"), AgentSetupConfigError);
}

TEST(AgentSetupConfigEditorTest, MatchesKeysAsRawBytes) {
    const auto edit = E::removingEntry("{\"é\": {\"qarn\": 1}}", {"é"}, "qarn");
    EXPECT_TRUE(edit.changed);
    EXPECT_EQ(edit.text, "{\"é\": {}}");
    // A key written with an escape is another key to the editor.
    EXPECT_FALSE(E::removingEntry("{\"s\": {\"q\\u0061rn\": 1}}", {"s"}, "qarn").changed);
}

TEST(AgentSetupConfigEditorTest, AppendsATOMLTableAndRecognisesExistingForms) {
    const std::string table =
        "[mcp_servers.qarn]\ncommand = \"/bin/qarn-mcp\"\n"
        "args = [\"--socket\", \"/s/agent.sock\", \"--token-file\", \"/h/.tok\"]\n";
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        bool changed;
    };
    const Case cases[] = {
        {"empty", "", table, true},
        {"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n" + table, true},
        {"blank line already", "a = 1\n\n", "a = 1\n\n" + table, true},
        {"same, with comment and CR",
         "[mcp_servers.qarn] # mine\r\ncommand = \"/bin/qarn-mcp\"\r\n"
         "args = [\"--socket\", '/s/agent.sock', \"--token-file\", \"/h/.tok\",]\r\n",
         "", false},
        {"same, quoted keys",
         "  [ \"mcp_servers\" . 'qarn' ]\ncommand=\"/bin/qarn-mcp\"\n"
         "args=[\"--socket\",\"/s/agent.sock\",\"--token-file\",\"/h/.tok\"]\n",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, c.input);
        EXPECT_EQ(edit.changed, c.changed);
        EXPECT_EQ(edit.text, c.changed ? c.output : c.input);
        EXPECT_TRUE(pythonParses("toml", edit.text));
    }
}

TEST(AgentSetupConfigEditorTest, RewritesAStaleTOMLTableAndRefusesFormsItDoesNotRewrite) {
    const std::string stale =
        "x = 1\n\n[mcp_servers.qarn] # old\r\ncommand = \"/old\"\r\nargs = []\r\nenv = { A = \"1\" }\r\n";
    const auto edit = E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, stale);
    ASSERT_TRUE(edit.changed);
    EXPECT_EQ(edit.text,
              "x = 1\n\n[mcp_servers.qarn] # old\r\ncommand = \"/bin/qarn-mcp\"\r\n"
              "args = [\"--socket\", \"/s/agent.sock\", \"--token-file\", \"/h/.tok\"]\r\n"
              "env = { A = \"1\" }\r\n");
    EXPECT_TRUE(pythonParses("toml", edit.text));
    EXPECT_EQ(pythonValue("toml", edit.text, "mcp_servers.qarn.env.A"), "\"1\"");
    const auto back = E::restoringTOMLEntry("mcp_servers.qarn", *edit.replacedEntry, edit.text);
    EXPECT_EQ(back.text, stale);

    const std::string refused[] = {
        "[mcp_servers]\nqarn = { command = \"/x\", args = [] }\n",
        "mcp_servers.qarn.command = \"/x\"\n",
        "[mcp_servers]\nqarn.command = \"/x\"\n",
        "mcp_servers = { qarn = { command = \"/x\" } }\n",
        "[mcp_servers.qarn.env]\nA = \"1\"\n",
        "[mcp_servers.qarn]\ncommand = \"/x\"\nargs = [\n  \"a\",\n]\n",
    };
    for (const auto& input : refused) {
        SCOPED_TRACE(input);
        ASSERT_TRUE(pythonParses("toml", input));
        EXPECT_THROW(E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, input),
                     AgentSetupConfigError);
    }
    EXPECT_THROW(E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn\nmcp", editorArgs, ""), AgentSetupConfigError);
}

TEST(AgentSetupConfigEditorTest, RemovesATOMLTable) {
    struct Case {
        std::string input;
        std::string output;
        bool removed;
    };
    const Case cases[] = {
        {"a = 1\n\n[mcp_servers.qarn]\ncommand = \"x\"\n\n", "a = 1\n\n", true},
        {"a = 1\n\n[mcp_servers.qarn]\ncommand = \"x\"\n\n[b]\nc = 2\n", "a = 1\n[b]\nc = 2\n", true},
        {"[mcp_servers.qarn] # note\r\ncommand = \"x\"\r\n[b]\r\n", "[b]\r\n", true},
        {"[b]\nc = 2\n", "[b]\nc = 2\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto edit = E::removingTOMLEntry("mcp_servers.qarn", c.input);
        EXPECT_EQ(edit.changed, c.removed);
        EXPECT_EQ(edit.text, c.output);
        EXPECT_TRUE(pythonParses("toml", edit.text));
    }
}

}  // namespace
}  // namespace qarn
