/*
 * Builds, serialises and compares single catalogue entries. The kind steers reading: preset kinds
 * take their content from "payload", templates from "meta", and the remaining fields are read
 * alike for all kinds. Writing does not consult the kind and puts out whichever optional parts are
 * present. Nested content is converted by its own type, with the JSON path handed down.
 */
#include "model/catalogue/OfficialContentItem.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

// Stores everything as given; nothing checks here that payload or meta suits the kind.
OfficialContentItem::OfficialContentItem(std::string id, OfficialContentKind kind, int64_t revision, int64_t seq,
                                         bool deleted, std::optional<std::string> updatedAt,
                                         std::optional<OfficialContentPayload> payload,
                                         std::optional<OfficialContentTemplateMeta> meta,
                                         std::optional<std::string> url, std::optional<std::string> sha256,
                                         std::optional<int64_t> sizeBytes)
    : id(std::move(id)), kind(kind), revision(revision), seq(seq), deleted(deleted), updatedAt(std::move(updatedAt)),
      payload(std::move(payload)), meta(std::move(meta)), url(std::move(url)), sha256(std::move(sha256)),
      sizeBytes(sizeBytes) {}

std::optional<OfficialPresetPayload> OfficialContentItem::presetPayload() const {
    // Two things can be missing: the payload itself, or preset content inside it, as with a preset
    // set. The result is a copy, so it stays valid after the item is gone.
    if (!payload) return std::nullopt;
    if (const auto* p = payload->presetPayload()) return *p;
    return std::nullopt;
}

Json OfficialContentItem::toJson() const {
    Json out{{"id", id}, {"kind", std::string(toString(kind))}, {"revision", revision}, {"seq", seq}};
    // Written only when true; fromJson takes a missing key as false, so the value survives the
    // round trip.
    if (deleted) out["deleted"] = true;
    catalogue_json::putOptional(out, "updated_at", updatedAt);
    if (payload) out["payload"] = payload->toJson();
    if (meta) out["meta"] = meta->toJson();
    catalogue_json::putOptional(out, "url", url);
    catalogue_json::putOptional(out, "sha256", sha256);
    catalogue_json::putOptional(out, "size_bytes", sizeBytes);
    return out;
}

OfficialContentItem OfficialContentItem::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Only the fields common to all kinds are set at construction, because the kind must be known
    // before the content can be read.
    OfficialContentItem item(r.require<std::string>("id"),
                             r.requireEnum<OfficialContentKind>("kind", fromString<OfficialContentKind>),
                             r.get<int64_t>("revision", 1), r.get<int64_t>("seq", 0), r.get<bool>("deleted", false));
    item.updatedAt = r.optional<std::string>("updated_at");
    item.url = r.optional<std::string>("url");
    item.sha256 = r.optional<std::string>("sha256");
    item.sizeBytes = r.optional<int64_t>("size_bytes");
    // Content under the key of another kind is ignored: a template's "payload" or a preset's
    // "meta" is not read. A new kind needs a branch here, or its items would load without content.
    switch (item.kind) {
        case OfficialContentKind::trackPreset:
            // The has() test keeps missing content as an absent optional instead of asking the
            // reader for an object that is not there.
            if (r.has("payload"))
                item.payload = OfficialContentPayload::trackPreset(r.object("payload", [](const JsonReader& p) {
                    return OfficialPresetPayload::fromJson(p.json(), p.path());
                }));
            break;
        case OfficialContentKind::presetSet:
            if (r.has("payload"))
                item.payload = OfficialContentPayload::presetSet(
                    r.object("payload", [](const JsonReader& p) { return PresetSet::fromJson(p.json(), p.path()); }));
            break;
        case OfficialContentKind::templateProject:
            if (r.has("meta"))
                item.meta = r.object("meta", [](const JsonReader& m) {
                    return OfficialContentTemplateMeta::fromJson(m.json(), m.path());
                });
            break;
    }
    return item;
}

bool OfficialContentItem::operator==(const OfficialContentItem& o) const {
    using catalogue_text::equal;
    // Revision and sequence number count too, so identical content under a new revision is a
    // different item. Texts go through catalogue_text, while payload and meta use their own
    // operators.
    return equal(id, o.id) && kind == o.kind && revision == o.revision && seq == o.seq && deleted == o.deleted &&
           equal(updatedAt, o.updatedAt) && payload == o.payload && meta == o.meta && equal(url, o.url) &&
           equal(sha256, o.sha256) && sizeBytes == o.sizeBytes;
}

}  // namespace qarn
