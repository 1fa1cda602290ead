/*
 * Turns the bundled JSON sound catalogue into a checked, sorted list of entries, and that list
 * into `Sound` values in a requested language. `bundled` loads once through `loadBundled`, which
 * reads the resource and passes its bytes to `decode`. There each element goes through
 * `normalizeCatalogEntry`, which refuses it or corrects some of its fields and records the reason
 * in `issues`. Damage to the outer structure gives an empty catalogue and a warning, while a bad
 * entry costs only itself.
 */
#include "library/OfficialSoundCatalog.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "foundation/KitResources.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// The catalogue is release data of a few hundred entries; anything near this bound is not ours.
constexpr uint64_t maxOfficialCatalogBytes = 32ull << 20;

// The fallbacks differ by language. In Chinese an empty `zh` gives way to `en`; otherwise a
// present `en` is used as it is and `zh` serves only when `en` is absent. With neither, the result
// is empty, as for an entry without a summary.
std::string officialCatalogText(bool chinese, const std::optional<std::string>& zh,
                                const std::optional<std::string>& en) {
    if (chinese) {
        if (zh && !zh->empty()) return *zh;
        if (en) return *en;
        return zh.value_or(std::string());
    }
    if (en) return *en;
    return zh.value_or(std::string());
}

// A whole number read as a signed 64-bit value; any other value counts as absent.
std::optional<int64_t> catalogInteger(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    try {
        return json::as<int64_t>(*value, {});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Values are not converted: an "id" given as the number 12 counts as absent, and its entry is then
// refused for an empty id.
std::optional<std::string> catalogString(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An explicit null is treated like a missing key. The pointer refers into `object`, which must
// outlive it.
const Json* catalogMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

struct CatalogText {
    std::string zh;
    std::optional<std::string> en;
};

// A text in Chinese with an optional English version: a string, or {"zh", "en"}.
std::optional<CatalogText> catalogLocalizedText(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return CatalogText{unicode::trimmed(value->get<std::string>()), std::nullopt};
    if (!value->is_object()) return std::nullopt;
    CatalogText text;
    if (auto zh = catalogString(catalogMember(*value, "zh"))) text.zh = unicode::trimmed(*zh);
    if (auto en = catalogString(catalogMember(*value, "en"))) {
        std::string trimmedEN = unicode::trimmed(*en);
        if (!trimmedEN.empty()) text.en = std::move(trimmedEN);
    }
    return text;
}

// Shared by all entries of one `decode` call, so duplicates are found across the list and the
// first entry to claim an id or location keeps it.
struct CatalogCleaning {
    std::vector<std::string> issues;
    std::unordered_set<std::string> seenIDs;
    std::unordered_set<std::string> seenLocations;
};

// Returns nothing when the entry is refused, after adding one issue. Id, family, program, name and
// location can refuse an entry; bank and gmFallback are clamped; summary, tags, isDrum and sort
// fall back silently.
std::optional<OfficialSoundCatalog::Entry> normalizeCatalogEntry(const Json& raw, size_t position,
                                                                 CatalogCleaning& cleaning) {
    const std::string head = "第 " + std::to_string(position) + " 条";
    const std::string id = unicode::trimmed(catalogString(catalogMember(raw, "id")).value_or(""));
    if (id.empty()) {
        cleaning.issues.push_back(head + "：id 为空，拒绝");
        return std::nullopt;
    }
    // These prefixes are reserved for built-in and plug-in sounds, as the message says, so an id
    // such as "gm-1" is refused. The comparison is case-sensitive.
    for (const char* reserved : {"gm-", "drumkit-", "ext:"}) {
        if (id.starts_with(reserved)) {
            cleaning.issues.push_back(head + "：id「" + id + "」占用内置/插件命名空间，拒绝");
            return std::nullopt;
        }
    }
    // The id is claimed before the remaining checks. If this entry is refused further down, a
    // later one with the same id is still reported as a duplicate.
    if (!cleaning.seenIDs.insert(id).second) {
        cleaning.issues.push_back(id + "：重复 id，拒绝后出现条目");
        return std::nullopt;
    }
    const std::string familyText = unicode::trimmed(catalogString(catalogMember(raw, "family")).value_or(""));
    const auto family = fromString<InstrumentFamily>(familyText);
    if (!family) {
        cleaning.issues.push_back(id + "：未知 family「" + familyText + "」，拒绝");
        return std::nullopt;
    }
    const auto program = catalogInteger(catalogMember(raw, "program"));
    if (!program || *program < 0 || *program > 127) {
        cleaning.issues.push_back(id + "：program 缺失或越界，拒绝");
        return std::nullopt;
    }
    auto name = catalogLocalizedText(catalogMember(raw, "name"));
    if (!name || (name->zh.empty() && !name->en)) {
        cleaning.issues.push_back(id + "：名称为空，拒绝");
        return std::nullopt;
    }
    // From here on `nameZH` is never empty: {"en": "Piano"} gives "Piano" in both languages.
    if (name->zh.empty()) name->zh = *name->en;

    int64_t bank = 0;
    if (const auto given = catalogInteger(catalogMember(raw, "bank"))) {
        // Clamping makes the later cast to 16 bits exact: 70000 becomes 65535 and -1 becomes 0,
        // each with an issue. An absent or non-integer bank is 0 without one.
        bank = std::clamp<int64_t>(*given, 0, 65535);
        if (bank != *given) cleaning.issues.push_back(id + "：bank 越界，钳制为 " + std::to_string(bank));
    }
    // The default is the program number, already known to lie in 0 to 127, so only a value given
    // in the file can be clamped, such as 200 to 127.
    const int64_t givenFallback = catalogInteger(catalogMember(raw, "gmFallback")).value_or(*program);
    const int64_t gmFallback = std::clamp<int64_t>(givenFallback, 0, 127);
    if (gmFallback != givenFallback)
        cleaning.issues.push_back(id + "：gmFallback 越界，钳制为 " + std::to_string(gmFallback));

    // Built from the clamped bank, so entries with banks 65535 and 70000 collide when family and
    // program agree. Unlike the id, a location is claimed only by an entry that has passed every
    // check.
    const std::string location = std::string(toString(*family)) + "/" + std::to_string(bank) + "/" +
                                 std::to_string(*program);
    if (cleaning.seenLocations.count(location)) {
        cleaning.issues.push_back(id + "：资产定位 " + location + " 重复，拒绝");
        return std::nullopt;
    }
    cleaning.seenLocations.insert(location);

    OfficialSoundCatalog::Entry entry;
    entry.id = id;
    entry.nameZH = std::move(name->zh);
    entry.nameEN = std::move(name->en);
    if (const auto summary = catalogLocalizedText(catalogMember(raw, "summary"));
        summary && (!summary->zh.empty() || summary->en)) {
        entry.summaryZH = summary->zh;
        entry.summaryEN = summary->en;
    }
    // A single non-string element drops the whole tag list, but not the entry. Otherwise tags are
    // trimmed and deduplicated in file order: [" warm ", "warm", "", "soft"] gives "warm", "soft".
    if (const Json* tags = catalogMember(raw, "tags");
        tags && tags->is_array() &&
        std::all_of(tags->begin(), tags->end(), [](const Json& t) { return t.is_string(); })) {
        std::set<std::string> kept;
        for (const Json& tag : *tags) {
            std::string text = unicode::trimmed(tag.get<std::string>());
            if (text.empty() || !kept.insert(text).second) continue;
            entry.tags.push_back(std::move(text));
        }
    }
    if (const Json* isDrum = catalogMember(raw, "isDrum"); isDrum && isDrum->is_boolean())
        entry.isDrum = isDrum->get<bool>();
    // Entries without a usable "sort" count as 0 and so come after negative values and before
    // positive ones.
    entry.sort = catalogInteger(catalogMember(raw, "sort")).value_or(0);
    entry.family = *family;
    entry.bank = static_cast<uint16_t>(bank);
    entry.program = static_cast<uint8_t>(*program);
    entry.gmFallback = static_cast<uint8_t>(gmFallback);
    return entry;
}

}  // namespace

bool OfficialSoundCatalog::isChinese(std::string_view language) {
    // Only the prefix counts, in any letter case, so "zh-Hans" and "ZH" both select Chinese.
    return unicode::lowercased(language).starts_with("zh");
}

std::vector<Sound> OfficialSoundCatalog::makeSounds(const std::string& language) const {
    const bool chinese = isChinese(language);
    std::vector<Sound> out;
    out.reserve(sounds.size());
    for (const Entry& entry : sounds) {
        Sound sound;
        sound.id = entry.id;
        sound.origin = SoundOrigin::builtin;
        sound.name = officialCatalogText(chinese, entry.nameZH, entry.nameEN);
        sound.summary = officialCatalogText(chinese, entry.summaryZH, entry.summaryEN);
        sound.tags = entry.tags;
        sound.isDrum = entry.isDrum;
        sound.gmFallback = entry.gmFallback;
        sound.asset = SoundAssetRef::builtinAsset(entry.family, entry.bank, entry.program);
        out.push_back(std::move(sound));
    }
    return out;
}

OfficialSoundCatalog OfficialSoundCatalog::decode(std::string_view bytes) {
    Json top;
    int64_t schemaVersion = currentSchemaVersion;
    // Points into `top`, which is declared outside the `try` so that it is still alive when the
    // entries are read.
    const Json* list = nullptr;
    try {
        top = json::parse(bytes);
        if (!top.is_object()) throw JsonError({}, "the top level is not an object");
        // A missing version means the current one, but a version that is not an integer fails the
        // whole decode.
        if (const Json* version = catalogMember(top, "schemaVersion"))
            schemaVersion = json::as<int64_t>(*version, "schemaVersion");
        list = catalogMember(top, "sounds");
        if (list && !list->is_array()) throw JsonError("sounds", "not an array");
    } catch (const std::exception& e) {
        Logger::warn("[OfficialSounds] official-sounds.json 解码失败：" + describeError(e), logSource, __LINE__);
        return OfficialSoundCatalog{};
    }

    CatalogCleaning cleaning;
    std::vector<Entry> entries;
    // A catalogue without "sounds" is accepted as an empty one and logs no warning.
    if (list) {
        size_t position = 0;
        for (const Json& element : *list) {
            // Counts from 1 and includes refused elements, so the number in an issue matches the
            // element's place in the file.
            ++position;
            if (!element.is_object()) {
                cleaning.issues.push_back("第 " + std::to_string(position) + " 条：字段类型非法，拒绝");
                continue;
            }
            if (auto entry = normalizeCatalogEntry(element, position, cleaning)) entries.push_back(std::move(*entry));
        }
    }
    // A newer version is only noted; its entries have already been read by the current rules.
    if (schemaVersion > currentSchemaVersion)
        cleaning.issues.push_back("schemaVersion " + std::to_string(schemaVersion) + " 高于当前 " +
                                  std::to_string(currentSchemaVersion) + "——按当前解析");

    std::vector<std::pair<std::string, Entry>> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) {
        // The normalised key is computed once per entry instead of in each comparison. It serves
        // sorting only; the entry keeps its id as written.
        std::string key = unicode::normalizedNFC(entry.id);
        keyed.emplace_back(std::move(key), std::move(entry));
    }
    // UTF-8 byte order is code-point order.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.sort != b.second.sort) return a.second.sort < b.second.sort;
        return a.first < b.first;
    });
    OfficialSoundCatalog catalog;
    catalog.schemaVersion = schemaVersion;
    catalog.issues = std::move(cleaning.issues);
    for (auto& [key, entry] : keyed) catalog.sounds.push_back(std::move(entry));
    return catalog;
}

OfficialSoundCatalog OfficialSoundCatalog::loadBundled() {
    const auto url = KitResources::bundle().url("official-sounds", "json", "OfficialSounds");
    std::string bytes;
    try {
        // Thrown so that a missing resource takes the same path as a failed read: a warning and an
        // empty catalogue.
        if (!url) throw Error("missing");
        bytes = readFile(*url, maxOfficialCatalogBytes);
    } catch (const std::exception&) {
        Logger::warn("[OfficialSounds] official-sounds.json 未装载（Kit 资源缺失）——仅内置 GM 库可用", logSource,
                     __LINE__);
        return OfficialSoundCatalog{};
    }
    return decode(bytes);
}

const OfficialSoundCatalog& OfficialSoundCatalog::bundled() {
    // Initialised once, safely even when several threads make the first call. An empty result from
    // a failed load is kept too, so there is no second attempt while the process runs.
    static const OfficialSoundCatalog catalog = loadBundled();
    return catalog;
}

}  // namespace qarn
