/*
 * Pins down the stored form of a plug-in descriptor and the spelling of plug-in fingerprints, both
 * of which have to stay the same for data written earlier to be found again. A table of small
 * edits to a valid JSON object shows which deviations the decoder accepts. The last test covers
 * the default unit factory, which refuses to make a unit.
 */
#include "plugins/PluginDescriptor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/mixer/ExternalEffectRef.h"
#include "platform/Json.h"
#include "plugins/ExternalHostUnitFactory.h"

namespace qarn {
namespace {

PluginDescriptor sampleDescriptor() {
    return PluginDescriptor{"vst3:0123456789abcdef0123456789abcdef", PluginFormat::vst3, "Room Verb", "Acme", "1.2.3",
                            "/usr/lib/vst3/RoomVerb.vst3",           "Fx|Reverb",        false,       false};
}

TEST(PluginDescriptor, JsonRoundTripsAndDecodesStrictly) {
    const PluginDescriptor descriptor = sampleDescriptor();
    const Json written = descriptor.toJson();
    // All nine keys are written, including the two flags that are false.
    EXPECT_EQ(written.size(), 9u);
    EXPECT_EQ(PluginDescriptor::fromJson(written), descriptor);
    // Compares the exact text: keys come in alphabetical order and slashes are escaped.
    EXPECT_EQ(
        json::write(written),
        R"({"category":"Fx|Reverb","format":"vst3","hasEditor":false,"id":"vst3:0123456789abcdef0123456789abcdef",)"
        R"("isInstrument":false,"manufacturerName":"Acme","name":"Room Verb","path":"\/usr\/lib\/vst3\/RoomVerb.vst3",)"
        R"("version":"1.2.3"})");

    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool decodes;
    };
    // Only unknown extra keys are tolerated. A missing key, a null or a value of another type
    // fails, with no conversion: 1 is not taken for true, and "VST3" is not "vst3".
    const std::vector<Case> cases{
        {"extra key ignored", [](Json& j) { j["vendorURL"] = "https://example.org"; }, true},
        {"format au", [](Json& j) { j["format"] = "au"; }, true},
        {"missing path", [](Json& j) { j.erase("path"); }, false},
        {"missing id", [](Json& j) { j.erase("id"); }, false},
        {"missing hasEditor", [](Json& j) { j.erase("hasEditor"); }, false},
        {"missing isInstrument", [](Json& j) { j.erase("isInstrument"); }, false},
        {"null name", [](Json& j) { j["name"] = nullptr; }, false},
        {"unknown format", [](Json& j) { j["format"] = "clap"; }, false},
        {"format in upper case", [](Json& j) { j["format"] = "VST3"; }, false},
        {"Boolean as number", [](Json& j) { j["hasEditor"] = 1; }, false},
        {"version as number", [](Json& j) { j["version"] = 1.5; }, false},
        {"not an object", [](Json& j) { j = Json::array(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each edit starts from a fresh copy, so the cases do not add up.
        Json edited = written;
        c.edit(edited);
        if (c.decodes) {
            EXPECT_NO_THROW(PluginDescriptor::fromJson(edited));
        } else {
            EXPECT_THROW(PluginDescriptor::fromJson(edited), JsonError);
        }
    }
    // Equality must notice a difference in a single flag.
    PluginDescriptor withEditor = descriptor;
    withEditor.hasEditor = true;
    EXPECT_NE(withEditor, descriptor);
}

TEST(PluginDescriptor, Fingerprints) {
    struct Case {
        std::string fingerprint;
        std::string expected;
    };
    // Audio Unit numbers become upper-case hexadecimal without leading zeros: 26 gives 1A and
    // 11259375 gives ABCDEF. The largest 32-bit value must come out as FFFFFFFF and not as a
    // negative number. VST3 identifiers are put in lower case, so two spellings of one identifier
    // give the same fingerprint.
    const std::vector<Case> cases{
        {PluginDescriptor::auFingerprint(1, 26, 11259375), "au:1-1A-ABCDEF"},
        {PluginDescriptor::auFingerprint(1, 0, 4294967295u), "au:1-0-FFFFFFFF"},
        {PluginDescriptor::auFingerprint(0x61756678, 0x64656C79, 0x6170706C), "au:61756678-64656C79-6170706C"},
        {PluginDescriptor::vst3Fingerprint("0123456789ABCDEF0123456789ABCDEF"),
         "vst3:0123456789abcdef0123456789abcdef"},
        {PluginDescriptor::vst3Fingerprint("0123456789abcdef0123456789AbCdEf"),
         "vst3:0123456789abcdef0123456789abcdef"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fingerprint, c.expected);
}

TEST(ExternalHostUnitFactory, TheDefaultFactoryFailsEveryUnitAndBlacklistsNothing) {
    // Takes out any installed factory, so that shared() returns the default one.
    ExternalHostUnitFactory::setShared(nullptr);
    const auto factory = ExternalHostUnitFactory::shared();
    ExternalEffectRef ref;
    ref.format = PluginFormat::au;
    ref.fingerprint = "au:1-2-3";
    try {
        factory->makeUnit(ref, 48000, 8192);
        // Without this line a factory that made a unit would pass the test unnoticed.
        FAIL() << "made a unit";
    } catch (const PluginHostError& error) {
        EXPECT_EQ(error.errorCase(), PluginHostError::Case::notHosted);
        EXPECT_EQ(error.describe(), "notHosted(au, \"au:1-2-3\")");
    }
    // The refusal must not be held against the plug-in.
    EXPECT_EQ(factory->blacklistEntry("au:1-2-3"), std::nullopt);
}

}  // namespace
}  // namespace qarn
