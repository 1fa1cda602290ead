/*
 * Pins down the value types of the AI transport: how messages and tool calls turn into JSON and
 * back, when tool arguments count as finished, which endpoints count as local, and how tokens,
 * image URLs and error texts are formed. The cases are pure function calls that share no state, so
 * they can run in any order. Literal JSON is compared as parsed values, which makes key order and
 * spacing irrelevant.
 */
#include "ai/transport/AIServiceMessage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

using namespace AIService;

TEST(AIServiceMessageTest, JsonFormOfMessages) {
    Message plain{"assistant",
                  std::nullopt,
                  std::vector<AIToolCall>{},
                  "",
                  std::nullopt,
                  std::nullopt,
                  std::vector<AIImageAttachment>{{"i", "n", "image/png", "AAAA"}},
                  std::vector<AIFileReference>{{"/p", "f", "text/plain", 3}}};
    // Absent content is written as null and an empty call list as [], while the empty reasoning
    // text is left out just like the absent name and call id.
    const Json json = toJson(plain);
    EXPECT_EQ(json, Json::parse(R"({"role":"assistant","content":null,"tool_calls":[]})"));

    Message withCall{"assistant",  "hi",        std::vector<AIToolCall>{{"c1", "addTrack", "{\"a\":1}"}},
                     "think",      "nm",        "t1",
                     std::nullopt, std::nullopt};
    const Json full = toJson(withCall);
    EXPECT_EQ(full, Json::parse(R"({"role":"assistant","content":"hi","reasoning_content":"think","name":"nm",
        "tool_call_id":"t1","tool_calls":[{"id":"c1","type":"function","function":{"name":"addTrack","arguments":"{\"a\":1}"}}]})"));
    EXPECT_EQ(AIService::messageFromJson(full), withCall);

    // Images and files are never written; read back they are absent.
    EXPECT_EQ(AIService::messageFromJson(json).images, std::nullopt);
    EXPECT_EQ(AIService::messageFromJson(json).files, std::nullopt);
    // A missing role reads as an empty string; broken tool calls, by contrast, throw.
    EXPECT_EQ(AIService::messageFromJson(Json::parse(R"({"content":"x"})")).role, "");
    EXPECT_THROW(AIService::messageFromJson(Json::parse(
                     R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"n","arguments":""}}]})")),
                 JsonError);
    // On its own a tool call is flat; inside a message it is wrapped in "function" with a "type"
    // beside it.
    EXPECT_EQ(toJson(AIToolCall{"a", "b", "c"}), Json::parse(R"({"id":"a","name":"b","arguments":"c"})"));
    EXPECT_THROW(AIService::toolCallFromJson(Json::parse(R"({"id":"a","name":"b"})")), JsonError);
}

TEST(AIServiceMessageTest, ArgumentCompleteness) {
    // No text at all counts as complete. Otherwise the text must parse and be an object, so [1]
    // and null fail although they are valid JSON.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true}, {"{}", true}, {"{\"a\":[1,2]}", true}, {"[1]", false}, {"{\"a\":", false}, {"null", false}};
    for (const auto& [arguments, complete] : cases)
        EXPECT_EQ((AIToolCall{"i", "n", arguments}.hasCompleteArguments()), complete) << arguments;
}

TEST(AIServiceMessageTest, LocalEndpoints) {
    // The host is compared whole and without regard to case, and scheme and port do not matter. A
    // name that merely begins or ends with localhost is not local, nor is 127.0.0.2.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost:8080/v1/chat/completions", true},
        {"http://127.0.0.1:11434/v1/chat/completions", true},
        {"https://LocalHost/v1", true},
        {"http://[::1]:8080/v1", true},
        {"http://0.0.0.0:1/x", true},
        {"", false},
        {"https://api.example.com/v1/chat/completions", false},
        {"http://127.0.0.2:8080/v1", false},
        {"http://mylocalhost.com/v1", false},
        {"HTTP://localhost.evil.com/x", false},
    };
    for (const auto& [endpoint, local] : cases) EXPECT_EQ(isLocalEndpoint(endpoint), local) << endpoint;
}

TEST(AIServiceMessageTest, EstimatedTokensAndDataUrl) {
    // N + floor(3A/10) per text: "你好" is 2, ten ASCII letters are 3.
    Message m{"assistant",  "你好",       std::vector<AIToolCall>{{"abcdefghij", "abcdefghij", "abcdefghij"}},
              "abcdefghij", std::nullopt, std::nullopt,
              std::nullopt, std::nullopt};
    // Content gives 2, the call's id, name and arguments give floor(30/10) = 3 each, and the
    // reasoning text 3 more: 14 in total.
    EXPECT_EQ(m.estimatedTokens(), 2 + 3 * 3 + 3);
    EXPECT_EQ((AIImageAttachment{"i", "n", "image/png", "QUJD"}.dataUrl()), "data:image/png;base64,QUJD");
    EXPECT_EQ((AIImageAttachment{"i", "n", "image/png", std::nullopt}.dataUrl()), std::nullopt);
    EXPECT_EQ(AIError(AIError::Kind::apiError, "boom").errorDescription(), "API 错误: boom");
    EXPECT_STREQ(AIError(AIError::Kind::noAPIKey).what(),
                 "请先用 qarn-host --ai-provider 保存 API Key，或用 qarn-host --chat --ai-key-file FILE 提供");
}

}  // namespace
}  // namespace qarn
