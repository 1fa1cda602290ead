/*
 * Pins how official content is read from and written to JSON: items, their payloads and template
 * metadata, pages of changes, the manifest, tombstones and write receipts. An item's kind decides
 * which of its parts are read, so a payload cannot be read by itself. Reading fills in defaults,
 * while a required field that is missing, or a value of the wrong type, generally ends in a
 * JsonError. Many tests write a value and read it back to show that the two directions agree. The
 * last test feeds damaged and extreme input through the same path.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "model/catalogue/OfficialContentChanges.h"
#include "model/catalogue/OfficialContentItem.h"
#include "model/catalogue/OfficialContentManifest.h"
#include "model/catalogue/OfficialContentWriteReceipt.h"
#include "model/catalogue/OfficialTombstone.h"
#include "platform/Json.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keySetOf;

OfficialContentItem readItem(const std::string& text) { return OfficialContentItem::fromJson(json::parse(text)); }

// A preset payload holds two parts, the summary and the preset body, and both are required. It is
// kept as text so that the tests can splice it into a larger document.
const char* presetPayloadText = R"({"summary": {"id": "cloud:pad", "name": "Pad"},
    "payload": {"layers": [{"soundID": "gm-88"}], "macros": [], "parentVolumeDb": 0, "parentPanPos": 0}})";

TEST(OfficialContentKind, RawValues) {
    const char* raws[] = {"track_preset", "preset_set", "template"};
    // Ties each raw text to its position in allCases, so reordering the enumeration's list fails
    // here too.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(toString(official_content_kind::allCases[i]), raws[i]);
        EXPECT_EQ(fromString<OfficialContentKind>(raws[i]), official_content_kind::allCases[i]);
    }
    // The kinds use snake case on the wire, and the camel case spelling is not accepted as an
    // alias.
    EXPECT_EQ(fromString<OfficialContentKind>("trackPreset"), std::nullopt);
}

TEST(OfficialContentItem, MinimalItemReadsDefaultsAndWritesFourKeys) {
    OfficialContentItem item = readItem(R"({"id": "official:a", "kind": "track_preset"})");
    EXPECT_EQ(item.revision, 1);
    EXPECT_EQ(item.seq, 0);
    EXPECT_FALSE(item.deleted);
    // One check covers the optional fields: if any of them is set, the whole condition becomes
    // true.
    EXPECT_FALSE(item.updatedAt || item.payload || item.meta || item.url || item.sha256 || item.sizeBytes);
    // Absent fields and a false "deleted" are left out, but revision and seq are written even at
    // their defaults.
    EXPECT_EQ(keySetOf(item.toJson()), (std::set<std::string>{"id", "kind", "revision", "seq"}));
    // An explicit null counts as absent for optional fields. The identifier is different: null
    // there is an error.
    EXPECT_EQ(readItem(R"({"id": "official:a", "kind": "track_preset", "deleted": null, "seq": null})"), item);
}

TEST(OfficialContentItem, KindDecidesWhatIsRead) {
    // A preset item does not take metadata, so "meta" is passed over and the field stays empty.
    OfficialContentItem preset = readItem(
        std::string(R"({"id": "official:pad", "kind": "track_preset", "meta": {"name": 5},
        "payload": )") +
        presetPayloadText + "}");
    // ASSERT guards the dereferences that follow.
    ASSERT_TRUE(preset.presetPayload());
    // The text carries no schema version, so this is the default.
    EXPECT_EQ(preset.presetPayload()->schemaVersion, 1);
    EXPECT_EQ(preset.presetPayload()->payload.layers[0].soundID, "gm-88");
    EXPECT_FALSE(preset.meta);

    // The payload is a string here, which would make a track_preset item fail. It passes because a
    // template takes its metadata and download fields instead.
    OfficialContentItem templ = readItem(std::string(R"({"id": "official:template-x", "kind": "template",
        "payload": "ignored", "meta": {"name": "模板", "bpm": 90}, "url": "https://e/x.qarnpkg",
        "sha256": "ab", "size_bytes": 1234})"));
    EXPECT_FALSE(templ.payload);
    ASSERT_TRUE(templ.templateMeta());
    EXPECT_EQ(templ.templateMeta()->bpm, 90);
    EXPECT_EQ(templ.sizeBytes, 1234);

    OfficialContentItem set = readItem(R"({"id": "official:s", "kind": "preset_set", "payload": {"id": "cloud:s"}})");
    ASSERT_TRUE(set.payload && set.payload->set());
    EXPECT_EQ(set.payload->set()->id, "cloud:s");
    // The typed accessor answers for its own kind of payload; a set payload makes it empty.
    EXPECT_FALSE(set.presetPayload());
    EXPECT_FALSE(readItem(R"({"id": "official:s", "kind": "preset_set"})").payload);

    for (const OfficialContentItem& item : {preset, templ, set}) {
        // The round trip goes through real text rather than just the JSON tree, so number and
        // string formatting are covered as well.
        EXPECT_EQ(OfficialContentItem::fromJson(json::parse(json::write(item.toJson()))), item);
    }
    EXPECT_EQ(set.toJson()["payload"]["id"], "cloud:s");  // bare carried value
    // Work on a copy, as the original is still needed to show that a live item has no "deleted"
    // key.
    OfficialContentItem deleted = set;
    deleted.deleted = true;
    EXPECT_EQ(deleted.toJson()["deleted"], true);
    EXPECT_FALSE(set.toJson().contains("deleted"));
}

TEST(OfficialContentItem, MalformedItemsFail) {
    // Reading does not coerce: "2" is no revision, "yes" is no flag and 1.5 is no sequence number.
    // A payload that does not fit its kind fails the whole item instead of being dropped, for
    // example one with a summary but no body.
    const char* bad[] = {
        R"({"kind": "track_preset"})",
        R"({"id": "official:a"})",
        R"({"id": null, "kind": "track_preset"})",
        R"({"id": "official:a", "kind": "sound"})",
        R"({"id": "official:a", "kind": "track_preset", "revision": "2"})",
        R"({"id": "official:a", "kind": "track_preset", "seq": 1.5})",
        R"({"id": "official:a", "kind": "track_preset", "deleted": "yes"})",
        R"({"id": "official:a", "kind": "track_preset", "size_bytes": "12"})",
        R"({"id": "official:a", "kind": "track_preset", "payload": {"summary": {"id": "x"}}})",
        R"({"id": "official:a", "kind": "track_preset", "payload": {"payload": {}}})",
        R"({"id": "official:a", "kind": "track_preset", "payload": "text"})",
        R"({"id": "official:a", "kind": "preset_set", "payload": {"version": 2}})",
        R"({"id": "official:a", "kind": "template", "meta": {"bpm": "fast"}})",
        R"({"id": "official:a", "kind": "template", "meta": []})",
        R"({"id": 7, "kind": "template"})",
    };
    for (const char* text : bad) EXPECT_THROW(readItem(text), JsonError) << text;
}

TEST(OfficialContentPayload, StandaloneReadIsRefused) {
    try {
        // The second argument is the place in the document; the error must carry it unchanged.
        OfficialContentPayload::fromJson(json::parse(presetPayloadText), "items[2].payload");
        // Reached when nothing was thrown, which would otherwise let the test pass unnoticed.
        ADD_FAILURE();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.message(), "OfficialContentPayload 需要 kind 上下文（由 item 解码）");
        EXPECT_EQ(e.path(), "items[2].payload");
    }
    PresetSet s;
    s.id = "cloud:x";
    // The payload adds no wrapper and no tag for its kind when written. A reader therefore depends
    // on the kind stored in the item.
    EXPECT_EQ(OfficialContentPayload::presetSet(s).toJson(), s.toJson());
}

TEST(OfficialContentTemplateMeta, LocalisedNamesFromTextsOrObjects) {
    struct Case {
        const char* text;
        InlineLocalizedText name;
        std::optional<InlineLocalizedText> summary;
    };
    // A plain text pairs with its "En" sibling, while an object holds both languages and makes the
    // sibling ignored. Blank text counts as missing, but text with content keeps its spaces, as "
    // 流行 " does. "nameEn" needs a "name" key beside it, even an empty one. Values of the wrong
    // type are dropped without an error. With nothing left, the name becomes an empty value,
    // whereas the summary becomes absent.
    const Case cases[] = {
        {R"({"name": "流行", "nameEn": "Pop"})", {"流行", "Pop"}, std::nullopt},
        {R"({"name": "  ", "nameEn": "Pop"})", {std::nullopt, "Pop"}, std::nullopt},
        {R"({"name": " 流行 ", "nameEn": "  "})", {" 流行 ", std::nullopt}, std::nullopt},
        {R"({"name": "流行", "nameEn": 5})", {"流行", std::nullopt}, std::nullopt},
        {R"({"name": {"zh": "流行"}})", {"流行", std::nullopt}, std::nullopt},
        {R"({"name": {"zh": "流行"}, "nameEn": "ignored"})", {"流行", std::nullopt}, std::nullopt},
        {R"({"name": {"zh": 1}})", {}, std::nullopt},
        {R"({"name": 5})", {}, std::nullopt},
        {R"({"nameEn": "Pop"})", {}, std::nullopt},
        {R"({"name": "", "nameEn": ""})", {}, std::nullopt},
        {R"({"summary": ""})", {}, std::nullopt},
        {R"({"summary": "", "summaryEn": "Sum"})", {}, InlineLocalizedText{std::nullopt, "Sum"}},
        {R"({"summary": {"en": "Sum"}})", {}, InlineLocalizedText{std::nullopt, "Sum"}},
        {R"({"summary": []})", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        OfficialContentTemplateMeta m = OfficialContentTemplateMeta::fromJson(json::parse(c.text));
        EXPECT_EQ(m.name, c.name) << c.text;
        EXPECT_EQ(m.summary, c.summary) << c.text;
        Json written = m.toJson();
        // Writing uses the object form whichever form was read, even for an empty name, and the
        // sibling keys disappear into it.
        EXPECT_TRUE(written["name"].is_object());
        EXPECT_FALSE(written.contains("nameEn"));
        EXPECT_FALSE(written.contains("summaryEn"));
        EXPECT_EQ(OfficialContentTemplateMeta::fromJson(written), m) << c.text;
    }
    EXPECT_EQ(json::write(
                  OfficialContentTemplateMeta::fromJson(json::parse(R"({"name": "流行", "nameEn": "Pop"})")).toJson()),
              R"({"name":{"en":"Pop","zh":"流行"}})");
}

TEST(OfficialContentTemplateMeta, OtherFieldsAndSigner) {
    OfficialContentTemplateMeta m = OfficialContentTemplateMeta::fromJson(json::parse(
        R"({"name": "n", "style": "pop", "bpm": 120, "key": "C", "mode": "major", "order": 3, "version": "2",
            "minAppVersion": "1.2.0", "signed_by": "  Qarn  "})"));
    // The signer is trimmed, and a blank one counts as absent. The constructor does the same, so a
    // value built in code equals one that was read.
    EXPECT_EQ(m.signedBy, "Qarn");
    EXPECT_EQ(m.order, 3);
    EXPECT_EQ(OfficialContentTemplateMeta::fromJson(m.toJson()), m);
    EXPECT_EQ(OfficialContentTemplateMeta::fromJson(json::parse(R"({"signed_by": "   "})")).signedBy, std::nullopt);
    EXPECT_EQ(OfficialContentTemplateMeta(InlineLocalizedText{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, " s ")
                  .signedBy,
              "s");
    // The leniency for names does not extend to these fields: a wrong type here is an error.
    for (const char* bad : {R"({"bpm": 1.5})", R"({"order": "1"})", R"({"signed_by": 1})", R"({"style": {}})"})
        EXPECT_THROW(OfficialContentTemplateMeta::fromJson(json::parse(bad)), JsonError) << bad;
}

TEST(OfficialContentChanges, PagesReadWholeOrNotAtAll) {
    OfficialContentChanges empty = OfficialContentChanges::fromJson(json::parse("{}"));
    EXPECT_EQ(empty, OfficialContentChanges());
    // The four keys are written even for an empty page, in contrast to items, which leave absent
    // fields out.
    EXPECT_EQ(json::write(empty.toJson()), R"({"cursor":0,"has_more":false,"items":[],"tombstones":[]})");
    EXPECT_EQ(OfficialContentChanges::fromJson(json::parse(R"({"items": null, "has_more": null})")), empty);

    OfficialContentChanges page = OfficialContentChanges::fromJson(json::parse(
        R"({"cursor": 42, "has_more": true, "items": [{"id": "official:a", "kind": "template"}],
            "tombstones": [{"id": "official:b", "seq": 41, "deleted_at": "2025-01-01T00:00:00Z"}, {"id": "official:c"}]})"));
    EXPECT_EQ(page.cursor, 42);
    EXPECT_TRUE(page.hasMore);
    ASSERT_EQ(page.tombstones.size(), 2u);
    // The second tombstone has no sequence number and gets 0; the identifier is the part it cannot
    // do without.
    EXPECT_EQ(page.tombstones[1].seq, 0);
    EXPECT_EQ(OfficialContentChanges::fromJson(page.toJson()), page);

    // One bad entry rejects the page as a whole. A caller therefore cannot advance its cursor past
    // an entry that was skipped.
    for (const char* bad : {R"({"cursor": "42"})", R"({"cursor": 4.5})", R"({"has_more": 1})",
                            R"({"items": [{"id": "official:a", "kind": "mystery"}]})",
                            R"({"tombstones": [{"seq": 1}]})", R"({"items": {}})", R"({"tombstones": [null]})"})
        EXPECT_THROW(OfficialContentChanges::fromJson(json::parse(bad)), JsonError) << bad;
}

TEST(OfficialContentManifest, SnakeCaseKeysAndDefaults) {
    // The camel case key is not recognised, so the 9 is passed over and the default 1 applies.
    OfficialContentManifest m = OfficialContentManifest::fromJson(json::parse(R"({"schemaVersion": 9})"));
    EXPECT_EQ(m.schemaVersion, 1);
    EXPECT_EQ(m.cursor, 0);
    EXPECT_EQ(json::write(m.toJson()), R"({"cursor":0,"schema_version":1})");

    OfficialContentManifest full = OfficialContentManifest::fromJson(json::parse(
        R"({"schema_version": 2, "cursor": 10, "published_at": "p", "publisher": "Qarn", "kinds": ["track_preset", "sound"],
            "server_time": "t"})"));
    // Kinds are kept as plain texts here. "sound" is accepted although an item of that kind fails
    // to read, so a manifest may announce kinds this code cannot handle.
    EXPECT_EQ(full.kinds, (std::vector<std::string>{"track_preset", "sound"}));
    EXPECT_EQ(OfficialContentManifest::fromJson(full.toJson()), full);
    EXPECT_THROW(OfficialContentManifest::fromJson(json::parse(R"({"kinds": [1]})")), JsonError);
    EXPECT_THROW(OfficialContentManifest::fromJson(json::parse(R"({"cursor": "1"})")), JsonError);
    EXPECT_EQ(OfficialContentManifest::fromJson(json::parse(R"({"kinds": []})")).kinds, std::vector<std::string>{});
}

TEST(OfficialTombstoneAndReceipt, Defaults) {
    EXPECT_THROW(OfficialTombstone::fromJson(json::parse(R"({"seq": 3})")), JsonError);
    OfficialTombstone t = OfficialTombstone::fromJson(json::parse(R"({"id": "official:x"})"));
    EXPECT_EQ(t.seq, 0);
    // With no deletion time, the key is left out instead of being written as null.
    EXPECT_EQ(keySetOf(t.toJson()), (std::set<std::string>{"id", "seq"}));

    // A receipt has no required field, so even its identifier defaults, to empty text. Wrong types
    // still fail.
    OfficialContentWriteReceipt r = OfficialContentWriteReceipt::fromJson(json::parse("{}"));
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.revision, 1);
    EXPECT_EQ(r.seq, 0);
    r.updatedAt = "now";
    EXPECT_EQ(OfficialContentWriteReceipt::fromJson(r.toJson()), r);
    EXPECT_THROW(OfficialContentWriteReceipt::fromJson(json::parse(R"({"revision": "2"})")), JsonError);
}

// The feed comes from the network: deep nesting, huge numbers, odd types and truncations must all
// end in a JsonError, never a crash.
TEST(OfficialContentChanges, HostileFeedsFailCleanly) {
    // Depth is the point here: 100000 nested arrays would overflow the stack of a reader that
    // recursed without a limit. The error may come from parsing or from reading, as both run
    // inside the check.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(OfficialContentChanges::fromJson(json::parse(deep)), JsonError);
    // Here the nesting sits inside a payload, within an otherwise ordinary item.
    std::string deepItem = R"({"items": [{"id": "official:a", "kind": "track_preset", "payload": )" +
                           std::string(5000, '[') + std::string(5000, ']') + "}]}";
    EXPECT_THROW(OfficialContentChanges::fromJson(json::parse(deepItem)), JsonError);
    const char* hostile[] = {
        R"({"cursor": 1e400})",
        R"({"cursor": 9223372036854775808})",
        R"({"items": [{"id": "official:a", "kind": "track_preset", "size_bytes": 1e30}]})",
        R"({"items": [{"id": "\ud800", "kind": "track_preset"}]})",
        R"({"items": [{"id": "official:a", "kind": "track_preset", "payload": {"summary": {"id": "x"},
            "payload": {"layers": [{"velocityCurve": [1e300]}], "macros": [], "parentVolumeDb": 0, "parentPanPos": 0}}}]})",
        R"({"items": [{"id": "official:a", "kind": "track_preset", "payload": {"summary": {"id": "x"},
            "payload": {"layers": [], "macros": [], "parentVolumeDb": 1e300, "parentPanPos": 0}}}]})",
        R"({"items": [{"id": "official:a", "kind": "track_preset", "payload": {"summary": {"id": "x", "version": true},
            "payload": {"layers": [], "macros": [], "parentVolumeDb": 0, "parentPanPos": 0}}}]})",
        R"({"items": [{"id": "official:a", "kind": "track_preset", "payload": {"summary": {"id": "x"},
            "payload": {"layers": [], "macros": [{"mappings": [{"layerID": "zz"}]}], "parentVolumeDb": 0, "parentPanPos": 0}}}]})",
        R"({"tombstones": [{"id": "a", "seq": true}]})",
        R"("changes")",
    };
    for (const char* text : hostile) {
        try {
            OfficialContentChanges::fromJson(json::parse(text));
            // Only JsonError is caught, so another exception type leaves the test body and counts
            // as a failure.
            ADD_FAILURE() << text;
        } catch (const JsonError&) {}
    }
    std::string valid = std::string(
                            R"({"cursor": 3, "items": [{"id": "official:pad", "kind": "track_preset", "payload": )") +
                        presetPayloadText + R"(}], "tombstones": [{"id": "official:x", "seq": 2}]})";
    // Makes sure the full text is good first; otherwise the cuts below would merely repeat one
    // unrelated error.
    ASSERT_NO_THROW(OfficialContentChanges::fromJson(json::parse(valid)));
    // Tries each proper prefix, from empty text to one byte short, including cuts inside a key or
    // a number. The loop demands no particular result; it fails if something other than a
    // JsonError escapes.
    for (size_t cut = 0; cut < valid.size(); ++cut) {
        try {
            OfficialContentChanges::fromJson(json::parse(valid.substr(0, cut)));
        } catch (const JsonError&) {}
    }
}

}  // namespace
}  // namespace qarn
