#pragma once
// Replaces one file so that a reader sees the old content or the new, never a mixture, and a
// failed replacement leaves the old file as it was. Bytes of any kind go through `write(bytes)`;
// JSON goes through `write(value)`, pretty-printed with sorted keys by the platform's writer.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

class AtomicJSONFile {
public:
    AtomicJSONFile() = delete;

    // A temporary file in the target's folder is written and flushed, then renamed over the
    // target and the folder flushed; an existing target keeps its permissions. The folder must
    // exist. Throws FileError; on failure the target is untouched and no side file remains.
    static void write(std::string_view bytes, const std::filesystem::path& url);

    // Encodes `value` (throws JsonError before touching anything, e.g. for NaN) and writes it.
    // Named apart from `write` because text converts to Json implicitly.
    static void writeJSON(const Json& value, const std::filesystem::path& url);

    // The stored form: pretty (two-space indent), keys in ascending order, "/" as "\/", UTF-8,
    // no line break after the last bracket. The same value always gives the same bytes.
    static std::string encode(const Json& value);

    // A date as records of these files store it: ISO-8601 text ("2026-01-02T03:04:05Z") when
    // `iso8601Dates`, else seconds since 2001-01-01 as a number.
    static Json encodeDate(Date date, bool iso8601Dates);
};

}  // namespace qarn
