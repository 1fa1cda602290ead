#include "foundation/AtomicJSONFile.h"

#include "platform/Files.h"

namespace qarn {

void AtomicJSONFile::write(std::string_view bytes, const std::filesystem::path& url) {
    // The platform writer renames the flushed temporary file straight over the target: there is
    // no moment at which the target name is missing, as there would be when the old file were
    // moved aside first.
    writeFileAtomically(url, bytes);
}

void AtomicJSONFile::writeJSON(const Json& value, const std::filesystem::path& url) { write(encode(value), url); }

std::string AtomicJSONFile::encode(const Json& value) { return json::write(value, json::Style::pretty); }

Json AtomicJSONFile::encodeDate(Date date, bool iso8601Dates) {
    if (iso8601Dates) return Json(date.iso8601());
    return Json(date.timeIntervalSinceReferenceDate());
}

}  // namespace qarn
