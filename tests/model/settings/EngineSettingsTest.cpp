/*
 * Checks the two settings records for local engines: their defaults, when they count as
 * configured, and how they read JSON. Both follow the same pattern, in which a missing key takes
 * that key's default, a wrong type throws JsonError, and isConfigured() needs the enabled flag
 * together with every path the engine depends on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/settings/LocalAIEngineSettings.h"
#include "model/settings/VocalSynthSettings.h"

namespace qarn {
namespace {

TEST(LocalAIEngineSettings, DefaultsConfigurationAndJson) {
    LocalAIEngineSettings s;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.modelPath, "");
    EXPECT_EQ(s.contextSize, 32768);
    EXPECT_TRUE(s.contextAuto);
    EXPECT_EQ(s.toJson(),
              Json::parse(R"({"enabled": false, "modelPath": "", "contextSize": 32768, "contextAuto": true})"));

    s.enabled = true;
    EXPECT_FALSE(s.isConfigured()) << "enabled without a model path";
    s.modelPath = "/m.gguf";
    EXPECT_TRUE(s.isConfigured());
    s.enabled = false;
    EXPECT_FALSE(s.isConfigured());
    s.contextSize = -4;  // the record sets no bounds
    // A negative size survives the trip, so code that uses contextSize cannot rely on the reader
    // for a sensible range.
    EXPECT_EQ(LocalAIEngineSettings::fromJson(s.toJson()), s);
}

// A hand edit that leaves a key out keeps the others; only a wrong type fails.
TEST(LocalAIEngineSettings, AMissingOrNullKeyTakesItsDefault) {
    // All four values differ from the defaults, so a key that wrongly kept its value or wrongly
    // reset a neighbour would show.
    const LocalAIEngineSettings user{true, "/m.gguf", 4096, false};
    const Json full = user.toJson();
    const Json defaults = LocalAIEngineSettings{}.toJson();
    for (const char* key : {"enabled", "modelPath", "contextSize", "contextAuto"}) {
        // Erasing the key and setting it to null must lead to the same record: 4096 becomes 32768
        // while the other three keys stay.
        for (const bool null : {false, true}) {
            Json edited = full;
            if (null) edited[key] = nullptr;
            else edited.erase(key);
            Json expected = full;
            expected[key] = defaults[key];
            EXPECT_EQ(LocalAIEngineSettings::fromJson(edited).toJson(), expected) << key;
        }
    }
    Json wrong = full;
    wrong["contextSize"] = "32768";
    EXPECT_THROW(LocalAIEngineSettings::fromJson(wrong), JsonError);
}

TEST(VocalSynthSettings, DefaultsConfigurationAndJson) {
    VocalSynthSettings s;
    EXPECT_EQ(s, (VocalSynthSettings{false, "", "", 30}));
    EXPECT_EQ(s.toJson(), Json::parse(R"({"enabled": false, "pythonPath": "", "voicebankPath": "", "steps": 30})"));

    s = {true, "/venv/bin/python", "", 30};
    EXPECT_FALSE(s.isConfigured()) << "no voicebank";
    s.voicebankPath = "/vb";
    EXPECT_TRUE(s.isConfigured());
    // Both paths are needed; a voicebank without the Python path is not enough.
    s.pythonPath.clear();
    EXPECT_FALSE(s.isConfigured());

    // 50 differs from the default of 30, so the round that erases steps has something to detect.
    s.steps = 50;
    const Json defaults = VocalSynthSettings{}.toJson();
    for (const char* key : {"enabled", "pythonPath", "voicebankPath", "steps"}) {
        Json missing = s.toJson();
        missing.erase(key);
        Json expected = s.toJson();
        expected[key] = defaults[key];
        EXPECT_EQ(VocalSynthSettings::fromJson(missing).toJson(), expected) << key;
    }
    // The three keys a user is told to write make a configured engine with 30 steps.
    const VocalSynthSettings told = VocalSynthSettings::fromJson(
        Json::parse(R"({"enabled": true, "pythonPath": "/py", "voicebankPath": "/vb"})"));
    EXPECT_EQ(told, (VocalSynthSettings{true, "/py", "/vb", 30}));
    EXPECT_TRUE(told.isConfigured());
    EXPECT_THROW(VocalSynthSettings::fromJson(Json::parse(R"({"steps": "30"})")), JsonError);
    EXPECT_EQ(VocalSynthSettings::fromJson(s.toJson()), s);
}

}  // namespace
}  // namespace qarn
