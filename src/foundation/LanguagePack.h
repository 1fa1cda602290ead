#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Error.h"

namespace qarn {

// A pack entry: a plain text, or texts keyed by plural category.
struct PackValue {
    using Forms = std::map<std::string, std::string>;
    std::variant<std::string, Forms> value;

    static PackValue text(std::string t) { return PackValue{std::move(t)}; }
    static PackValue plural(Forms forms) { return PackValue{std::move(forms)}; }

    bool isText() const { return std::holds_alternative<std::string>(value); }
    const std::string* textValue() const { return std::get_if<std::string>(&value); }
    const Forms* forms() const { return std::get_if<Forms>(&value); }

    // Text: nothing left after trimming space characters of any width and tabs (line breaks are
    // content). Plural: no form at all.
    bool isBlank() const;
    // Placeholder names of the text, or the union over all forms.
    std::set<std::string> placeholderNames() const;

    bool operator==(const PackValue&) const = default;
};

class L10nPackError : public Error {
public:
    enum class Case { unsupportedSchema, badMeta, emptyPack };
    static L10nPackError unsupportedSchema(std::int64_t schemaVersion);
    static L10nPackError badMeta(const std::string& fields);
    static L10nPackError emptyPack();

    Case errorCase() const { return case_; }
    std::string describe() const override { return what(); }

private:
    L10nPackError(Case c, std::string description) : Error(std::move(description)), case_(c) {}
    Case case_;
};

// A language pack file: {"meta": {...}, "strings": {key: text or {category: text}}}.
struct LanguagePack {
    struct Meta {
        std::string lang;
        std::string name;
        std::string englishName;
        std::int64_t version = 0;
        std::int64_t schemaVersion = 0;
        std::optional<std::string> minAppVersion;
        std::string pluralRule;
        bool operator==(const Meta&) const = default;
    };
    using Strings = std::map<std::string, PackValue>;

    Meta meta;
    Strings strings;

    // Decodes and validates a pack's JSON text. Throws JsonError for malformed JSON or a wrong
    // shape, L10nPackError for a pack that is well-formed but unacceptable.
    static LanguagePack decode(std::string_view jsonText);
    static LanguagePack fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;

    bool operator==(const LanguagePack&) const = default;
};

}  // namespace qarn
