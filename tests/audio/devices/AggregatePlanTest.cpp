/*
 * Checks the choice between one device and an aggregate of two, then the building of the
 * aggregate: its identity, the description handed to the creation callback, and the error raised
 * when creation fails. The callback returns a status and a device number, which lets the tests
 * script results.
 */
#include "audio/devices/AggregatePlan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

TEST(AggregatePlan, MakeChoosesOneDeviceUnlessTwoDifferentOnesAreGiven) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt output, input;
        // Empty when neither side names a device, so there is nothing to plan.
        std::optional<AggregatePlan> plan;
    };
    const Case cases[] = {
        {"A", "A", AggregatePlan::single("A")},
        {"A", std::nullopt, AggregatePlan::single("A")},
        {"A", "B", AggregatePlan::aggregate("A", "B")},
        {std::nullopt, "B", AggregatePlan::single("B")},
        {std::nullopt, std::nullopt, std::nullopt},
        {"a", "A", AggregatePlan::aggregate("a", "A")},  // compared as texts
    };
    for (const auto& c : cases)
        EXPECT_EQ(AggregatePlan::make(c.output, c.input), c.plan) << c.output.value_or("-") << c.input.value_or("-");
}

TEST(AudioAggregateBuilder, EachAggregateGetsANewPrivateIdentity) {
    // The same arguments are used twice, so the differing identities cannot come from the input.
    auto first = AudioAggregateBuilder::create(3, "out", 4, "in");
    auto second = AudioAggregateBuilder::create(3, "out", 4, "in");
    for (const auto& result : {first, second}) {
        EXPECT_EQ(result.uid.rfind("Qarn.PrivateAggregate.", 0), 0u) << result.uid;
        EXPECT_EQ(result.uid.size(), std::string("Qarn.PrivateAggregate.").size() + 36);
        EXPECT_NE(result.deviceID, 0u);
        // 22 is the length of the prefix; the remaining 36 characters are the length of a UUID
        // with hyphens, and its hex letters must be upper case.
        const std::string tail = result.uid.substr(22);
        EXPECT_EQ(tail.find_first_of("abcdef"), std::string::npos) << "upper case";
    }
    EXPECT_NE(first.uid, second.uid);
    EXPECT_NE(first.deviceID, second.deviceID);
}

TEST(AudioAggregateBuilder, DescriptionPutsTheOutputFirstAsTheClock) {
    Json seen;
    auto result = AudioAggregateBuilder::create(1, "out-uid", 2, "in-uid", [&](const Json& description) {
        seen = description;
        return std::pair<std::int32_t, std::uint32_t>{0, 77};
    });
    EXPECT_EQ(result.deviceID, 77u);
    // The uid is new on each creation and so is taken from the result. Array order counts in the
    // comparison: the output comes first with drift 0, the input second with drift 1, and "master"
    // names the output.
    const Json expected = {
        {"name", "Qarn Aggregate"},
        {"uid", result.uid},
        {"private", true},
        {"subdevices", Json::array({{{"uid", "out-uid"}, {"drift", 0}}, {{"uid", "in-uid"}, {"drift", 1}}})},
        {"master", "out-uid"}};
    EXPECT_EQ(seen, expected);
}

TEST(AudioAggregateBuilder, RefusedCreationThrowsWithTheStatus) {
    // A non-zero status fails even with a device number (12), and a zero status fails when the
    // device number is 0.
    struct Case {
        std::int32_t status;
        std::uint32_t deviceID;
        const char* text;
    };
    const Case cases[] = {{-50, 0, "聚合设备创建失败 (OSStatus -50)"},
                          {1852797029, 12, "聚合设备创建失败 (OSStatus 1852797029)"},
                          {0, 0, "聚合设备创建失败 (OSStatus 0)"}};
    for (const auto& c : cases) {
        try {
            AudioAggregateBuilder::create(1, "o", 2, "i", [&](const Json&) {
                return std::pair<std::int32_t, std::uint32_t>{c.status, c.deviceID};
            });
            // Reached only when create returns normally; the loop then goes on to the remaining
            // cases.
            ADD_FAILURE() << "no error for " << c.status;
        } catch (const AudioAggregateError& error) {
            EXPECT_EQ(error.code(), c.status);
            EXPECT_STREQ(error.what(), c.text);
            EXPECT_EQ(error.describe(), "AudioAggregateBuilder(" + std::to_string(c.status) + ", \"" + c.text + "\")");
        }
    }
}

}  // namespace
}  // namespace qarn
