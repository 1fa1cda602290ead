/*
 * Turns a language pack's JSON into a checked LanguagePack and back. decode parses the text and
 * hands it to fromJson, which reads the meta fields, converts the entries through decodeValue and
 * only then checks the result, so a returned pack has schemaVersion 1, a non-empty lang, name and
 * englishName, and at least one string. toJson writes the same shape. Failures leave as
 * exceptions, and no state is kept between calls.
 */
#include "foundation/LanguagePack.h"

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Space characters of any width and tabs; line breaks are content.
bool isSpaceOrTab(char32_t c) {
    if (c == '\t') return true;
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
    return unicode::isWhiteSpace(c);
}

// The path serves error messages only: a wrong form "one" of the key "files" is reported under a
// path ending in ".files.one". An empty object is accepted and becomes a plural without forms,
// which isBlank reports as blank.
PackValue decodeValue(const Json& value, const std::string& path) {
    if (value.is_string()) return PackValue::text(value.get<std::string>());
    if (value.is_object()) {
        PackValue::Forms forms;
        for (const auto& [category, text] : value.items())
            forms.emplace(category, json::as<std::string>(text, path + "." + category));
        return PackValue::plural(std::move(forms));
    }
    throw JsonError(path, "expected a text or an object of texts");
}

}  // namespace

bool PackValue::isBlank() const {
    // Form texts are not looked at: {"one": ""} is not blank, {} is.
    if (const Forms* f = forms()) return f->empty();
    const std::string& text = *textValue();
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto cp = unicode::decodeUTF8(text, offset);
        // A byte sequence that is not valid UTF-8 counts as content. An empty text never enters
        // the loop and is blank.
        if (!cp.valid || !isSpaceOrTab(cp.value)) return false;
        offset += cp.length;
    }
    return true;
}

std::set<std::string> PackValue::placeholderNames() const {
    if (const std::string* text = textValue()) return L10n::placeholderNames(*text);
    std::set<std::string> names;
    // merge drops names already collected, so a placeholder used in several forms appears once.
    for (const auto& [category, text] : *forms()) names.merge(L10n::placeholderNames(text));
    return names;
}

L10nPackError L10nPackError::unsupportedSchema(std::int64_t schemaVersion) {
    return L10nPackError(Case::unsupportedSchema,
                         "unsupportedSchema(" + std::to_string(schemaVersion) + ")——不支持的 schemaVersion");
}

L10nPackError L10nPackError::badMeta(const std::string& fields) {
    return L10nPackError(Case::badMeta, "badMeta——meta 字段非法: " + fields);
}

L10nPackError L10nPackError::emptyPack() {
    return L10nPackError(Case::emptyPack, "emptyPack——包为空（lang/name/strings 缺失）");
}

LanguagePack LanguagePack::decode(std::string_view jsonText) { return fromJson(json::parse(jsonText)); }

LanguagePack LanguagePack::fromJson(const Json& value) {
    JsonReader root(value);
    LanguagePack pack;
    pack.meta = root.object("meta", [](const JsonReader& meta) {
        Meta m;
        m.lang = meta.require<std::string>("lang");
        m.name = meta.require<std::string>("name");
        m.englishName = meta.require<std::string>("englishName");
        m.version = meta.require<std::int64_t>("version");
        m.schemaVersion = meta.require<std::int64_t>("schemaVersion");
        m.minAppVersion = meta.optional<std::string>("minAppVersion");
        m.pluralRule = meta.require<std::string>("pluralRule");
        return m;
    });
    const Json* strings = root.find("strings");
    // fail has to leave by an exception, because the next line dereferences the pointer.
    if (!strings) root.fail("strings", "missing");
    if (!strings->is_object()) root.fail("strings", "expected an object");
    for (const auto& [key, entry] : strings->items())
        pack.strings.emplace(key, decodeValue(entry, root.pathOf("strings") + "." + key));

    // Runs after everything is decoded, so a wrongly shaped pack raises a JSON error even if its
    // schemaVersion is not 1 either.
    if (pack.meta.schemaVersion != 1) throw L10nPackError::unsupportedSchema(pack.meta.schemaVersion);
    if (pack.meta.lang.empty() || pack.meta.name.empty() || pack.meta.englishName.empty())
        throw L10nPackError::badMeta("lang/name/englishName");
    // Only an empty "strings" object gets here; an absent one has failed above.
    if (pack.strings.empty()) throw L10nPackError::emptyPack();
    return pack;
}

Json LanguagePack::toJson() const {
    Json m = Json::object();
    m["lang"] = meta.lang;
    m["name"] = meta.name;
    m["englishName"] = meta.englishName;
    m["version"] = meta.version;
    m["schemaVersion"] = meta.schemaVersion;
    // Left out when unset, so that reading the JSON back gives nullopt again.
    if (meta.minAppVersion) m["minAppVersion"] = *meta.minAppVersion;
    m["pluralRule"] = meta.pluralRule;
    Json s = Json::object();
    for (const auto& [key, value] : strings) {
        if (const std::string* text = value.textValue()) s[key] = *text;
        else s[key] = Json(*value.forms());
    }
    return Json{{"meta", std::move(m)}, {"strings", std::move(s)}};
}

}  // namespace qarn
