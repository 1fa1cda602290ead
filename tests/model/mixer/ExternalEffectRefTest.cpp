/*
 * Checks how a reference to an external plug-in is read from and written to JSON, with most
 * attention on the optional binary state. The tests parse one minimal document, change a single
 * key or field, and look at the decoded value, the rewritten JSON or the JsonError.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/mixer/ExternalEffectRef.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// Holds the six required keys and leaves out stateBlob, so each test can add or remove exactly one
// thing.
const char* kMinimal = R"({"format":"vst3","fingerprint":"vst3:1","params":{},"pluginVersion":"","displayName":"",
                           "manufacturerName":""})";

TEST(ExternalEffectRefTest, PluginFormatWireNames) {
    EXPECT_EQ(toString(PluginFormat::au), "au");
    EXPECT_EQ(toString(PluginFormat::vst3), "vst3");
    EXPECT_EQ(fromString<PluginFormat>("au"), PluginFormat::au);
    EXPECT_EQ(fromString<PluginFormat>("vst3"), PluginFormat::vst3);
    EXPECT_FALSE(fromString<PluginFormat>("VST3").has_value());
    EXPECT_FALSE(fromString<PluginFormat>("ladspa").has_value());
}

TEST(ExternalEffectRefTest, StateBlobIsOptionalBase64) {
    const ExternalEffectRef plain = ExternalEffectRef::fromJson(json::parse(kMinimal));
    EXPECT_FALSE(plain.stateBlob.has_value());
    EXPECT_FALSE(plain.toJson().contains("stateBlob"));

    // An explicit null reads the same as an absent key: no state.
    Json withNull = json::parse(kMinimal);
    withNull["stateBlob"] = nullptr;
    EXPECT_FALSE(ExternalEffectRef::fromJson(withNull).stateBlob.has_value());

    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* base64;
    };
    // One byte needs two padding signs, two bytes need one and three need none. The last row
    // splits into the six-bit values 62, 63, 62, 63, which forces the "+" and "/" of the standard
    // alphabet and would expose a URL-safe encoder.
    const Case cases[] = {
        {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xFB, 0xFF, 0xBF}, "+/+/"},
    };
    for (const Case& c : cases) {
        ExternalEffectRef ref = plain;
        ref.stateBlob = c.bytes;
        const Json j = ref.toJson();
        EXPECT_EQ(j["stateBlob"], c.base64);
        EXPECT_EQ(ExternalEffectRef::fromJson(json::parse(json::write(j))), ref) << c.base64;
    }
    // Decoding is strict: short or missing padding, a foreign character, and padding in the middle
    // or at the front all throw instead of yielding partial bytes.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="}) {
        Json j = json::parse(kMinimal);
        j["stateBlob"] = bad;
        EXPECT_THROW(ExternalEffectRef::fromJson(j), JsonError) << bad;
    }
}

// An empty blob is a value of its own: it is written as an empty string, whereas no state writes
// no key. Equality has to keep the two apart.
TEST(ExternalEffectRefTest, EmptyStateDiffersFromNoState) {
    ExternalEffectRef a = ExternalEffectRef::fromJson(json::parse(kMinimal));
    ExternalEffectRef b = a;
    b.stateBlob = std::vector<std::uint8_t>{};
    EXPECT_NE(a, b);
    a.stateBlob = std::vector<std::uint8_t>{};
    EXPECT_EQ(a, b);
    b.stateBlob = std::vector<std::uint8_t>{0};
    EXPECT_NE(a, b);
}

TEST(ExternalEffectRefTest, RequiredKeysAndFormat) {
    const Json good = json::parse(kMinimal);
    for (const char* key : {"format", "fingerprint", "params", "pluginVersion", "displayName", "manufacturerName"}) {
        // A fresh copy per key ensures that only one key is missing at a time.
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(ExternalEffectRef::fromJson(missing), JsonError) << key;
    }
    Json badFormat = good;
    badFormat["format"] = "aax";
    EXPECT_THROW(ExternalEffectRef::fromJson(badFormat), JsonError);
    // Required means present, not filled: an empty display name is accepted, while an absent one
    // throws.
    Json au = good;
    au["format"] = "au";
    au["displayName"] = "";
    const ExternalEffectRef ref = ExternalEffectRef::fromJson(au);
    EXPECT_EQ(ref.format, PluginFormat::au);
    EXPECT_EQ(ref.displayName, "");
}

}  // namespace
}  // namespace qarn
