#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ai/tools/AIEditParser.h"
#include "support/LogCapture.h"

namespace qarn {
namespace {

TEST(AIEditParser, ParseChordNameSplitsRootAndQuality) {
    struct Case {
        const char* name;
        const char* root;
        const char* type;
    };
    const Case cases[] = {
        // clang-format off
        {"C", "C", "maj"},          {"Am", "A", "min"},         {"Amin", "A", "min"},
        {"F#m7", "F#", "m7"},       {"Bbmin7", "Bb", "m7"},     {"Ebmaj7", "Eb", "maj7"},
        {"G9", "G", "9"},           {"Dmaj9", "D", "maj9"},     {"Cmin9", "C", "m9"},
        {"Bdim", "B", "dim"},       {"Bdim7", "B", "dim7"},     {"Caug", "C", "aug"},
        {"Bm7b5", "B", "m7b5"},     {"Dsus4", "D", "sus4"},     {"Dsus2", "D", "sus2"},
        {"A6", "A", "6"},           {"Am6", "A", "m6"},         {"Amin6", "A", "m6"},
        {"Bb7", "Bb", "7"},         {"CMAJ7", "C", "maj7"},     {"AM7", "A", "m7"},
        {" \tDm\t ", "D", "min"},   {"Cadd9", "C", "maj"},      {"C/E", "C", "maj"},
        {"am", "C", "maj"},         {"H7", "C", "maj"},         {"", "C", "maj"},
        {"E#", "E#", "maj"},        {"C m", "C", "maj"},        {"Bbmaj7", "Bb", "maj7"},
        {"Ebmin9", "Eb", "m9"},     {"Abm7b5", "Ab", "m7b5"},   {"Gsus4", "G", "sus4"},
        {"CM7", "C", "m7"},         {"  F#m7  ", "F#", "m7"},
        // clang-format on
        // Spaces of other widths are trimmed too (an ideographic space, a no-break space)...
        {"\xE3\x80\x80"
         "Am7\xC2\xA0",
         "A", "m7"},
        // ...but not line breaks: one in front keeps the name from matching.
        {"\nAm", "C", "maj"},
        {"Am7\n", "A", "m7"},
        // "$" also matches before a final line break.
        {"Am\n", "A", "min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = AIEditParser::parseChordName(c.name);
        EXPECT_EQ(parsed.root, c.root);
        EXPECT_EQ(parsed.type, c.type);
    }
}

using Edits = std::vector<Json>;

Edits editsOf(const AIEditParser::ParseResult& result) { return result.edits.value_or(Edits{}); }

TEST(AIEditParser, TextWithoutMarkup) {
    const std::string text = "  ```json\nhello```  \n";
    auto result = AIEditParser::parseCommands(text);
    EXPECT_FALSE(result.edits);
    EXPECT_EQ(result.displayContent, "hello");
    EXPECT_EQ(AIEditParser::stripInstructionTags(text), "```json\nhello```");
}

TEST(AIEditParser, EditBlocks) {
    testing::LogCapture log;
    auto one = AIEditParser::parseCommands(
        "Sure.\n<!--EDIT-->\n```json\n[{\"action\": \"setTempo\", \"tempo\": 90}]\n```\n<!--ENDEDIT-->\nDone ```");
    EXPECT_EQ(editsOf(one), Edits{Json::parse(R"({"action": "setTempo", "tempo": 90})")});
    EXPECT_EQ(one.displayContent, "Sure.\n\nDone");
    EXPECT_TRUE(log.contains("[AI] 解析到 1 条编辑指令"));

    // An empty array is an empty list here, and no edits for the whole reply.
    auto empty = AIEditParser::parseEditBlock("a<!--EDIT-->[]<!--ENDEDIT-->b");
    ASSERT_TRUE(empty.edits);
    EXPECT_TRUE(empty.edits->empty());
    EXPECT_EQ(empty.displayContent, "ab");
    EXPECT_TRUE(log.contains("[AI] 解析到 0 条编辑指令"));
    EXPECT_FALSE(AIEditParser::parseCommands("a<!--EDIT-->[]<!--ENDEDIT-->b").edits);

    // JSON that fails is logged and its block still goes.
    log.clear();
    auto bad = AIEditParser::parseEditBlock("x <!--EDIT-->[1, 2]<!--ENDEDIT--> y");
    EXPECT_FALSE(bad.edits);
    EXPECT_EQ(bad.displayContent, "x  y");
    EXPECT_EQ(log.messages(LogLevel::warn), std::vector<std::string>{"[AI] EDIT 块 JSON 解析失败: [1, 2]"});

    // Only the first block counts; a second one stays in the text.
    auto two = AIEditParser::parseCommands(
        "<!--EDIT-->[{\"action\":\"undo\"}]<!--ENDEDIT-->mid<!--EDIT-->[{\"action\":\"redo\"}]<!--ENDEDIT-->");
    EXPECT_EQ(editsOf(two), Edits{Json::parse(R"({"action": "undo"})")});
    EXPECT_EQ(two.displayContent, "mid<!--EDIT-->[{\"action\":\"redo\"}]<!--ENDEDIT-->");

    // No end marker: no edit block, the other forms are still read, the marker stays.
    const std::string open = "a <invoke name=\"undo\"></invoke> <!--EDIT--> [] <tool_call><function=redo></tool_call>";
    auto unclosed = AIEditParser::parseCommands(open);
    EXPECT_EQ(editsOf(unclosed), (Edits{Json::parse(R"({"action": "undo"})"), Json::parse(R"({"action": "redo"})")}));
    EXPECT_EQ(unclosed.displayContent, "a  <!--EDIT--> []");
    EXPECT_EQ(AIEditParser::stripInstructionTags(open), "a <invoke name=\"undo\"></invoke> ");
    // Tags in another case are not markup.
    EXPECT_FALSE(AIEditParser::parseCommands("<!--edit-->[{\"action\":\"undo\"}]<!--endedit-->").edits);
    EXPECT_FALSE(AIEditParser::parseCommands("<INVOKE name=\"undo\"></INVOKE>").edits);
}

TEST(AIEditParser, InvokeBlocksTypeValuesByTheCatalogue) {
    auto result = AIEditParser::parseCommands(
        "Turning it down.\n<invoke name=\"setVolume\">\n<parameter name=\"track\">Bass</parameter>\n"
        "<parameter name=\"volume\">  -6  </parameter>\n</invoke>\nOK");
    ASSERT_TRUE(result.edits);
    ASSERT_EQ(result.edits->size(), 1u);
    const Json& edit = result.edits->front();
    EXPECT_EQ(edit["action"], "setVolume");
    EXPECT_EQ(edit["track"], "Bass");
    ASSERT_TRUE(edit["volume"].is_number());
    EXPECT_EQ(edit["volume"].get<double>(), -6.0);
    EXPECT_EQ(result.displayContent, "Turning it down.\n\nOK");

    struct ValueCase {
        const char* tool;
        const char* param;
        const char* raw;
        const char* expected;  // JSON
    };
    const ValueCase cases[] = {
        {"setTempo", "tempo", "120", "120.0"},
        {"setTempo", "tempo", "1e3", "1000.0"},
        {"setTempo", "tempo", "fast", "\"fast\""},
        // Only finite decimals are numbers: the JSON writer could not write the others back.
        {"setTempo", "tempo", "nan", "\"nan\""},
        {"setTempo", "tempo", "inf", "\"inf\""},
        {"setTempo", "tempo", "0x10", "\"0x10\""},
        {"setTempo", "tempo", "1e999", "\"1e999\""},
        {"setTempo", "tempo", "[1]", "[1]"},
        {"setBlockTranspose", "semitones", "+3", "3.0"},
        {"muteTrack", "muted", "true", "true"},
        {"muteTrack", "muted", "True", "\"True\""},
        {"muteTrack", "muted", "1", "\"1\""},
        {"getInfo", "info", "[\"tempo\", \"key\"]", "[\"tempo\", \"key\"]"},
        {"getInfo", "info", "[broken", "\"[broken\""},
        // Text parameters keep their text: "true" and "1e3" stay texts, quotes stay.
        {"setKey", "key", "true", "\"true\""},
        {"setKey", "key", "1e3", "\"1e3\""},
        {"setKey", "key", "\"C\"", "\"\\\"C\\\"\""},
        {"setKey", "key", "null", "\"null\""},
        {"setKey", "key", "{\"a\": 1}", "{\"a\": 1}"},
        {"noSuchTool", "x", " 42 ", "\"42\""},
        {"setKey", "key", " \n ", "\"\""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.raw);
        auto parsed = AIEditParser::parseInvokeBlocks(std::string("<invoke name=\"") + c.tool +
                                                      "\"><parameter name=\"" + c.param + "\">" + c.raw +
                                                      "</parameter></invoke>");
        ASSERT_TRUE(parsed.edits);
        EXPECT_EQ(parsed.edits->front()[c.param], Json::parse(c.expected));
        EXPECT_EQ(parsed.edits->front()[c.param].is_number_float(), Json::parse(c.expected).is_number_float());
    }
}

TEST(AIEditParser, InvokeBlockEdges) {
    // A parameter named "action" replaces the tool name; a repeated one keeps its later value.
    auto renamed = AIEditParser::parseInvokeBlocks(
        "<invoke name='a'><parameter name='action'>b</parameter><parameter name='x'>1</parameter>"
        "<parameter name=\"x\">2</parameter></invoke>");
    EXPECT_EQ(editsOf(renamed), Edits{Json::parse(R"({"action": "b", "x": "2"})")});
    // Another attribute before the name: no record, the block goes all the same.
    auto other = AIEditParser::parseInvokeBlocks("a<invoke id=\"1\" name=\"undo\"></invoke>b");
    EXPECT_FALSE(other.edits);
    EXPECT_EQ(other.displayContent, "ab");
    // A value ends at the first closing parameter tag.
    auto cut = AIEditParser::parseInvokeBlocks(
        "<invoke name=\"setKey\"><parameter name=\"key\">C</parameter>x</parameter></invoke>");
    EXPECT_EQ(editsOf(cut), Edits{Json::parse(R"({"action": "setKey", "key": "C"})")});
    // Text outside the blocks stays, an unclosed block cuts the text.
    auto outside = AIEditParser::parseInvokeBlocks(
        "<calls><invoke name=\"undo\"></invoke></calls> <parameter name=\"x\">1</parameter> <invoke name=\"redo\">");
    EXPECT_EQ(editsOf(outside), Edits{Json::parse(R"({"action": "undo"})")});
    EXPECT_EQ(outside.displayContent, "<calls></calls> <parameter name=\"x\">1</parameter>");
    // Removing a block can join an opening tag across the cut; it is then read as one.
    auto joined = AIEditParser::parseInvokeBlocks("<inv<invoke name=\"undo\"></invoke>oke name=\"redo\"></invoke>");
    EXPECT_EQ(editsOf(joined), (Edits{Json::parse(R"({"action": "undo"})"), Json::parse(R"({"action": "redo"})")}));
    EXPECT_EQ(joined.displayContent, "");
}

TEST(AIEditParser, ToolCallBlocks) {
    auto result = AIEditParser::parseCommands(
        "<tool_call>\n<function=muteTrack>\n<parameter=track>\nDrums\n</parameter>\n<parameter=muted>\ntrue\n"
        "</parameter>\n</function>\n</tool_call>");
    EXPECT_EQ(editsOf(result), Edits{Json::parse(R"({"action": "muteTrack", "track": "Drums", "muted": true})")});
    EXPECT_EQ(result.displayContent, "");

    auto named = AIEditParser::parseToolCallBlocks(
        "<tool_call><function name=\"setTempo\"><parameter name=\"tempo\">96</parameter></tool_call>");
    EXPECT_EQ(editsOf(named), Edits{Json::parse(R"({"action": "setTempo", "tempo": 96.0})")});

    // A quoted short-form name keeps its quotes: no such tool, values typed as undeclared.
    auto quoted = AIEditParser::parseToolCallBlocks(
        "<tool_call><function=\"setTempo\"><parameter=tempo>96</parameter></tool_call>");
    EXPECT_EQ(editsOf(quoted), Edits{Json::parse(R"({"action": "\"setTempo\"", "tempo": "96"})")});

    auto jsonOnly = AIEditParser::parseToolCallBlocks("x<tool_call>{\"name\": \"undo\"}</tool_call>y");
    EXPECT_FALSE(jsonOnly.edits);
    EXPECT_EQ(jsonOnly.displayContent, "xy");

    // An invoke block inside a tool-call block is read by the invoke step, once.
    auto nested = AIEditParser::parseCommands("<tool_call><invoke name=\"undo\"></invoke></tool_call>");
    EXPECT_EQ(editsOf(nested), Edits{Json::parse(R"({"action": "undo"})")});
    EXPECT_EQ(nested.displayContent, "");
}

TEST(AIEditParser, AllFormsInOrder) {
    auto result = AIEditParser::parseCommands(
        "<tool_call><function=redo></tool_call> <invoke name=\"setKey\"><parameter name=\"key\">D</parameter></invoke>"
        " <!--EDIT-->[{\"action\":\"undo\"}, {\"action\":\"reset\"}]<!--ENDEDIT--> done");
    EXPECT_EQ(editsOf(result),
              (Edits{Json::parse(R"({"action": "undo"})"), Json::parse(R"({"action": "reset"})"),
                     Json::parse(R"({"action": "setKey", "key": "D"})"), Json::parse(R"({"action": "redo"})")}));
    EXPECT_EQ(result.displayContent, "done");
}

TEST(AIEditParser, EstimateTokens) {
    struct Case {
        const char* text;
        uint64_t tokens;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"abcd", 1},
        {"hello world", 3},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", 2},           // two Chinese characters
        {"\xE4\xBD\xA0\xE5\xA5\xBD hello", 3},     // plus a space and five letters
        {"\xF0\x9F\x8E\xB5", 1},                   // one emoji of one scalar
        {"e\xCC\x81", 1},                          // a letter and a combining accent
        {"\xFF\xFE", 2},                           // ill-formed bytes count as U+FFFD each
        {"abcdefghijklmnop", 4},                   // whole eight-byte runs of ASCII
        {"abcdefgh\xE4\xBD\xA0ijklmnopq\xFF", 7},  // runs broken by a character and a bad byte
        {"\xE4\xBD", 1},                           // a cut-off character is one U+FFFD
        {"\xE0\x80\x80\xED\xA0\x80", 6},           // overlong and surrogate forms, one per byte
        {"\xC3\xA9\xEF\xBF\xBD\xE0\xA4\x85", 3},   // two-, three-byte and the decoder's edge scalars
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AIEditParser::estimateTokens(c.text), c.tokens);
    }
}

}  // namespace
}  // namespace qarn
