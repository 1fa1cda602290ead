/*
 * Checks the JSON body built for a chat request, from the message list up to the top-level keys.
 * Messages are first tested alone: old images replaced by a placeholder, images turned into
 * content parts, reasoning text kept or stripped. The later tests call makeRequestBody and look at
 * how model capability, reasoning mode, effort override, tool list and the relay flag together
 * decide which keys appear and with what values.
 */
#include "ai/transport/AIRequestBody.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

using namespace AIService;
using Param = AIEngineModelCapability::ReasoningParam;

Message bodyText(const std::string& role, const std::string& text) {
    return Message{role, text, {}, {}, {}, {}, {}, {}};
}
// Image ids count up from prefix0, so a test can tell which ones survived. With withData false the
// attachments are present but carry no data.
Message bodyImages(const std::string& text, int count, const std::string& prefix, bool withData = true) {
    Message m = bodyText("user", text);
    std::vector<AIImageAttachment> images;
    for (int i = 0; i < count; ++i)
        images.push_back({prefix + std::to_string(i), prefix + std::to_string(i) + ".png", "image/png",
                          withData ? std::optional<std::string>("QUJD") : std::nullopt});
    m.images = images;
    return m;
}

// The expected key lists are alphabetical, so the comparison relies on the object iterating in
// sorted key order.
std::vector<std::string> keysOf(const Json& body) {
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(AIRequestBodyTest, ImageAgingKeepsTheNewestFour) {
    // Seven images against a limit of four: the newest message takes three, the middle one keeps
    // its last image, a2, and the oldest keeps none.
    const auto aged = applyingImageAging({bodyImages("", 1, "c"), bodyImages("old", 3, "a"), bodyImages("new", 3, "b")},
                                         4);
    ASSERT_EQ(aged[2].images->size(), 3u);
    ASSERT_EQ(aged[1].images->size(), 1u);
    EXPECT_EQ((*aged[1].images)[0].id, "a2");
    // The placeholder goes on a line of its own after existing text, and stands alone when the
    // text was empty.
    EXPECT_EQ(aged[1].content, "old\n[图片已省略]");
    // A message that loses its last image ends with no image list at all, not with an empty one.
    EXPECT_FALSE(aged[0].images);
    EXPECT_EQ(aged[0].content, "[图片已省略]");

    // A limit of zero removes every image; messages that had none get no placeholder.
    const auto none = applyingImageAging({bodyImages("x", 2, "a"), bodyText("user", "plain")}, 0);
    EXPECT_FALSE(none[0].images);
    EXPECT_EQ(none[0].content, "x\n[图片已省略]");
    EXPECT_EQ(none[1].content, "plain");
    // A negative limit switches aging off, so even nine images stay.
    const std::vector<Message> original = {bodyImages("x", 9, "a")};
    EXPECT_EQ(applyingImageAging(original, -1), original);
}

TEST(AIRequestBodyTest, ImagesBecomePartsOnlyForVisionModels) {
    AIEngineModelCapability vision;
    vision.supportsVision = true;
    // The text part comes first, then the image as a data URL made from its MIME type and base64
    // data.
    const auto withVision = requestMessagesJSON({bodyImages("look", 1, "a")}, vision);
    EXPECT_EQ(withVision[0]["content"], Json::parse(R"([{"type":"text","text":"look"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}])"));
    // Without a capability argument the model counts as blind: the content stays a plain string
    // and no image list leaks into the JSON.
    const auto blind = requestMessagesJSON({bodyImages("look", 1, "a")});
    EXPECT_EQ(blind[0]["content"], "look");
    EXPECT_FALSE(blind[0].contains("images"));
    // Images without data are dropped; none left: plain text.
    Message mixed = bodyImages("", 2, "a");
    (*mixed.images)[0].dataBase64.reset();
    // The text is empty and one of the two images lost its data, so a single part is left.
    const auto parts = imageContentParts(mixed, vision);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->size(), 1u);
    EXPECT_EQ(requestMessagesJSON({bodyImages("t", 2, "a", false)}, vision)[0]["content"], "t");
}

TEST(AIRequestBodyTest, ReasoningIsStrippedFromPlainAnswersOfTurnsWithoutTools) {
    // A turn runs from one user message to the next. The first has no tool call and loses r1; the
    // second has one, so r2 and r3 both stay, including the one on its final answer.
    AIEngineModelCapability cap;
    cap.dropReasoningWhenNoTools = true;
    Message plainAnswer = bodyText("assistant", "a1");
    plainAnswer.reasoningContent = "r1";
    Message caller{"assistant", std::nullopt, std::vector<AIToolCall>{{"c", "n", "{}"}}, "r2", {}, {}, {}, {}};
    Message result{"tool", "ok", {}, {}, "n", "c", {}, {}};
    Message finalAnswer = bodyText("assistant", "a2");
    finalAnswer.reasoningContent = "r3";
    const auto out = requestMessagesJSON(
        {bodyText("user", "q1"), plainAnswer, bodyText("user", "q2"), caller, result, finalAnswer}, cap);
    EXPECT_FALSE(out[1].contains("reasoning_content"));
    EXPECT_EQ(out[3]["reasoning_content"], "r2");
    EXPECT_EQ(out[5]["reasoning_content"], "r3");
    // A call message without text is sent with null content.
    EXPECT_TRUE(out[3]["content"].is_null());
    // Without the switch nothing is stripped.
    EXPECT_EQ(requestMessagesJSON({bodyText("user", "q1"), plainAnswer})[1]["reasoning_content"], "r1");
}

TEST(AIRequestBodyTest, KeysByDestinationCapabilityAndMode) {
    // This model thinks through a switch, and its temperature is dropped while thinking is on.
    AIEngineModelCapability thinking;
    thinking.reasoningParam = Param::thinking;
    thinking.temperatureIgnoredWhenThinking = true;
    thinking.reasoningEffort = "high";
    // This one takes an effort value and accepts no temperature in any mode.
    AIEngineModelCapability effortNoTemp;
    effortNoTemp.reasoningParam = Param::reasoningEffort;
    effortNoTemp.allowTemperature = false;
    const std::vector<Json> tools = {Json{{"type", "function"}, {"function", Json{{"name", "t"}}}}};
    struct Case {
        AIEngineModelCapability capability;
        // The relay form uses max_completion_tokens, leaves out the thinking object, and sends an
        // effort even for a model with default capabilities.
        bool relay;
        // An unknown mode such as "weird" sends neither the thinking object nor an effort, and
        // temperature stays.
        std::string mode;
        // On the relay path "max" passes and the unknown "ultra" becomes "high"; with the mode
        // "disabled" even a given "low" is not sent.
        std::optional<std::string> override;
        std::vector<std::string> keys;
        // Null means no value is compared; the absence of the key is then proved by the key list.
        Json thinkingValue;
        // For the effort parameter, "disabled" yields "medium" and "off" yields no effort at all.
        std::optional<std::string> effort;
    };
    const std::vector<Case> cases = {
        {AIEngineModelCapability{},
         false,
         "enabled",
         std::nullopt,
         {"max_tokens", "messages", "model", "stream", "temperature", "tool_choice", "tools"},
         nullptr,
         std::nullopt},
        {thinking,
         false,
         "enabled",
         std::nullopt,
         {"max_tokens", "messages", "model", "reasoning_effort", "stream", "thinking", "tool_choice", "tools"},
         Json{{"type", "enabled"}},
         "high"},
        {thinking,
         false,
         "disabled",
         std::nullopt,
         {"max_tokens", "messages", "model", "stream", "temperature", "thinking", "tool_choice", "tools"},
         Json{{"type", "disabled"}},
         std::nullopt},
        {thinking,
         false,
         "weird",
         std::nullopt,
         {"max_tokens", "messages", "model", "stream", "temperature", "tool_choice", "tools"},
         nullptr,
         std::nullopt},
        {effortNoTemp,
         false,
         "disabled",
         std::nullopt,
         {"max_tokens", "messages", "model", "reasoning_effort", "stream", "tool_choice", "tools"},
         nullptr,
         "medium"},
        {effortNoTemp,
         false,
         "off",
         std::nullopt,
         {"max_tokens", "messages", "model", "stream", "tool_choice", "tools"},
         nullptr,
         std::nullopt},
        {AIEngineModelCapability{},
         true,
         "enabled",
         "max",
         {"max_completion_tokens", "messages", "model", "reasoning_effort", "stream", "temperature", "tool_choice",
          "tools"},
         nullptr,
         "max"},
        {AIEngineModelCapability{},
         true,
         "enabled",
         "ultra",
         {"max_completion_tokens", "messages", "model", "reasoning_effort", "stream", "temperature", "tool_choice",
          "tools"},
         nullptr,
         "high"},
        {thinking,
         true,
         "disabled",
         "low",
         {"max_completion_tokens", "messages", "model", "stream", "temperature", "tool_choice", "tools"},
         nullptr,
         std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Json body = makeRequestBody("m", {bodyText("user", "q")}, 0.7, 100, c.mode, c.override, tools,
                                          c.capability, c.relay);
        // Comparing the full list also catches a key that should not be there.
        EXPECT_EQ(keysOf(body), c.keys) << i;
        // body is const, and operator[] on a const object must not be used with a missing key, so
        // the value is read just when one is expected.
        if (!c.thinkingValue.is_null()) {
            EXPECT_EQ(body["thinking"], c.thinkingValue) << i;
        }
        if (c.effort) {
            EXPECT_EQ(body["reasoning_effort"], *c.effort) << i;
        }
        EXPECT_EQ(body["stream"], true);
        // The same limit of 100 travels under a key chosen by the relay flag.
        EXPECT_EQ(body[c.relay ? "max_completion_tokens" : "max_tokens"], 100);
    }
}

TEST(AIRequestBodyTest, EffortChoiceAgainstTheModelsOptions) {
    const auto deepseek = AIEngineModelCapability::forModel("deepseek-v4-pro");  // options high, max
    // "low" is not among this model's options, so "high" is sent in its place; "max" is listed and
    // passes.
    EXPECT_EQ(makeRequestBody("m", {}, 0.7, 1, "enabled", "low", std::nullopt, deepseek, false)["reasoning_effort"],
              "high");
    EXPECT_EQ(makeRequestBody("m", {}, 0.7, 1, "enabled", "max", std::nullopt, deepseek, false)["reasoning_effort"],
              "max");
    const auto glm = AIEngineModelCapability::forModel("glm-5.3");  // always thinks, options low/high/max
    // Mode "off" cannot silence a model that always thinks, so an effort is still sent: "high"
    // with no override or with the unlisted "medium", and "low" as asked.
    EXPECT_EQ(makeRequestBody("m", {}, 0.7, 1, "off", std::nullopt, std::nullopt, glm, false)["reasoning_effort"],
              "high");
    EXPECT_EQ(makeRequestBody("m", {}, 0.7, 1, "off", "medium", std::nullopt, glm, false)["reasoning_effort"], "high");
    EXPECT_EQ(makeRequestBody("m", {}, 0.7, 1, "off", "low", std::nullopt, glm, false)["reasoning_effort"], "low");
    // The effort parameter takes any override unchecked.
    const auto o3 = AIEngineModelCapability::forModel("o3");
    EXPECT_EQ(makeRequestBody("m", {}, 0.7, 1, "enabled", "max", std::nullopt, o3, false)["reasoning_effort"], "max");
}

TEST(AIRequestBodyTest, ToolListHandling) {
    // An empty list is not the same as no list: it still sends an empty array together with
    // tool_choice.
    const Json empty = makeRequestBody("m", {}, 0.7, 1, "off", std::nullopt, std::vector<Json>{},
                                       AIEngineModelCapability{}, false);
    EXPECT_EQ(empty["tools"], Json::array());
    EXPECT_EQ(empty["tool_choice"], "auto");
    const auto noTools = AIEngineModelCapability::forModel("deepseek-reasoner");
    // This model takes no tools, so the given list is dropped along with tool_choice; temperature
    // is missing too, although the mode is "off".
    const Json refused = makeRequestBody("m", {}, 0.7, 1, "off", std::nullopt, std::vector<Json>{Json::object()},
                                         noTools, false);
    EXPECT_FALSE(refused.contains("tools") || refused.contains("tool_choice") || refused.contains("temperature"));
    const Json absent = makeRequestBody("m", {}, 0.7, 1, "off", std::nullopt, std::nullopt, AIEngineModelCapability{},
                                        false);
    EXPECT_FALSE(absent.contains("tools"));
}

}  // namespace
}  // namespace qarn
