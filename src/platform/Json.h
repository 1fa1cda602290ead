#pragma once
// JSON text in and out. Values are nlohmann::json; this header keeps the heavy header out.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace qarn {

using Json = nlohmann::json;

// A JSON text that cannot be read, a value that cannot be written, or a document whose shape is
// wrong. `path` names where ("tracks[3].blocks[0].notes"); empty at the top level.
class JsonError : public Error {
public:
    JsonError(std::string path, std::string message);
    const std::string& path() const { return path_; }
    const std::string& message() const { return message_; }
    std::string describe() const override;

private:
    std::string path_;
    std::string message_;
};

namespace json {

enum class Style { compact, pretty };

// Keys sorted by code point, "/" written as "\/", non-ASCII written raw, floating-point numbers as
// the shortest text that reads back exactly (whole numbers as "2.0"), integers as integers; the
// pretty form puts one member or element per line, indented by two spaces, as `"key": value`.
// Throws JsonError (with the path of the value) on NaN or infinity, on text that is not valid
// UTF-8, and on nesting deeper than 1024 levels. The second form appends to `out`.
std::string write(const Json& value, Style style = Style::compact);
void write(const Json& value, std::string& out, Style style = Style::compact);

// Parses a whole text (surrounding white space allowed); throws JsonError on malformed input,
// invalid UTF-8, numbers out of the range of a double, trailing content or nesting deeper than
// `maxDepth` containers.
Json parse(std::string_view text, int maxDepth = 512);

// A 32-bit real stored so that it writes as the shortest text of the float ("0.1"), and reads
// back to the same float.
Json fromFloat(float value);

// Enumerations with payloads: {"caseName": {...payload...}}; a case without payload (a null
// payload) writes an empty object.
Json caseObject(std::string_view caseName, Json payload);

// The one-member-object form read back: the case name and its payload (never null). Throws
// JsonError unless `value` is an object with exactly one key whose value is an object.
std::pair<std::string, const Json*> readCase(const Json& value, const std::string& path = {});
// The payload points into `value`, so a temporary would leave it dangling.
std::pair<std::string, const Json*> readCase(Json&& value, const std::string& path = {}) = delete;

}  // namespace json

// Reads one JSON object of a record. Lenient getters take the default when the key is missing or
// null; every getter throws JsonError (with the key path) when the key is present with the wrong
// type or an out-of-range value. `require` fails when the key is missing or null.
//
// Supported T: bool, every integer type from int8_t to uint64_t (and long long), double, float,
// std::string, Json (any value). Integers must be exact and in range: 4.0 reads as 4; 4.5, true
// and 300-for-a-byte fail. Bool never reads from a number, nor a number from a bool.
class JsonReader {
public:
    // Throws JsonError when `object` is not an object.
    explicit JsonReader(const Json& object, std::string path = {});

    const Json& json() const { return *object_; }
    const std::string& path() const { return path_; }
    std::string pathOf(std::string_view key) const;

    // Present and not null.
    bool has(std::string_view key) const;
    // The raw value, or nullptr when missing or null.
    const Json* find(std::string_view key) const;

    template <class T> T get(std::string_view key, T fallback) const;
    // So that get("name", "text") reads a string rather than deducing const char*.
    std::string get(std::string_view key, const char* fallback) const;
    template <class T> std::optional<T> optional(std::string_view key) const;
    template <class T> T require(std::string_view key) const;

    // A nested object: `fn(JsonReader)`; lenient form gives `fallback` when missing/null.
    template <class Fn> auto object(std::string_view key, Fn&& fn) const {
        return fn(JsonReader(requireValue(key), pathOf(key)));
    }
    template <class Fn, class T> T object(std::string_view key, T fallback, Fn&& fn) const {
        const Json* v = find(key);
        return v ? fn(JsonReader(*v, pathOf(key))) : std::move(fallback);
    }
    template <class Fn> auto optionalObject(std::string_view key, Fn&& fn) const
        -> std::optional<decltype(fn(std::declval<JsonReader>()))> {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        return fn(JsonReader(*v, pathOf(key)));
    }

    // A list of objects: `fn(JsonReader)` per element. Missing/null gives empty unless required.
    template <class Fn> auto objects(std::string_view key, Fn&& fn, bool required = false) const {
        using T = decltype(fn(std::declval<JsonReader>()));
        std::vector<T> out;
        forEach(key, required,
                [&](const Json& item, const std::string& itemPath) { out.push_back(fn(JsonReader(item, itemPath))); });
        return out;
    }
    // A list of scalars of type T.
    template <class T> std::vector<T> list(std::string_view key, bool required = false) const;
    // A list decoded element-wise by `fn(const Json&, const std::string& path)`.
    template <class Fn> auto listOf(std::string_view key, Fn&& fn, bool required = false) const {
        using T = decltype(fn(std::declval<const Json&>(), std::declval<const std::string&>()));
        std::vector<T> out;
        forEach(key, required,
                [&](const Json& item, const std::string& itemPath) { out.push_back(fn(item, itemPath)); });
        return out;
    }

    // An enumeration stored as its wire text; `fromString` returns std::optional<E>.
    template <class E, class FromString>
    E enumeration(std::string_view key, E fallback, FromString&& fromString) const {
        auto text = optional<std::string>(key);
        if (!text) return fallback;
        return enumFrom<E>(key, *text, fromString);
    }
    template <class E, class FromString> E requireEnum(std::string_view key, FromString&& fromString) const {
        return enumFrom<E>(key, require<std::string>(key), fromString);
    }
    template <class E, class FromString>
    std::optional<E> optionalEnum(std::string_view key, FromString&& fromString) const {
        auto text = optional<std::string>(key);
        if (!text) return std::nullopt;
        return enumFrom<E>(key, *text, fromString);
    }

    [[noreturn]] void fail(std::string_view key, const std::string& message) const;

private:
    const Json& requireValue(std::string_view key) const;
    void forEach(std::string_view key, bool required,
                 const std::function<void(const Json&, const std::string&)>& fn) const;
    template <class E, class FromString>
    E enumFrom(std::string_view key, const std::string& text, FromString& fromString) const {
        std::optional<E> e = fromString(text);
        if (!e) fail(key, "unknown value \"" + text + "\"");
        return *e;
    }

    const Json* object_;
    std::string path_;
};

namespace json {
// Converts one value to T with the rules of JsonReader; `path` names it in errors.
template <class T> T as(const Json& value, const std::string& path);
}  // namespace json

}  // namespace qarn
