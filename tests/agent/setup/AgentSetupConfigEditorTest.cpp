/*
 * Pins, mostly byte for byte, the texts AgentSetupConfigEditor returns when it puts a `qarn`
 * server entry into a JSON or TOML config, takes it out again, or restores the entry it replaced.
 * Each call takes the whole text and returns an edit: the new text, whether it changed, and what
 * an undo needs (`replacedEntry`, `createdContainers`, `separatorLineFeeds`). The round-trip tests
 * therefore insert first and hand those values of the edit to the removal or the restoration. The
 * tests share only constants and the builders of the expected entry, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "SetupTestSupport.h"
#include "agent/setup/AgentSetupConfigEditor.h"

namespace qarn {
namespace {

using testing::pythonParses;
using testing::pythonValue;
using E = AgentSetupConfigEditor;
using Args = std::vector<std::string>;

// These four values are spelled out again in `entryAt`, in `compactEntry` and in the TOML tables
// below: a change here must be made there too, or the byte comparisons fail.
const Args editorArgs = {"--socket", "/s/agent.sock", "--token-file", "/h/.tok"};

// The entry as the editor lays it out at indentation `i`, one level being `u`, lines ended by `nl`;
// its first line without the indentation (the member's place provides it).
std::string entryAt(const std::string& i, const std::string& u = "    ", const std::string& nl = "\n",
                    const std::string& command = "/bin/qarn-mcp") {
    // `m` is the indentation of the entry's own members, one level below its key. With `i` of four
    // blanks and `u` of two, `type` stands at 6, the elements of `args` at 8 and the closing brace
    // at 4.
    const std::string m = i + u;
    return "\"qarn\": {" + nl + m + "\"type\": \"stdio\"," + nl + m + "\"command\": \"" + command + "\"," + nl + m +
           "\"args\": [" + nl + m + u + "\"--socket\"," + nl + m + u + "\"/s/agent.sock\"," + nl + m + u +
           "\"--token-file\"," + nl + m + u + "\"/h/.tok\"" + nl + m + "]" + nl + i + "}";
}
// Unlike `entryAt`, this puts the `n` blanks before the first line too, so the expected text
// before it must end at a line feed. In a file of four-blank levels `n` is 8 for a container at
// the root and 12 for one nested a level deeper.
std::string editorEntry(std::size_t n, const std::string& command = "/bin/qarn-mcp") {
    return std::string(n, ' ') + entryAt(std::string(n, ' '), "    ", "\n", command);
}
// Has no blanks at either end: the cases write those themselves, because a container the editor
// makes on one line is `{ entry }`, while a `{}` that was already there becomes `{entry}`.
const std::string compactEntry =
    "\"qarn\": {\"type\": \"stdio\", \"command\": \"/bin/qarn-mcp\", \"args\": [\"--socket\", \"/s/agent.sock\", "
    "\"--token-file\", \"/h/.tok\"]}";

// The entry comes first in its container, indented as the container's members are (one level of
// the file's own indentation deeper where it has none yet), on one line where the file is compact.
TEST(AgentSetupConfigEditorTest, InsertsTheEntryFirstInTheLayoutOfItsContainer) {
    struct Case {
        const char* name;
        std::string input;
        // The containers from the root down, without the entry's own name, which is passed
        // separately: `{"mcp", "servers"}` leads to `mcp.servers.qarn`.
        Args path;
        std::string output;
    };
    // The unit of indentation is read from the input: a member at two blanks puts a new container
    // at 2, the entry at 4 and its members at 6. A file with no members to measure, like `{\n}\n`,
    // gets four blanks per level. Line ends follow the input as well, so the CR LF case must not
    // gain a bare line feed.
    const Case cases[] = {
        {"new file", "{\n}\n", {"mcpServers"}, "{\n    \"mcpServers\": {\n" + editorEntry(8) + "\n    }\n}\n"},
        {"nested missing",
         "{\n}",
         {"mcp", "servers"},
         "{\n    \"mcp\": {\n        \"servers\": {\n" + editorEntry(12) + "\n        }\n    }\n}"},
        {"other entries, two spaces",
         "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"}\n  }\n}\n",
         {"mcpServers"},
         "{\n  \"mcpServers\": {\n    " + entryAt("    ", "  ") + ",\n    \"x\": {\"command\": \"y\"}\n  }\n}\n"},
        {"container missing, tabs",
         "{\n\t\"theme\": 1\n}",
         {"mcpServers"},
         "{\n\t\"mcpServers\": {\n\t\t" + entryAt("\t\t", "\t") + "\n\t},\n\t\"theme\": 1\n}"},
        {"line ends CR LF",
         "{\r\n  \"servers\": {\r\n    \"x\": 1\r\n  }\r\n}\r\n",
         {"servers"},
         "{\r\n  \"servers\": {\r\n    " + entryAt("    ", "  ", "\r\n") + ",\r\n    \"x\": 1\r\n  }\r\n}\r\n"},
        {"empty object", "{}", {"mcpServers"}, "{\"mcpServers\": { " + compactEntry + " }}"},
        {"empty container in a file of lines",
         "{\n  \"mcpServers\": {}\n}\n",
         {"mcpServers"},
         "{\n  \"mcpServers\": {" + compactEntry + "}\n}\n"},
        {"compact one line",
         "{\"theme\":1}",
         {"mcpServers"},
         "{\"mcpServers\": { " + compactEntry + " }, \"theme\":1}"},
        {"partial path",
         "{\"mcp\": {\"other\": true}}",
         {"mcp", "servers"},
         "{\"mcp\": {\"servers\": { " + compactEntry + " }, \"other\": true}}"},
        {"byte order mark kept",
         "\xEF\xBB\xBF{\n  \"theme\": 1\n}\n",
         {"mcpServers"},
         "\xEF\xBB\xBF{\n  \"mcpServers\": {\n    " + entryAt("    ", "  ") + "\n  },\n  \"theme\": 1\n}\n"},
        {"utf-8 and escapes kept",
         "{\"名\": \"\\u00e9\\/x\", \"n\": 1.50e3}",
         {"mcpServers"},
         "{\"mcpServers\": { " + compactEntry + " }, \"名\": \"\\u00e9\\/x\", \"n\": 1.50e3}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = E::insertingEntry(c.input, c.path, "qarn", "/bin/qarn-mcp", editorArgs);
        EXPECT_TRUE(edit.changed);
        EXPECT_EQ(edit.text, c.output);
        // Nothing stood under `qarn` before, so there is no former value to give back; a
        // disconnection has to remove the entry, not restore one.
        EXPECT_FALSE(edit.replacedEntry);
        // The expected texts are typed by hand, so a slip in one could agree with the same slip in
        // the editor; parsing the result shows that it is JSON at all.
        EXPECT_TRUE(pythonParses("json", edit.text));
    }
    // How many containers of the path the insertion made.
    EXPECT_EQ(E::insertingEntry("{}", {"mcp", "servers"}, "qarn", "/b", {}).createdContainers, 2u);
    // Only containers that had to be made are counted: `mcp` is there and `servers` is not, so the
    // count is 1. With both there it is 0, even though `servers` is empty.
    EXPECT_EQ(E::insertingEntry("{\"mcp\": {}}", {"mcp", "servers"}, "qarn", "/b", {}).createdContainers, 1u);
    EXPECT_EQ(E::insertingEntry("{\"mcp\": {\"servers\": {}}}", {"mcp", "servers"}, "qarn", "/b", {}).createdContainers,
              0u);
}

// Connect, then disconnect: the file is what it was, byte for byte.
TEST(AgentSetupConfigEditorTest, RemovingTheEntryGivesTheFileBackExactly) {
    struct Case {
        const char* name;
        std::string input;
        Args path;
    };
    // These inputs are chosen for what an undo could lose: the blanks inside an empty container, a
    // comment beside a brace, a trailing comma, the byte order mark, and the lack of a final line
    // feed.
    const Case cases[] = {
        {"other servers, two spaces",
         "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"}\n  }\n}\n",
         {"mcpServers"}},
        {"other servers after", "{\n    \"servers\": {\n        \"a\": 1,\n        \"b\": 2\n    }\n}", {"servers"}},
        {"tabs and CR LF", "{\r\n\t\"servers\": {\r\n\t\t\"a\": 1\r\n\t}\r\n}\r\n", {"servers"}},
        {"container missing", "{\n  \"theme\": 1,\n  \"other\": [1, 2]\n}\n", {"mcpServers"}},
        {"nested containers missing", "{\n  \"theme\": 1\n}\n", {"mcp", "servers"}},
        {"empty container", "{\n  \"mcpServers\": {}\n}\n", {"mcpServers"}},
        {"new file", "{\n}\n", {"mcpServers"}},
        {"compact", "{\"mcpServers\":{\"a\":1},\"z\":[]}", {"mcpServers"}},
        {"empty object", "{}", {"mcpServers"}},
        {"comments and trailing commas",
         "{\n  // mine\n  \"servers\": {\n    \"a\": 1, /* keep */\n  },\n}\n",
         {"servers"}},
        {"comment in an empty container", "{\n  \"servers\": { // none yet\n  }\n}\n", {"servers"}},
        {"only a comment holding a comma", "{\n\t// Servers go here, see the docs\n}\n", {"servers"}},
        // The user's own empty containers stay, however they are laid out.
        {"empty container over two lines, tabs", "{\n\t\"mcpServers\": {\n\t}\n}\n", {"mcpServers"}},
        {"empty container around a blank", "{\"mcpServers\": { }}", {"mcpServers"}},
        {"empty outer container", "{\n  \"mcp\": {\n  }\n}\n", {"mcp", "servers"}},
        {"empty containers, both", "{\"mcp\": {\"servers\": {\n}}}", {"mcp", "servers"}},
        {"byte order mark", "\xEF\xBB\xBF{\n  \"mcpServers\": {\n    \"x\": 1\n  }\n}\n", {"mcpServers"}},
        {"byte order mark, empty object", "\xEF\xBB\xBF{}", {"mcpServers"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto inserted = E::insertingEntry(c.input, c.path, "qarn", "/bin/qarn-mcp", editorArgs);
        // An insertion that changed nothing would let the comparison below pass without testing
        // any removal, so the case stops here.
        ASSERT_TRUE(inserted.changed);
        // The count tells the removal which emptied containers may go. From `{}` the insertion
        // reports 1, so `mcpServers` goes with the entry; from a file that already holds
        // `"mcpServers": {}` it reports 0, and the empty container stays.
        const auto removed = E::removingEntry(inserted.text, c.path, "qarn", inserted.createdContainers);
        EXPECT_TRUE(removed.changed);
        EXPECT_EQ(removed.text, c.input);
    }
}

// VS Code's files may hold comments and trailing commas: every byte outside the entry stays; a
// file that cannot be read says why.
TEST(AgentSetupConfigEditorTest, CommentsAndTrailingCommasAreReadAndKept) {
    const std::string vscode =
        "{\n  // Servers of this machine\n  \"servers\": {\n    /* the old one */\n    \"x\": {\"command\": \"y\",},\n"
        "  },\n  \"inputs\": [],\n}\n";
    const auto edit = E::insertingEntry(vscode, {"servers"}, "qarn", "/bin/qarn-mcp", editorArgs);
    ASSERT_TRUE(edit.changed);
    // The entry takes the place of the first member, not the place right after the brace: a
    // comment that stood above `x` now stands above `qarn`. Its comma is added after the entry,
    // and the trailing commas further down are untouched.
    EXPECT_EQ(edit.text, "{\n  // Servers of this machine\n  \"servers\": {\n    /* the old one */\n    " +
                             entryAt("    ", "  ") +
                             ",\n    \"x\": {\"command\": \"y\",},\n  },\n  \"inputs\": [],\n}\n");
    // Inserting again finds the entry; a comment holding a brace or a quote does not mislead.
    EXPECT_FALSE(E::insertingEntry(edit.text, {"servers"}, "qarn", "/bin/qarn-mcp", editorArgs).changed);
    // The first comment holds a closing brace and a lone quote, the second something that looks
    // like the entry's key. A search that did not skip comments would end the root object early or
    // take `qarn` as present.
    const std::string tricky = "{ /* } \" */ \"servers\": { // \"qarn\": {\n}\n}";
    const auto trickyEdit = E::insertingEntry(tricky, {"servers"}, "qarn", "/bin/qarn-mcp", editorArgs);
    // The line break comes directly after the container's brace, ahead of the `//` comment. An
    // entry written behind that comment on the same line would be part of it.
    EXPECT_TRUE(trickyEdit.text.starts_with("{ /* } \" */ \"servers\": {\n"));
    EXPECT_EQ(E::removingEntry(trickyEdit.text, {"servers"}, "qarn").text, tricky);

    struct Refusal {
        std::string input;
        std::string description;
    };
    const Refusal refusals[] = {
        {"", "Config file is not valid JSON: the file is empty"},
        {" // only a comment\n", "Config file is not valid JSON: the file is empty"},
        {"{\"a\": 1 /* open", "Config file is not valid JSON: a comment is not closed"},
        {"[1]", "Config file is not valid JSON: root is not a JSON object"},
        {"{\"a\" 1}",
         "Config file is not valid JSON: parse error at line 1, column 6: syntax error while parsing object "
         "separator - unexpected number literal; expected ':'"},
        {"{\n  \"a\": 1,,\n}",
         "Config file is not valid JSON: parse error at line 2, column 10: syntax error while parsing object key - "
         "unexpected ','; expected string literal"},
        {"{\"mcpServers\": []}", "Config key 'mcpServers' is not a JSON object."},
        // The first of two duplicate keys is edited, the parser keeps the last: the check fails.
        {"{\"mcpServers\": {}, \"mcpServers\": {}}", "Merge verification failed for 'mcpServers.qarn'."},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.input);
        try {
            E::insertingEntry(c.input, {"mcpServers"}, "qarn", "/bin/qarn-mcp", editorArgs);
            // Reached only when nothing was thrown. The `try` stands here instead of EXPECT_THROW
            // because the message is compared too.
            ADD_FAILURE() << "inserted";
        } catch (const AgentSetupConfigError& error) {
            // The whole message is compared, so a change of wording in the editor must be repeated
            // in the table above.
            EXPECT_EQ(error.what(), c.description);
        }
    }
}

TEST(AgentSetupConfigEditorTest, SameEntryIsLeftAloneAndAStaleOneIsRewrittenInPlace) {
    // The entry spans several lines while the rest of the file does not. It still counts as the
    // same entry, so a difference in layout alone must not cause a rewrite.
    const std::string current = "{\"mcpServers\": {\n" + editorEntry(8) + ", \"z\": 1}}";
    const auto same = E::insertingEntry(current, {"mcpServers"}, "qarn", "/bin/qarn-mcp", editorArgs);
    EXPECT_FALSE(same.changed);
    // An edit that changes nothing still carries the full text, not an empty one, so `text` can be
    // used without asking `changed` first.
    EXPECT_EQ(same.text, current);

    // A moved program must not leave the client on the old path.
    const std::string stale = "{\"mcpServers\": {\"qarn\": {\"command\": \"/old/qarn-mcp\", \"args\": []}, \"z\": 1}}";
    const auto edit = E::insertingEntry(stale, {"mcpServers"}, "qarn", "/bin/qarn-mcp", editorArgs);
    ASSERT_TRUE(edit.changed);
    // The former value is kept as the file wrote it, without its key. Parsed and written anew it
    // could lose its spacing, and the restoration below could not be exact.
    EXPECT_EQ(edit.replacedEntry, std::optional<std::string>("{\"command\": \"/old/qarn-mcp\", \"args\": []}"));
    // `pythonValue` answers in JSON notation, so a string comes back within its quotes and a
    // number without any.
    EXPECT_EQ(pythonValue("json", edit.text, "mcpServers.qarn.command"), "\"/bin/qarn-mcp\"");
    EXPECT_EQ(pythonValue("json", edit.text, "mcpServers.z"), "1");
    EXPECT_TRUE(edit.text.starts_with("{\"mcpServers\": {\"qarn\": {\"type\": \"stdio\", \"command\": "));
    EXPECT_TRUE(edit.text.ends_with("}, \"z\": 1}}"));

    // Takes the edited text and the saved value, and replaces only the value of `qarn`. Removing
    // the entry here would lose the one the user had before the connection.
    const auto back = E::restoringEntry(edit.text, {"mcpServers"}, "qarn", *edit.replacedEntry);
    EXPECT_TRUE(back.changed);
    EXPECT_EQ(back.text, stale);

    // The former value as the file wrote it, comments and all, behind a byte order mark too.
    const std::string commented =
        "\xEF\xBB\xBF{\n  \"mcpServers\": {\n    \"qarn\": { // mine\n      \"command\": \"/opt/qarn-mcp\", /* old */\n"
        "    },\n  },\n}\n";
    const auto rewritten = E::insertingEntry(commented, {"mcpServers"}, "qarn", "/bin/qarn-mcp", editorArgs);
    ASSERT_TRUE(rewritten.changed);
    EXPECT_TRUE(rewritten.text.starts_with("\xEF\xBB\xBF{\n  \"mcpServers\": {\n    \"qarn\": {\n"));
    // The saved value ends at its own closing brace: the comma after it belongs to the container
    // and stays in the file during the rewrite. Were it saved as well, the restoration would write
    // it twice.
    EXPECT_EQ(rewritten.replacedEntry,
              std::optional<std::string>("{ // mine\n      \"command\": \"/opt/qarn-mcp\", /* old */\n    }"));
    EXPECT_EQ(E::restoringEntry(rewritten.text, {"mcpServers"}, "qarn", *rewritten.replacedEntry).text, commented);
}

TEST(AgentSetupConfigEditorTest, EscapesQuotesBackslashesAndControlCharacters) {
    // Keep the `\x01` at the end of the literal: a C++ hex escape takes every hex digit that
    // follows it, so a letter such as `b` right after it would change the character.
    const std::string command = "/a \"b\"\\c\nd\te\x01";
    const auto edit = E::insertingEntry("{}", {"mcpServers"}, "qarn", command, {"x\ny"});
    EXPECT_NE(edit.text.find("\"/a \\\"b\\\"\\\\c\\nd\\te\\u0001\""), std::string::npos);
    EXPECT_TRUE(pythonParses("json", edit.text));
    // The parsed argument holds a real line feed again, written here as `\n` because the answer is
    // JSON: the escape is undone on reading and was not applied twice.
    EXPECT_EQ(pythonValue("json", edit.text, "mcpServers.qarn.args"), "[\"x\\ny\"]");
}

TEST(AgentSetupConfigEditorTest, RemovesTheMemberWithItsAdjacentComma) {
    struct Case {
        std::string input;
        std::string output;
        bool removed;
    };
    // Exactly one comma goes with the member: the one after it in `{"qarn": 1, "b": 2}`, the one
    // before it in `{"a": 1, "qarn": [1, {}]}`. Between `a` and a trailing comma one must remain,
    // giving `{"a": 1,}`. In the rows that change nothing, the absent entry or container, the list
    // in place of an object and the blank file are no errors, though an insertion refuses the last
    // two.
    const Case cases[] = {
        // A container left with its braces on two lines and nothing between, as an insertion makes
        // it, goes too.
        {"{\"s\": {\n  \"qarn\": {}\n}, \"t\": 1}", "{\"t\": 1}", true},
        {"{\"s\": {\n  \"qarn\": {}\n  }, \"t\": 1}", "{\"s\": {\n  }, \"t\": 1}", true},
        {"{\"s\": {\"qarn\": 1, \"b\": 2}}", "{\"s\": {\"b\": 2}}", true},
        {"{\"s\": {\"qarn\": 1,}}", "{\"s\": {}}", true},
        {"{\"s\": {\"a\": 1, \"qarn\": 2,}}", "{\"s\": {\"a\": 1,}}", true},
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
        // Inputs with a trailing comma are left out because the result may keep it, which strict
        // JSON does not allow. Rows without a removal are left out because the blank one is not
        // JSON.
        if (c.removed && c.input.find(",}") == std::string::npos) {
            EXPECT_TRUE(pythonParses("json", edit.text));
        }
    }
    // Only a blank text is let through: a malformed one throws, so a removal never reports
    // "nothing to remove" for a file it could not read.
    EXPECT_THROW(E::removingEntry("{,}", {"s"}, "qarn"), AgentSetupConfigError);
}

TEST(AgentSetupConfigEditorTest, MatchesKeysAsRawBytes) {
    const auto edit = E::removingEntry("{\"é\": {\"qarn\": 1}}", {"é"}, "qarn");
    EXPECT_TRUE(edit.changed);
    // The emptied container stays because its braces are on one line; only the form with a bare
    // line break between them is taken for one an insertion made.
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
        // Left empty in the rows that expect no change: there the result is compared with the
        // input instead.
        std::string output;
        bool changed;
    };
    // The two last rows spell the same values differently: a literal string in single quotes, a
    // comma after the last argument, blanks and quotes in the header, CR LF. The editor compares
    // values, so none of these causes a rewrite or a second table.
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
        // The order differs from the JSON calls: the dotted name comes first and the file's text
        // last. Most of these parameters take strings, so swapped ones would still compile.
        const auto edit = E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, c.input);
        EXPECT_EQ(edit.changed, c.changed);
        EXPECT_EQ(edit.text, c.changed ? c.output : c.input);
        EXPECT_TRUE(pythonParses("toml", edit.text));
    }
}

// Connect, then disconnect: the TOML file is what it was, byte for byte, whatever it ended with.
TEST(AgentSetupConfigEditorTest, RemovingAnAppendedTOMLTableGivesTheFileBackExactly) {
    struct Case {
        const char* name;
        std::string input;
        // The line feeds the append puts before the header so that a blank line parts it from what
        // came before: 2 when the last line is not ended, 1 when it is, 0 when the file is empty
        // or ends with a blank line.
        std::size_t separator;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"no final line feed", "model = \"o3\"", 2},
        {"one final line feed", "model = \"o3\"\n", 1},
        {"blank lines at the end", "\tmodel = \"o3\"\n\n\n\n", 0},
        {"only line feeds", "\n", 1},
        {"CR LF", "model = \"o3\"\r\n[mcp_servers.other]\r\ncommand = \"y\"\r\n", 1},
        {"a last table without a line feed", "# mine\n[mcp_servers.other]\nargs = []", 2},
        {"byte order mark", "\xEF\xBB\xBFmodel = \"o3\"\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto appended = E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, c.input);
        ASSERT_TRUE(appended.changed);
        EXPECT_EQ(appended.separatorLineFeeds, c.separator);
        EXPECT_TRUE(pythonParses("toml", appended.text));
        // The count is needed because different files lead to the same appended text: `a = 1` with
        // 2 added, `a = 1\n` with 1 and `a = 1\n\n` with 0 all end up as `a =
        // 1\n\n[mcp_servers.qarn]`. Without it the removal could not tell which of them to give
        // back.
        const auto removed = E::removingTOMLEntry("mcp_servers.qarn", appended.text, appended.separatorLineFeeds);
        EXPECT_TRUE(removed.changed);
        EXPECT_EQ(removed.text, c.input);
    }
}

// What the user wrote after the appended table since the connection stays when it goes: only the
// table's header, its keys and its sub-tables go, with the blank line the append put before it.
TEST(AgentSetupConfigEditorTest, RemovingATOMLTableKeepsWhatTheUserWroteAfterIt) {
    struct Case {
        const char* name;
        std::string before;  // the file the connection found
        std::string after;   // what the user wrote after the table since
        std::string result;
    };
    // Where the file had no final line feed, one of the two added ones stays if the user wrote
    // something after the table: `a = 1` and `# mine` would otherwise run together on one line. A
    // key written directly under the table belongs to it in TOML and goes with it, a comment does
    // not. Sub-tables go wherever they stand, with the blank line above them and arrays that run
    // over several lines.
    const Case cases[] = {
        {"a comment", "model = \"o3\"\n", "# mine\n", "model = \"o3\"\n# mine\n"},
        {"a comment without a line feed", "model = \"o3\"\n", "# mine", "model = \"o3\"\n# mine"},
        {"a comment, the file had no final line feed", "model = \"o3\"", "# mine\n", "model = \"o3\"\n# mine\n"},
        {"blank lines and a comment", "model = \"o3\"\n", "\n\n# mine\n", "model = \"o3\"\n\n\n# mine\n"},
        {"blank lines only", "model = \"o3\"\n", "\n\n", "model = \"o3\"\n\n\n"},
        {"another table", "model = \"o3\"\n", "\n[b]\nc = 2\n", "model = \"o3\"\n\n[b]\nc = 2\n"},
        {"another table, the file had no final line feed", "a = 1", "\n[b]\nc = 2\n", "a = 1\n\n[b]\nc = 2\n"},
        {"a comment and another table, the file had a blank line", "a = 1\n\n", "# b next\n[b]\n",
         "a = 1\n\n# b next\n[b]\n"},
        {"an empty file", "", "# mine\n", "# mine\n"},
        {"CR LF", "a = 1\r\n", "# mine\r\n", "a = 1\r\n# mine\r\n"},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "a = 1\n",
         "# mine\n",
         "\xEF\xBB\xBF"
         "a = 1\n# mine\n"},
        {"a key of the table and a sub-table go with it", "a = 1\n",
         "env = { A = \"1\" }\n# mine\n\n[mcp_servers.qarn.tools]\nx = [\n  1,\n]\n# also mine\n",
         "a = 1\n# mine\n# also mine\n"},
        {"a sub-table after another table", "a = 1\n", "[b]\nc = 2\n\n[mcp_servers.qarn.env]\nA = \"1\"\n",
         "a = 1\n[b]\nc = 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto appended = E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, c.before);
        ASSERT_TRUE(appended.changed);
        const std::string edited = appended.text + c.after;
        // The user's lines follow the table directly, so a wrong row could give a text that is not
        // TOML; the case then stops here and does not blame the removal.
        ASSERT_TRUE(pythonParses("toml", edited)) << edited;
        const auto removed = E::removingTOMLEntry("mcp_servers.qarn", edited, appended.separatorLineFeeds);
        EXPECT_TRUE(removed.changed);
        EXPECT_EQ(removed.text, c.result);
        EXPECT_TRUE(pythonParses("toml", removed.text)) << removed.text;
        // A record of an older connection, which did not keep the line feeds it added, keeps them too
        // (it takes a blank line before the table as the append's).
        if (appended.separatorLineFeeds > 0) {
            // Left out for a count of 0: in the row that starts from `a = 1\n\n` the blank line is
            // the user's, and a call without a count would take it away.
            EXPECT_EQ(E::removingTOMLEntry("mcp_servers.qarn", edited).text, c.result);
        }
    }
}

TEST(AgentSetupConfigEditorTest, RewritesAStaleTOMLTableAndRefusesFormsItDoesNotRewrite) {
    const std::string stale =
        "x = 1\n\n[mcp_servers.qarn] # old\r\ncommand = \"/old\"\r\nargs = []\r\nenv = { A = \"1\" }\r\n";
    const auto edit = E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, stale);
    ASSERT_TRUE(edit.changed);
    // Only the values of `command` and `args` change. The comment on the header, the `env` line
    // and the order of the lines stay, and the new lines end in CR LF as the table's others do,
    // though the file's first lines end in a bare line feed.
    EXPECT_EQ(edit.text,
              "x = 1\n\n[mcp_servers.qarn] # old\r\ncommand = \"/bin/qarn-mcp\"\r\n"
              "args = [\"--socket\", \"/s/agent.sock\", \"--token-file\", \"/h/.tok\"]\r\n"
              "env = { A = \"1\" }\r\n");
    EXPECT_TRUE(pythonParses("toml", edit.text));
    EXPECT_EQ(pythonValue("toml", edit.text, "mcp_servers.qarn.env.A"), "\"1\"");
    // Here the saved value comes before the text, the other way round than in `restoringEntry`.
    // The result must match down to the CR LF line ends.
    const auto back = E::restoringTOMLEntry("mcp_servers.qarn", *edit.replacedEntry, edit.text);
    EXPECT_EQ(back.text, stale);

    // Each of these defines the server in a form other than a `[mcp_servers.qarn]` table with
    // `command` and `args` on one line each. Appending a table after the inline or dotted forms
    // would define `qarn` twice, which TOML forbids, so the editor throws and leaves the choice to
    // the caller.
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
        // Shows that the input is valid TOML, so the exception below is about its form and not
        // about a syntax error.
        ASSERT_TRUE(pythonParses("toml", input));
        EXPECT_THROW(E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn-mcp", editorArgs, input),
                     AgentSetupConfigError);
    }
    // A line feed in the command is refused here, whereas the JSON side writes it as an escape.
    EXPECT_THROW(E::appendingTOMLEntry("mcp_servers.qarn", "/bin/qarn\nmcp", editorArgs, ""), AgentSetupConfigError);
}

TEST(AgentSetupConfigEditorTest, RemovesATOMLTable) {
    struct Case {
        std::string input;
        std::string output;
        bool removed;
    };
    // Blank lines are treated differently on the two sides of the table: with no count given, the
    // one before it goes and those after it stay. So `a = 1\n\n[b]` in the second row keeps its
    // blank line, but it is the one that followed the table.
    const Case cases[] = {
        {"a = 1\n\n[mcp_servers.qarn]\ncommand = \"x\"\n\n", "a = 1\n\n", true},
        {"a = 1\n\n[mcp_servers.qarn]\ncommand = \"x\"\n\n[b]\nc = 2\n", "a = 1\n\n[b]\nc = 2\n", true},
        {"a = 1\n\n[mcp_servers.qarn]\ncommand = \"x\"\n# mine\n", "a = 1\n# mine\n", true},
        {"[mcp_servers.qarn] # note\r\ncommand = \"x\"\r\n[b]\r\n", "[b]\r\n", true},
        {"[b]\nc = 2\n", "[b]\nc = 2\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // No count is passed, as for a connection whose record does not hold one.
        const auto edit = E::removingTOMLEntry("mcp_servers.qarn", c.input);
        EXPECT_EQ(edit.changed, c.removed);
        EXPECT_EQ(edit.text, c.output);
        EXPECT_TRUE(pythonParses("toml", edit.text));
    }
}

}  // namespace
}  // namespace qarn
