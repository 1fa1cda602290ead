/*
 * Recovers tool calls that a model wrote as tagged text inside its answer. Each readable block
 * becomes a call with a numbered id and JSON arguments, and the text around the blocks is handed
 * back. The tests go from input that yields nothing, through the forms a parameter value can take,
 * to several blocks in one text.
 */
#include "ai/engine/EmbeddedToolCallParser.h"

#include <gtest/gtest.h>

namespace qarn {
namespace embedded_call_test {

using EmbeddedToolCallParser::recover;

TEST(EmbeddedToolCallParser, NothingWithoutAFunctionTagOrWithoutABlock) {
    EXPECT_FALSE(recover("plain answer", "textcall"));
    EXPECT_FALSE(recover("<tool_call>no function here</tool_call>", "textcall"));
    EXPECT_FALSE(recover("<function=addTrack></function>", "textcall"));  // no "<tool_call>"
    EXPECT_FALSE(recover("<tool_call><function=   >x</tool_call>", "textcall"));
    // This check looks for the function tag alone, so it can be true for text from which recover
    // gets nothing, such as a tag outside a tool_call block.
    EXPECT_TRUE(EmbeddedToolCallParser::containsEmbeddedCall("a <function=b>"));
    EXPECT_FALSE(EmbeddedToolCallParser::containsEmbeddedCall("a <function b>"));
}

// The keys come out sorted, whatever order they were written in, and the spaces around count are
// trimmed. Values that parse as JSON keep their type, and hello world, which does not, becomes a
// string.
TEST(EmbeddedToolCallParser, ArgumentsAreSortedJsonOfTheParameterValues) {
    const std::string text =
        "<tool_call>\n<function=setTrack>\n"
        "<parameter=label>hello world</parameter>\n"
        "<parameter=enabled>true</parameter>\n"
        "<parameter=ids>[1,2]</parameter>\n"
        "<parameter= count >3</parameter>\n"
        "</function>\n</tool_call>";
    const auto recovery = recover(text, "textcall");
    ASSERT_TRUE(recovery);
    ASSERT_EQ(recovery->calls.size(), 1u);
    EXPECT_EQ(recovery->calls[0],
              (AIEngineToolCall{"textcall-1", "setTrack",
                                R"({"count":3,"enabled":true,"ids":[1,2],"label":"hello world"})"}));
    EXPECT_EQ(recovery->remainingContent, "");
}

TEST(EmbeddedToolCallParser, ValueForms) {
    struct Case {
        std::string parameters;
        std::string arguments;
    };
    // A repeated parameter keeps its last value, a quoted value loses its quotes, and a slash is
    // written escaped.
    const std::vector<Case> cases = {
        {"", "{}"},
        {"<parameter=a></parameter>", R"({"a":""})"},
        {"<parameter=a>\"quoted\"</parameter>", R"({"a":"quoted"})"},
        {"<parameter=a>1</parameter><parameter=a>2</parameter>", R"({"a":2})"},
        {"<parameter=a>null</parameter>", R"({"a":null})"},
        {"<parameter=a>{\"k\": [true]}</parameter>", R"({"a":{"k":[true]}})"},
        {"<parameter=path>a/b</parameter>", R"({"path":"a\/b"})"},
        {"<parameter=a>{not json</parameter>", R"({"a":"{not json"})"},
    };
    for (const auto& c : cases) {
        // The function tag is not closed here, and the call is still recovered.
        const auto recovery = recover("<tool_call><function=f>" + c.parameters + "</tool_call>", "p");
        ASSERT_TRUE(recovery) << c.parameters;
        EXPECT_EQ(recovery->calls.at(0).arguments, c.arguments) << c.parameters;
    }
}

// The block with a blank name uses up no number, so "one" gets textcall-1, yet its text is removed
// like that of the other complete blocks. The two spaces after "Before" are those that stood on
// either side of it. The last block has no end tag but still yields a call.
TEST(EmbeddedToolCallParser, NumbersSkipUnreadableBlocksAndKeepTheTextAround) {
    const std::string text =
        "Before <tool_call><function= >x</tool_call> middle "
        "<tool_call><function=one></tool_call>\n"
        "<tool_call><function=two><parameter=n>1</parameter></tool_call> after\n"
        "<tool_call><function=three>";
    const auto recovery = recover(text, "textcall");
    ASSERT_TRUE(recovery);
    ASSERT_EQ(recovery->calls.size(), 3u);
    EXPECT_EQ(recovery->calls[0].id, "textcall-1");
    EXPECT_EQ(recovery->calls[0].name, "one");
    EXPECT_EQ(recovery->calls[1].id, "textcall-2");
    EXPECT_EQ(recovery->calls[2].id, "textcall-3");
    EXPECT_EQ(recovery->calls[2].name, "three");
    // The unterminated last block stays in the text; complete ones go.
    EXPECT_EQ(recovery->remainingContent, "Before  middle \n after\n<tool_call><function=three>");
}

}  // namespace embedded_call_test
}  // namespace qarn
