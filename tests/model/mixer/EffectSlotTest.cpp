/*
 * Covers the effect slot, which holds one of three kinds: a built-in effect, an external plug-in
 * or a retired custom effect. The kind decides where parameters live: built-ins use the slot's own
 * map, plug-ins use the map inside their reference, and retired slots keep theirs without exposing
 * it through paramValue. The JSON half checks that each kind survives a round trip, that older
 * kind forms still load, and that slot fields are decoded strictly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LanguageScope.h"
#include "model/mixer/EffectParamDef.h"
#include "model/mixer/EffectSlot.h"
#include "platform/Json.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

// The cutoff of 0.25 differs from the 0.9 that tests put in the slot's own map, so a read shows
// which map it came from.
ExternalEffectRef sampleRef() {
    ExternalEffectRef ref;
    ref.format = PluginFormat::vst3;
    ref.fingerprint = "vst3:ABCDEF";
    ref.params = {{"cutoff", 0.25f}};
    ref.stateBlob = std::vector<std::uint8_t>{1, 2, 3, 250};
    ref.pluginVersion = "1.2.0";
    ref.displayName = "Big Filter";
    ref.manufacturerName = "Somebody";
    return ref;
}

using testing::jsonErrorMessage;

// Kind decoding reports this one message for each failing case below, whatever the cause, and the
// text is compared exactly.
constexpr const char* kKindError = "EffectSlot.Kind 缺少 builtin/external/retiredCustom 键";

TEST(EffectSlotTest, NewSlotsTakeFactoryValues) {
    const EffectSlot reverb(EffectType::reverb);
    EXPECT_EQ(reverb.builtinType(), EffectType::reverb);
    EXPECT_TRUE(reverb.isEnabled);
    EXPECT_FLOAT_EQ(reverb.mix, 0.3f);
    EXPECT_EQ(reverb.params,
              (EffectParamMap{{"room_size", 1}, {"decay", 2}, {"predelay", 20}, {"damp_high", 5000}, {"width", 1}}));

    const EffectSlot eq(EffectType::eq);
    EXPECT_EQ(eq.mix, 1.0f);
    EXPECT_EQ(eq.params.size(), 80u);
    EXPECT_EQ(eq.params.at("band15_freq"), 16000);

    for (EffectType type : effect_type::allCases) {
        // Reverb alone starts partly mixed, at 0.3; the other types start at 1.
        EXPECT_EQ(EffectSlot::factoryMix(type), type == EffectType::reverb ? 0.3f : 1.0f);
    }
    // Two slots built the same way still differ in id, so they are never equal by default.
    EXPECT_NE(EffectSlot(EffectType::gain).id, EffectSlot(EffectType::gain).id);
}

TEST(EffectSlotTest, KindQueries) {
    const EffectSlot external(EffectSlot::External{sampleRef()}, {{"cutoff", 0.9f}}, 0.5f);
    const EffectSlot retired(EffectSlot::RetiredCustom{}, {{"x", 1}}, 0.7f);
    EXPECT_TRUE(external.isExternal());
    EXPECT_FALSE(external.builtinType().has_value());
    ASSERT_NE(external.externalRef(), nullptr);
    EXPECT_EQ(external.displayName(), "Big Filter");
    EXPECT_TRUE(retired.isRetiredCustom());
    // The pointer is null for a slot that is not a plug-in, so callers have to check it before
    // use.
    EXPECT_EQ(retired.externalRef(), nullptr);
    {
        testing::LanguageScope en("en");
        EXPECT_EQ(retired.displayName(), "Retired effect");
    }
    EXPECT_EQ(EffectSlot(EffectType::limiter).displayName(), "限制器");

    // Mix: the type's rule for built-ins, always for plug-ins, never for retired slots.
    for (EffectType type : effect_type::allCases) EXPECT_EQ(EffectSlot(type).supportsMix(), supportsMix(type));
    EXPECT_TRUE(external.supportsMix());
    EXPECT_FALSE(retired.supportsMix());
}

TEST(EffectSlotTest, ParamValueAndWithParamFollowTheKind) {
    const EffectSlot builtin(EffectType::compressor);
    // The second argument comes back when the key is absent; -1 is used because the compressor's
    // ratio can't be negative.
    EXPECT_EQ(builtin.paramValue("ratio", -1), 4);
    EXPECT_EQ(builtin.paramValue("nope", -1), -1);
    // The ratio tops out at 20 in the parameter table, yet 99 is kept. withParam returns an edited
    // copy with the same id and leaves the original alone.
    const EffectSlot edited = builtin.withParam("ratio", 99);  // no range check here
    EXPECT_EQ(edited.params.at("ratio"), 99);
    EXPECT_EQ(edited.id, builtin.id);

    // A plug-in slot reads and writes its reference's values, never the slot's own map.
    const EffectSlot external(EffectSlot::External{sampleRef()}, {{"cutoff", 0.9f}}, 1);
    EXPECT_EQ(external.paramValue("cutoff", -1), 0.25f);
    const EffectSlot externalEdited = external.withParam("cutoff", 0.5f);
    // Only the value inside the reference changes; the stored state blob is carried over as it
    // was.
    EXPECT_EQ(externalEdited.externalRef()->params.at("cutoff"), 0.5f);
    EXPECT_EQ(externalEdited.params.at("cutoff"), 0.9f);
    EXPECT_EQ(externalEdited.externalRef()->stateBlob, sampleRef().stateBlob);
    EXPECT_EQ(externalEdited.id, external.id);

    const EffectSlot retired(EffectSlot::RetiredCustom{}, {{"x", 1}}, 1);
    EXPECT_EQ(retired.paramValue("x", -1), -1);
    // Editing a retired slot changes nothing, so its old values stay as they were loaded.
    EXPECT_EQ(retired.withParam("x", 5), retired);
}

TEST(EffectSlotTest, EqualityComparesEveryField) {
    const EffectSlot a(EffectType::delay);
    EffectSlot b = a;
    EXPECT_EQ(a, b);
    b.id = UUID::random();
    EXPECT_NE(a, b);
    // The copy is restored before each change, so the two slots differ in just one field at a
    // time.
    b = a;
    b.isEnabled = false;
    EXPECT_NE(a, b);
    b = a;
    b.mix = 0.5f;
    EXPECT_NE(a, b);
    b = a;
    // The parameters are still those of the delay, so the kind alone must make the slots unequal.
    b.kind = EffectSlot::Builtin{EffectType::chorus};
    EXPECT_NE(a, b);
    EXPECT_EQ(EffectSlot::Kind(EffectSlot::RetiredCustom{}), EffectSlot::Kind(EffectSlot::RetiredCustom{}));
}

TEST(EffectSlotTest, JsonRoundTripsEveryKind) {
    const EffectSlot slots[] = {
        EffectSlot(EffectType::eq),
        EffectSlot(EffectSlot::External{sampleRef()}, {}, 0.25f),
        EffectSlot(EffectSlot::RetiredCustom{}, {{"old", 3}}, 0.5f),
    };
    for (const EffectSlot& slot : slots) {
        const std::string text = json::write(slot.toJson());
        EXPECT_EQ(EffectSlot::fromJson(json::parse(text)), slot) << text;
    }
    const EffectSlot reverb(EffectType::reverb);
    const Json j = reverb.toJson();
    // The five keys are id, kind, params, mix and enabled. The last one differs from the member
    // name isEnabled, and files depend on the JSON spelling.
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["id"].get<std::string>(), reverb.id.string());
    EXPECT_TRUE(j.contains("enabled"));
    EXPECT_FALSE(j.contains("isEnabled"));
    // The kind is an object with one key naming it and the payload under "_0". A retired slot has
    // no payload and writes null.
    EXPECT_EQ(json::write(j["kind"]), R"({"builtin":{"_0":"Reverb"}})");
    EXPECT_EQ(json::write(EffectSlot::kindToJson(EffectSlot::RetiredCustom{})), R"({"retiredCustom":null})");
}

TEST(EffectSlotTest, KindDecoding) {
    const std::string ref = json::write(sampleRef().toJson());
    struct Case {
        std::string json;
        int expectedIndex;  // -1: fails
    };
    // Kinds are tried in the order builtin, external, then the two retired forms, and a form that
    // fails to decode gives way to the next. For example, "reverb" in lower case is not a known
    // type, so a valid external beside it wins with index 1. An unknown type beside "custom" loads
    // as retired, but alone it is an error.
    const Case cases[] = {
        {R"({"builtin":{"_0":"Reverb"}})", 0},
        {R"({"builtin":{"_0":"Reverb"},"external":)" + std::string("{\"_0\":") + ref + "}}", 0},
        {R"({"external":{"_0":)" + ref + "}}", 1},
        {R"({"builtin":{"_0":"reverb"},"external":{"_0":)" + ref + "}}", 1},
        {R"({"custom":{}})", 2},
        {R"({"custom":{"anything":1}})", 2},
        {R"({"custom":null})", 2},
        {R"({"retiredCustom":null})", 2},
        {R"({"retiredCustom":{}})", 2},
        {R"({"builtin":{"_0":"FutureFx"},"custom":{}})", 2},
        {R"({"builtin":{"_0":"reverb"}})", -1},
        {R"({"builtin":{"_0":"FutureFx"}})", -1},
        {R"({"builtin":"Reverb"})", -1},
        {R"({"external":{"_0":{"format":"ladspa"}}})", -1},
        {R"({})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.expectedIndex < 0) {
            EXPECT_EQ(jsonErrorMessage([&] { EffectSlot::kindFromJson(json::parse(c.json)); }), kKindError);
        } else {
            // The index follows the order of the alternatives in Kind: 0 built-in, 1 external, 2
            // retired. Reordering them would break these numbers.
            EXPECT_EQ(static_cast<int>(EffectSlot::kindFromJson(json::parse(c.json)).index()), c.expectedIndex);
        }
    }
    // The old "custom" form is written back in the current form, with params and mix kept.
    const Json old = json::parse(R"({"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","kind":{"custom":{"a":1}},
        "params":{"p":2},"mix":0.5,"enabled":false})");
    const EffectSlot slot = EffectSlot::fromJson(old);
    EXPECT_TRUE(slot.isRetiredCustom());
    EXPECT_EQ(slot.params, (EffectParamMap{{"p", 2}}));
    // Lower-case ids are accepted on input and come back in upper case, so ids should be compared
    // as UUIDs rather than as text.
    EXPECT_EQ(slot.id.string(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_FALSE(slot.isEnabled);
    EXPECT_EQ(json::write(slot.toJson()["kind"]), R"({"retiredCustom":null})");
}

TEST(EffectSlotTest, SlotDecodingIsStrict) {
    const Json good = EffectSlot(EffectType::gain).toJson();
    // Shows that the unmodified object loads, so each failure below comes from the single change
    // made to it.
    ASSERT_NO_THROW(EffectSlot::fromJson(good));
    for (const char* key : {"id", "kind", "params", "mix", "enabled"}) {
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(EffectSlot::fromJson(missing), JsonError) << key;
    }
    Json renamed = good;
    // The value is present but under the member's name, which is not accepted in place of
    // "enabled".
    renamed["isEnabled"] = renamed["enabled"];
    renamed.erase("enabled");
    EXPECT_THROW(EffectSlot::fromJson(renamed), JsonError);
    Json badID = good;
    badID["id"] = "not-a-uuid";
    EXPECT_THROW(EffectSlot::fromJson(badID), JsonError);
    Json badParam = good;
    badParam["params"]["gain_db"] = "loud";
    EXPECT_THROW(EffectSlot::fromJson(badParam), JsonError);
    Json badMix = good;
    // A boolean does not count as a number, so true is refused and not read as 1.
    badMix["mix"] = true;
    EXPECT_THROW(EffectSlot::fromJson(badMix), JsonError);
}

}  // namespace
}  // namespace qarn
