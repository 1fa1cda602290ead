/*
 * Covers reading and writing preset packs, from the whole pack down to the payload of one entry. A
 * pack parses from JSON into categories, entries and sets, and an entry's payload is either a
 * plain object or an opaque text that a codec has to decode. Small builders make a valid pack, and
 * the tests then break one part of it at a time. Failures are expected to surface as JsonError,
 * with a more specific error for payloads. The last test damages a written pack character by
 * character to check the same contract.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "model/catalogue/PresetPack.h"
#include "model/catalogue/PresetPayloadCodec.h"
#include "model/catalogue/TrackPreset.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// Holds the four keys a plain payload must have, so tests can erase or spoil one at a time. The
// empty layer object is valid because layer fields have defaults.
Json payloadJson() { return json::parse(R"({"layers": [{}], "macros": [], "parentVolumeDb": -1, "parentPanPos": 0})"); }

Json entryJson(Json payload) {
    return Json{{"summary", Json{{"id", "factory:piano"}, {"name", "Piano"}, {"layerCount", 1}}},
                {"payload", std::move(payload)}};
}

// Wraps a single entry in the smallest pack around it; categories, sets, packVersion and
// protection are left to their defaults.
Json packWith(Json entry) { return Json{{"schemaVersion", 1}, {"entries", Json::array({std::move(entry)})}}; }

TEST(PresetPack, MinimalPackReadsDefaultsAndWritesAllSixKeys) {
    PresetPack p = PresetPack::fromJson(json::parse(R"({"schemaVersion": 1})"));
    EXPECT_EQ(p.packVersion, 1);
    EXPECT_EQ(p.protection, PresetProtection::none);
    EXPECT_TRUE(p.categories.empty() && p.entries.empty() && p.sets.empty());
    EXPECT_EQ(json::write(p.toJson()),
              R"({"categories":[],"entries":[],"packVersion":1,"protection":"none","schemaVersion":1,"sets":[]})");
    // An explicit null means the same as an absent key for the five optional keys, so both texts
    // must give equal packs.
    EXPECT_EQ(PresetPack::fromJson(json::parse(R"({"schemaVersion": 1, "packVersion": null, "protection": null,
                                                   "categories": null, "entries": null, "sets": null})")),
              p);
}

TEST(PresetPack, RoundTripsAFullPack) {
    LayerPreset layer;
    layer.soundID = "gm-4";
    // An explicitly empty curve takes part in the round trip as well.
    layer.velocityCurve = std::vector<uint8_t>{};
    TrackPreset preset("EP", "E-Piano", "me", "2", "keys", {"soft"}, {"gm-4"}, {layer}, {StackMacro()}, -3, 5);
    // The second entry carries a text that looks like a payload object. It must come back as
    // opaque text and not be parsed into a plain payload.
    PresetPack pack(1, 7, PresetProtection::signedPayloads,
                    {PresetCategory{"keys", std::nullopt, "Keys", 0}, PresetCategory{"ep", "keys", "EP", 1}},
                    {PresetPackEntry(preset.summary("factory:ep"), PresetPackPayload::plain(preset.payload())),
                     PresetPackEntry(preset.summary("factory:locked"), PresetPackPayload::opaque("{\"layers\":[]}"))},
                    {PresetSet("factory:set", 1, "Set", std::nullopt, "d", "", "1", {"factory:ep"}, std::nullopt)});
    std::string text = json::write(pack.toJson(), json::Style::pretty);
    PresetPack back = PresetPack::fromJson(json::parse(text));
    EXPECT_EQ(back, pack);
    // Comparing the second writing with the first catches changes in the text that object equality
    // alone would not show.
    EXPECT_EQ(json::write(back.toJson(), json::Style::pretty), text);
    EXPECT_TRUE(back.entries[0].payload.isPlain());
    EXPECT_FALSE(back.entries[1].payload.isPlain());
    EXPECT_EQ(*back.entries[1].payload.opaqueText(), "{\"layers\":[]}");
    EXPECT_EQ(back.protection, PresetProtection::signedPayloads);
    // The enumerator is signedPayloads but its text in the file is "signed", so the two must not
    // be derived from each other.
    EXPECT_EQ(back.toJson()["protection"], "signed");
}

TEST(PresetPack, ReadsWhateverTheToolWouldReject) {
    // Reading checks shape, not policy. This pack has 17 layers against a maximum of 16, schema
    // version 2, an "encrypted" mark over a plain payload and a repeated identifier, and it still
    // reads. Callers that need these limits must check them separately.
    Json manyLayers = payloadJson();
    manyLayers["layers"] = Json::array();
    for (int i = 0; i < 17; ++i) manyLayers["layers"].push_back(Json::object());
    Json pack = packWith(entryJson(manyLayers));
    pack["schemaVersion"] = 2;
    pack["protection"] = "encrypted";
    pack["entries"].push_back(pack["entries"][0]);  // duplicate identifiers
    PresetPack p = PresetPack::fromJson(pack);
    EXPECT_EQ(p.schemaVersion, 2);
    EXPECT_EQ(p.entries[0].payload.plainPayload()->layers.size(), 17u);
    EXPECT_EQ(PresetPack::maxLayerCount, 16);
}

TEST(PresetPack, ShapeErrors) {
    struct Case {
        const char* what;
        Json pack;
    };
    // Every pack below starts out valid and gets one defect, so a throw can only come from that
    // defect. The final case replaces the whole pack with an array.
    Json noSchema = packWith(entryJson(payloadJson()));
    noSchema.erase("schemaVersion");
    Json textSchema = packWith(entryJson(payloadJson()));
    textSchema["schemaVersion"] = "1";
    Json badProtection = packWith(entryJson(payloadJson()));
    badProtection["protection"] = "None";
    Json badCategory = packWith(entryJson(payloadJson()));
    // The sort key is missing here; unlike the pack's own optional keys it has no default.
    badCategory["categories"] = Json::array({Json{{"id", "a"}, {"name", "A"}}});
    Json badSet = packWith(entryJson(payloadJson()));
    // A number is not converted to text for a set's version.
    badSet["sets"] = Json::array({Json{{"version", 2}}});
    Json badSummary = packWith(entryJson(payloadJson()));
    badSummary["entries"][0]["summary"].erase("id");
    Json noPayloadKey = packWith(entryJson(payloadJson()));
    noPayloadKey["entries"][0].erase("payload");
    const Case cases[] = {{"no schema", noSchema},
                          {"schema as text", textSchema},
                          {"unknown protection", badProtection},
                          {"category without sort", badCategory},
                          {"set with numeric version", badSet},
                          {"summary without id", badSummary},
                          {"entry without payload", noPayloadKey},
                          {"not an object", Json::array()}};
    for (const Case& c : cases) EXPECT_THROW(PresetPack::fromJson(c.pack), JsonError) << c.what;
}

TEST(PresetPackPayload, NeitherPayloadObjectNorTextIsNotObjectOrString) {
    // Null is refused here although it stands for a default elsewhere in the pack. The empty
    // object fails because it lacks the four required keys.
    std::vector<Json> refused = {Json(3), Json(true), Json::array(), Json(nullptr), Json::object()};
    // Each key gives two refused payloads, one without it and one with a text in its place, which
    // makes eight.
    for (const char* key : {"layers", "macros", "parentVolumeDb", "parentPanPos"}) {
        Json missing = payloadJson();
        missing.erase(key);
        refused.push_back(missing);
        Json wrong = payloadJson();
        wrong[key] = "x";
        refused.push_back(wrong);
    }
    Json badLayer = payloadJson();
    // The fault sits inside a layer, yet the expected error is the same one with the path of the
    // payload, not of the layer.
    badLayer["layers"][0]["volumeDb"] = "loud";
    refused.push_back(badLayer);
    for (const Json& payload : refused) {
        try {
            PresetPack::fromJson(packWith(entryJson(payload)));
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << payload;
        } catch (const PresetPackPayloadCodingError& e) {
            EXPECT_EQ(e.kind(), PresetPackPayloadCodingError::Case::notObjectOrString);
            EXPECT_EQ(e.describe(), "notObjectOrString");
            // The path counts entries from zero, so a failing entry can be found in a larger pack.
            EXPECT_EQ(e.path(), "entries[0].payload");
        }
    }
}

TEST(PresetPackPayload, TextsAreOpaqueEvenWhenTheyHoldJson) {
    // The JSON type alone decides: a string stays opaque even when its content would parse as a
    // valid payload, and it is written back unchanged.
    std::string inner = json::write(payloadJson());
    PresetPackPayload p = PresetPackPayload::fromJson(Json(inner));
    EXPECT_FALSE(p.isPlain());
    EXPECT_EQ(*p.opaqueText(), inner);
    EXPECT_EQ(p.toJson(), Json(inner));
    EXPECT_TRUE(PresetPackPayload::fromJson(payloadJson()).isPlain());
    EXPECT_NE(PresetPackPayload::opaque("a"), PresetPackPayload::opaque("A"));
}

TEST(PlainPresetPayloadCodec, PassesPlainPayloadsAndRefusesOpaqueOnes) {
    // This codec handles only unprotected packs. Encoding wraps the payload as plain and decoding
    // unwraps it, so the two calls cancel out.
    PlainPresetPayloadCodec codec;
    EXPECT_EQ(codec.protection(), PresetProtection::none);
    PresetPayload payload = PresetPayload::fromJson(payloadJson());
    EXPECT_EQ(codec.decode(codec.encode(payload)), payload);
    EXPECT_EQ(codec.decode(PresetPackPayload::plain(payload)), payload);
    try {
        codec.decode(PresetPackPayload::opaque("secret"));
        ADD_FAILURE();
    } catch (const PresetPayloadCodecError& e) {
        // The error carries the protection of the codec that refused, none, and says nothing about
        // how the opaque text was made.
        EXPECT_EQ(e, PresetPayloadCodecError(PresetProtection::none));
        EXPECT_NE(e, PresetPayloadCodecError(PresetProtection::encrypted));
        EXPECT_EQ(e.describe(), "opaquePayload(none)");
    }
    // Calling through the base class reference must give the same plain result as calling the
    // concrete codec.
    const PresetPayloadCodec& generic = codec;
    EXPECT_TRUE(generic.encode(payload).isPlain());
}

TEST(PresetProtection, RawValues) {
    EXPECT_EQ(fromString<PresetProtection>("none"), PresetProtection::none);
    EXPECT_EQ(fromString<PresetProtection>("encrypted"), PresetProtection::encrypted);
    EXPECT_EQ(fromString<PresetProtection>("signed"), PresetProtection::signedPayloads);
    EXPECT_EQ(fromString<PresetProtection>("Signed"), std::nullopt);
}

// Damaged pack files must fail cleanly: every truncation of a valid pack either reads or throws
// JsonError, and bit flips never crash.
TEST(PresetPack, CorruptedTextsFailCleanly) {
    TrackPreset preset("P", "P", "a", "1", "c", {"t"}, {}, {LayerPreset()}, {StackMacro()}, 0, 0);
    PresetPack pack(1, 1, PresetProtection::none, {PresetCategory{"c", std::nullopt, "C", 0}},
                    {PresetPackEntry(preset.summary("factory:p"), PresetPackPayload::plain(preset.payload()))}, {});
    std::string text = json::write(pack.toJson());
    EXPECT_EQ(PresetPack::fromJson(json::parse(text)), pack);
    // A cut text is never whole JSON.
    for (size_t cut = 0; cut < text.size(); ++cut) {
        // The closing brace of the outer object is the last character written, so dropping even
        // one character leaves it open. Cut 0 tries the empty text.
        EXPECT_THROW(PresetPack::fromJson(json::parse(text.substr(0, cut))), JsonError) << cut;
    }
    // A damaged text is refused, or read as a pack that writes and reads back as itself.
    size_t read = 0, refused = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        // Quotes and brackets mostly upset the structure, while '1' and 'x' can slip into a text
        // or number and leave valid JSON.
        for (char replacement : {'"', '{', '[', '1', ']', 'x'}) {
            std::string damaged = text;
            damaged[at] = replacement;
            try {
                const PresetPack readBack = PresetPack::fromJson(json::parse(damaged));
                // A damaged pack may differ from the original, so it is compared with its own
                // rewritten form. Damage that reads must still give a stable value.
                EXPECT_EQ(PresetPack::fromJson(json::parse(json::write(readBack.toJson()))), readBack) << damaged;
                ++read;
            } catch (const JsonError&) {
                // Payload errors have to arrive here too: turning the key "layers" into "xayers"
                // makes the payload unreadable, so that error must be a kind of JsonError or it
                // would escape and fail the test.
                ++refused;
            }
        }
    }
    // Both counters must move, otherwise the loop would have exercised only one of the two
    // outcomes.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(read, 0u);  // a changed letter inside a text still reads
}

}  // namespace
}  // namespace qarn
