/*
 * Checks how an AI route configuration is read from JSON and built in code. decodeRoute() feeds a
 * text through the parser and fromJson, and the result is compared with an expected record or
 * field. Two outcomes are kept apart: a missing or unusable value falls back to its default, while
 * a value of the wrong type rejects the whole record.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/settings/QarnAIRouteConfig.h"
#include "platform/Json.h"

namespace qarn {
namespace {

QarnAIRouteConfig decodeRoute(const char* text) { return QarnAIRouteConfig::fromJson(json::parse(text)); }

TEST(QarnAIRouteConfig, MissingNullEmptyAndNonPositiveValuesTakeTheirDefaults) {
    EXPECT_EQ(decodeRoute("{}"), QarnAIRouteConfig::fallback());
    EXPECT_EQ(QarnAIRouteConfig::fallback(),
              QarnAIRouteConfig("qarn-auto", 65536, true, {"low", "medium", "high", "max"}, 32768));

    const auto zeroes = decodeRoute(R"({"model":"","context_window":0,"output_reserve_tokens":-5})");
    EXPECT_EQ(zeroes.model, "qarn-auto");
    EXPECT_EQ(zeroes.contextWindow, 65536);
    EXPECT_EQ(zeroes.outputReserveTokens, 32768);

    EXPECT_EQ(decodeRoute(R"({"reasoning":null,"supports_tools":null,"model":null})"), QarnAIRouteConfig::fallback());
    EXPECT_EQ(decodeRoute(R"({"reasoning":{"effort_levels":[]}})").effortLevels,
              QarnAIRouteConfig::defaultEffortLevels());
    EXPECT_EQ(decodeRoute(R"({"model":"  "})").model, "  ") << "blank is not empty";
}

TEST(QarnAIRouteConfig, AFullAnswerIsKeptAsSent) {
    // Levels keep their case, order and near duplicates, so High and high both survive, and the
    // unknown field extra is ignored.
    const auto config = decodeRoute(R"({"model":"deep-1","context_window":131072,"supports_tools":false,
        "reasoning":{"effort_levels":["High","high","low"]},"output_reserve_tokens":4096,"extra":[1]})");
    EXPECT_EQ(config, QarnAIRouteConfig("deep-1", 131072, false, {"High", "high", "low"}, 4096));
    EXPECT_NE(config, QarnAIRouteConfig("deep-1", 131072, false, {"high", "High", "low"}, 4096))
        << "the order of the levels counts";
}

TEST(QarnAIRouteConfig, AWrongTypeFailsTheWholeRecord) {
    // Null is accepted for reasoning itself but not for the effort_levels inside it, and a
    // reasoning object without that list is refused too. 8192.5 is not cut to 8192.
    for (const char* text : {R"({"context_window":"8192"})", R"({"model":5})", R"({"reasoning":{}})",
                             R"({"reasoning":{"effort_levels":null}})", R"({"reasoning":"high"})",
                             R"({"reasoning":{"effort_levels":["low",1]}})", R"({"supports_tools":1})",
                             R"({"context_window":8192.5})", R"([])"}) {
        EXPECT_THROW(decodeRoute(text), JsonError) << text;
    }
}

TEST(QarnAIRouteConfig, ConstructionNormalisesAllButTheModel) {
    // The empty model stays as given here, while fromJson turns it into qarn-auto. The 0, the
    // empty list and -1 become 65536, the default levels and 32768.
    const QarnAIRouteConfig config("", 0, false, {}, -1);
    EXPECT_EQ(config.model, "");
    EXPECT_EQ(config.contextWindow, 65536);
    EXPECT_FALSE(config.supportsTools);
    EXPECT_EQ(config.effortLevels, QarnAIRouteConfig::defaultEffortLevels());
    EXPECT_EQ(config.outputReserveTokens, 32768);

    // With no configuration at all, the answers equal those of fallback().
    EXPECT_EQ(QarnAIRouteConfig::contextWindowFor(std::nullopt), 65536);
    EXPECT_TRUE(QarnAIRouteConfig::supportsToolsFor(std::nullopt));
    EXPECT_EQ(QarnAIRouteConfig::contextWindowFor(config), 65536);
    EXPECT_FALSE(QarnAIRouteConfig::supportsToolsFor(config));
    EXPECT_FALSE(QarnAIRouteConfig::isModelSelectable(AISupplyMode::qarn));
    EXPECT_TRUE(QarnAIRouteConfig::isModelSelectable(AISupplyMode::byok));
    EXPECT_TRUE(QarnAIRouteConfig::shouldProbeCapability(AISupplyMode::local));
    EXPECT_FALSE(QarnAIRouteConfig::shouldProbeCapability(AISupplyMode::qarn));
}

}  // namespace
}  // namespace qarn
