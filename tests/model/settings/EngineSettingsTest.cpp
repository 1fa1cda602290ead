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
    EXPECT_EQ(LocalAIEngineSettings::fromJson(s.toJson()), s);
}

TEST(LocalAIEngineSettings, EveryKeyIsRequired) {
    const Json full = LocalAIEngineSettings{}.toJson();
    for (const char* key : {"enabled", "modelPath", "contextSize", "contextAuto"}) {
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW(LocalAIEngineSettings::fromJson(missing), JsonError) << key;
        Json null = full;
        null[key] = nullptr;
        EXPECT_THROW(LocalAIEngineSettings::fromJson(null), JsonError) << key;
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
    s.pythonPath.clear();
    EXPECT_FALSE(s.isConfigured());

    for (const char* key : {"enabled", "pythonPath", "voicebankPath", "steps"}) {
        Json missing = s.toJson();
        missing.erase(key);
        EXPECT_THROW(VocalSynthSettings::fromJson(missing), JsonError) << key;
    }
    EXPECT_EQ(VocalSynthSettings::fromJson(s.toJson()), s);
}

}  // namespace
}  // namespace qarn
