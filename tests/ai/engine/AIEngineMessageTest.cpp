/*
 * Checks how a chat message is turned into JSON and back, when a tool call's argument text counts
 * as complete, and how the tool soft limit is read from an environment map. The message cases send
 * a value through toJson, read it back with messageFromJson and compare it with the start, so they
 * pin both what survives the trip and what is lost on it. Equality here tells an absent optional
 * from one holding an empty value, and several expectations rest on that. The tests share no state
 * and need no order.
 */
#include "ai/engine/AIEngineMessage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/engine/AIEngineBackend.h"
#include "ai/engine/AIEngineSessionConfig.h"

namespace qarn {
namespace {

TEST(AIEngineMessageTest, PresenceDecidesForContentAndToolCallIdEmptinessForTheLists) {
    AIEngineMessage m = AIEngineMessage::assistant("", std::vector<AIEngineToolCall>{}, "");
    m.toolCallID = "";
    Json j = toJson(m);
    EXPECT_EQ(j, Json::parse(R"({"role":"assistant","content":"","tool_call_id":""})"));
    AIEngineMessage back = messageFromJson(j);
    EXPECT_EQ(back.content, "");
    EXPECT_EQ(back.toolCallID, "");
    EXPECT_FALSE(back.toolCalls);  // an empty list comes back absent
    EXPECT_FALSE(back.reasoningContent);
    // The trip is lossy for empty values: an optional that holds an empty list or text is not
    // equal to an absent one, so the decoded copy differs from its source.
    EXPECT_NE(back, m);
}

TEST(AIEngineMessageTest, CallsAndReasoningRoundTrip) {
    auto m = AIEngineMessage::assistant(std::nullopt, std::vector<AIEngineToolCall>{{"c1", "undo", "{\"a\": 1}"}},
                                        "why");
    Json j = toJson(m);
    EXPECT_EQ(j["tool_calls"][0]["arguments"], "{\"a\": 1}");  // a string, not a nested object
    EXPECT_FALSE(j.contains("content"));
    EXPECT_EQ(messageFromJson(j), m);
}

TEST(AIEngineMessageTest, PicturesAndFilesNeverReachTheJson) {
    AIEngineMessage m = AIEngineMessage::user("look");
    m.images = std::vector<AIEngineImageAttachment>{{"i1", "a.png", "image/png", "AAAA"},
                                                    {"i2", "b.png", "image/png", "BBBB"}};
    m.files = std::vector<AIEngineFileReference>{{"/x/y.mid", "y.mid", "audio/midi", 12}};
    Json j = toJson(m);
    EXPECT_FALSE(j.contains("images"));
    // Searching the whole dump finds the picture data under whatever key it might be written,
    // which the key check alone would miss.
    EXPECT_EQ(j.dump().find("AAAA"), std::string::npos);
    AIEngineMessage back = messageFromJson(j);
    EXPECT_FALSE(back.images);
    EXPECT_FALSE(back.files);
    EXPECT_NE(back, m);
    // Images in JSON from elsewhere are read, with their data when present.
    Json other = Json::parse(R"({"role":"user","images":[{"id":"i","name":"n","mimeType":"image/png"}],"files":[1]})");
    back = messageFromJson(other);
    ASSERT_TRUE(back.images);
    EXPECT_FALSE((*back.images)[0].dataBase64);
    // The entry 1 is not even an object, yet decoding neither throws nor fills files. A malformed
    // images entry, by contrast, is an error.
    EXPECT_FALSE(back.files);
    EXPECT_FALSE(toJson(AIEngineImageAttachment{"i", "n", "m", "data"}).contains("dataBase64"));
    EXPECT_EQ(toJson(AIEngineFileReference{"/p", "n", "m", 3})["bytes"], 3);
}

TEST(AIEngineMessageTest, DecodingFailsOnMissingOrMistypedKeysAndReadsNullAsAbsent) {
    // In turn: role missing, role a number, a call without arguments, tool_calls an object instead
    // of an array, content a number, an image without mimeType. Each must surface as JsonError, so
    // a caller can handle them alike.
    for (const char* text :
         {R"({"content":"x"})", R"({"role":3})", R"({"role":"assistant","tool_calls":[{"id":"a","name":"b"}]})",
          R"({"role":"assistant","tool_calls":{}})", R"({"role":"user","content":5})",
          R"({"role":"user","images":[{"id":"i","name":"n"}]})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(messageFromJson(Json::parse(text)), JsonError);
    }
    AIEngineMessage m = messageFromJson(Json::parse(R"({"role":"tool","content":null,"tool_calls":null,"extra":1})"));
    EXPECT_FALSE(m.content);
    EXPECT_FALSE(m.toolCalls);
    EXPECT_THROW(fileReferenceFromJson(Json::parse(R"({"path":"p","name":"n","mimeType":"m"})")), JsonError);
}

TEST(AIEngineMessageTest, ConstructorsKeepEmptyTexts) {
    EXPECT_EQ(AIEngineMessage::tool("c", "").content, "");
    EXPECT_EQ(AIEngineMessage::system("").content, "");
    EXPECT_EQ(AIEngineMessage::user("u").role, "user");
}

TEST(AIEngineMessageTest, CompleteArguments) {
    struct Case {
        const char* arguments;
        bool complete;
    };
    // Blank text counts as complete; other text must parse as a JSON object, so valid JSON such as
    // [1,2], null or 3 is refused. The last case holds the byte 0xFF, which no UTF-8 text can
    // contain, so it fails although its quotes and braces balance.
    for (const Case& c :
         {Case{"", true}, Case{" \n\t", true}, Case{"{}", true}, Case{R"({"a":[1,{"b":2}]})", true},
          Case{"  {\"a\":1}  ", true}, Case{R"({"a":)", false}, Case{"[1,2]", false}, Case{"null", false},
          Case{"\"text\"", false}, Case{"3", false}, Case{"{\"a\":\"\xff\"}", false}}) {
        EXPECT_EQ((AIEngineToolCall{"id", "n", c.arguments}.hasCompleteArguments()), c.complete) << c.arguments;
    }
}

TEST(AIEngineMessageTest, ReasoningEffortsReadOnlyTheirRawValues) {
    EXPECT_EQ(reasoningEffortFromString("high"), AIEngineReasoningEffort::high);
    EXPECT_FALSE(reasoningEffortFromString("High"));
    EXPECT_STREQ(displayName(AIEngineReasoningEffort::max), "Max");
    EXPECT_STREQ(toString(AIEngineReasoningEffort::medium), "medium");
}

TEST(AIEngineSessionConfigTest, SoftLimitFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        int64_t expected;
    };
    // Zero, negatives, blanks around the digits, trailing letters, a number too large for int64_t
    // and doubled signs all give the default of 25. A single leading plus is accepted, so "+7"
    // gives 7.
    for (const Case& c : {Case{std::nullopt, 25}, Case{"", 25}, Case{"0", 25}, Case{"-4", 25}, Case{" 7", 25},
                          Case{"7 ", 25}, Case{"7a", 25}, Case{"99999999999999999999", 25}, Case{"+", 25},
                          Case{"++7", 25}, Case{"+-7", 25}, Case{"1", 1}, Case{"+7", 7}, Case{"40", 40}}) {
        std::map<std::string, std::string> env;
        if (c.value) env["QARN_AI_TOOL_SOFT_LIMIT"] = *c.value;
        EXPECT_EQ(AIEngineSessionConfig::toolSoftReminderLimitFromEnv(env), c.expected) << c.value.value_or("(unset)");
    }
}

TEST(AIEngineSessionConfigTest, RecordEquality) {
    EXPECT_NE((AIEngineToolEvent{"n", "a", "r", std::nullopt, 1.0}), (AIEngineToolEvent{"n", "a", "r", 0, 1.0}));
    EXPECT_NE((AIEngineRoundResult{"c", {}, std::nullopt}), (AIEngineRoundResult{"c", {}, ""}));
    // The third field compares without regard to order, so {"b", "a"} equals {"a", "b"}.
    EXPECT_EQ((AIEngineProfile{"p", "P", {"b", "a"}, "s"}), (AIEngineProfile{"p", "P", {"a", "b"}, "s"}));
}

}  // namespace
}  // namespace qarn
