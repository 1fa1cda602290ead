/*
 * Reads and writes template metadata whose localised fields arrive in two shapes. Decoding sends
 * name and summary through decodeLocalized, which turns unusable input into nothing, and reads the
 * other keys through JsonReader. Writing gives the localised fields as objects whichever shape
 * they came in, so a decoded meta need not be written back key for key. The full constructor and
 * the decoder both normalise `signedBy`, which keeps metas from either source comparable.
 */
#include "model/catalogue/OfficialContentTemplateMeta.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

OfficialContentTemplateMeta::OfficialContentTemplateMeta(
    InlineLocalizedText name, std::optional<InlineLocalizedText> summary, std::optional<std::string> style,
    std::optional<int64_t> bpm, std::optional<std::string> key, std::optional<std::string> mode,
    std::optional<int64_t> order, std::optional<std::string> version, std::optional<std::string> minAppVersion,
    std::optional<std::string> signedBy)
    : name(std::move(name)), summary(std::move(summary)), style(std::move(style)), bpm(bpm), key(std::move(key)),
      mode(std::move(mode)), order(order), version(std::move(version)), minAppVersion(std::move(minAppVersion)),
      signedBy(catalogue_text::normalizedOptional(signedBy)) {}

std::optional<InlineLocalizedText> OfficialContentTemplateMeta::decodeLocalized(const Json& object,
                                                                                const std::string& mainKey,
                                                                                const std::string& englishKey) {
    // On a value that is not an object, find returns end(), so such input reads as absent.
    auto it = object.find(mainKey);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) {
        std::optional<std::string> zh = it->get<std::string>();
        std::optional<std::string> en;
        // The English key is looked up only beside a main text. If the main key is missing or
        // null, an English text alone gives nothing.
        auto e = object.find(englishKey);
        if (e != object.end() && e->is_string()) en = e->get<std::string>();
        // Each language is dropped on its own: a blank "name" beside "nameEn": "Lofi" still gives
        // a text with only English.
        if (zh && catalogue_text::isBlank(*zh)) zh.reset();
        if (en && catalogue_text::isBlank(*en)) en.reset();
        if (!zh && !en) return std::nullopt;
        return InlineLocalizedText{zh, en};
    }
    // A JsonError from the object form stops here, so a malformed name or summary does not reject
    // the whole meta; other exceptions pass through.
    try {
        return InlineLocalizedText::fromJson(*it, mainKey);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

Json OfficialContentTemplateMeta::toJson() const {
    // The name is written even when it holds no text. Key styles are mixed, "minAppVersion" beside
    // "signed_by", and must match those read in fromJson.
    Json out{{"name", name.toJson()}};
    if (summary) out["summary"] = summary->toJson();
    catalogue_json::putOptional(out, "style", style);
    catalogue_json::putOptional(out, "bpm", bpm);
    catalogue_json::putOptional(out, "key", key);
    catalogue_json::putOptional(out, "mode", mode);
    catalogue_json::putOptional(out, "order", order);
    catalogue_json::putOptional(out, "version", version);
    catalogue_json::putOptional(out, "minAppVersion", minAppVersion);
    catalogue_json::putOptional(out, "signed_by", signedBy);
    return out;
}

OfficialContentTemplateMeta OfficialContentTemplateMeta::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    OfficialContentTemplateMeta m;
    // The name is not optional in the struct, so an unusable one becomes an empty localised text,
    // whereas the summary stays absent.
    m.name = decodeLocalized(json, "name", "nameEn").value_or(InlineLocalizedText{});
    m.summary = decodeLocalized(json, "summary", "summaryEn");
    m.style = r.optional<std::string>("style");
    m.bpm = r.optional<int64_t>("bpm");
    m.key = r.optional<std::string>("key");
    m.mode = r.optional<std::string>("mode");
    m.order = r.optional<int64_t>("order");
    m.version = r.optional<std::string>("version");
    m.minAppVersion = r.optional<std::string>("minAppVersion");
    m.signedBy = catalogue_text::normalizedOptional(r.optional<std::string>("signed_by"));
    return m;
}

bool OfficialContentTemplateMeta::operator==(const OfficialContentTemplateMeta& o) const {
    using catalogue_text::equal;
    // The numbers are compared as optionals, so an absent `bpm` or `order` differs from 0.
    return name == o.name && summary == o.summary && equal(style, o.style) && bpm == o.bpm && equal(key, o.key) &&
           equal(mode, o.mode) && order == o.order && equal(version, o.version) &&
           equal(minAppVersion, o.minAppVersion) && equal(signedBy, o.signedBy);
}

}  // namespace qarn
