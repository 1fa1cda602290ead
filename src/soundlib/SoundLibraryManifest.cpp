/*
 * Turns the JSON of a sample library manifest into a checked value and back, and does the same for
 * the record of an installed library. Manifest bytes pass through three stages: parsing, reading
 * by `fromJson`, which sets types and defaults and insists on a version, and `validate`, which
 * judges paths, digests and addresses. A manifest built by `fromJson` alone has skipped that last
 * stage. The functions share no state, and a broken rule surfaces as an exception at the first
 * offence.
 */
#include "soundlib/SoundLibraryManifest.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn {

// The base class is initialised before the members, so the lambda still reads `text` whole; only
// afterwards is it moved into `text_`.
SoundLibraryManifestError::SoundLibraryManifestError(Kind kind, std::string text)
    : Error([&] {
          switch (kind) {
              case Kind::invalidPath: return "音色库清单路径非法：" + text;
              case Kind::invalidChecksum: return "音色库清单校验值非法：" + text;
              case Kind::missingVersion: return std::string("音色库清单缺少版本号");
          }
          // Reached only by a value outside the enumeration, since each named kind returns above.
          return text;
      }()),
      kind_(kind), text_(std::move(text)) {}

SoundLibraryManifestError SoundLibraryManifestError::invalidPath(std::string text) {
    return {Kind::invalidPath, std::move(text)};
}
SoundLibraryManifestError SoundLibraryManifestError::invalidChecksum(std::string text) {
    return {Kind::invalidChecksum, std::move(text)};
}
SoundLibraryManifestError SoundLibraryManifestError::missingVersion() { return {Kind::missingVersion, {}}; }

std::string SoundLibraryManifestError::describe() const {
    switch (kind_) {
        case Kind::invalidPath: return "invalidPath(" + quotedLiteral(text_) + ")";
        case Kind::invalidChecksum: return "invalidChecksum(" + quotedLiteral(text_) + ")";
        case Kind::missingVersion: return "missingVersion";
    }
    return "missingVersion";
}

std::string quotedLiteral(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where `char` is signed, a UTF-8 byte would be negative and pass the `< 0x20` test below;
        // the unsigned copy prevents that.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char buffer[16];
                    snprintf(buffer, sizeof buffer, "\\u{%x}", byte);
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

SoundLibraryManifest SoundLibraryManifest::fromJson(const Json& value) {
    JsonReader reader(value);
    SoundLibraryManifest manifest;
    manifest.schemaVersion = reader.get<int64_t>("schemaVersion", 1);
    // Trimming comes before the emptiness test, so a version of blanks alone counts as missing,
    // and the stored version has no surrounding space.
    manifest.version = unicode::trimmed(reader.get<std::string>("version", std::string()));
    if (manifest.version.empty()) throw SoundLibraryManifestError::missingVersion();
    manifest.minAppVersion = reader.optional<std::string>("minAppVersion");
    manifest.publishedAt = reader.optional<std::string>("publishedAt");
    manifest.releaseNotes = reader.optional<std::string>("releaseNotes");
    // The archive as a whole may be absent, but one that is present must carry its address, size
    // and digest.
    manifest.archive = reader.optionalObject("archive", [](const JsonReader& r) {
        return Archive{r.require<std::string>("url"), r.require<int64_t>("size"), r.require<std::string>("sha256")};
    });
    manifest.filesBaseURL = reader.optional<std::string>("filesBaseURL");
    manifest.files = reader.objects("files", [](const JsonReader& r) {
        return File{r.require<std::string>("path"), r.require<int64_t>("size"), r.require<std::string>("sha256")};
    });
    manifest.removedFiles = reader.list<std::string>("removedFiles");
    return manifest;
}

// Absent optional values leave their key out, while the two lists are written even when empty.
Json SoundLibraryManifest::toJson() const {
    Json out = Json::object();
    out["schemaVersion"] = schemaVersion;
    out["version"] = version;
    if (minAppVersion) out["minAppVersion"] = *minAppVersion;
    if (publishedAt) out["publishedAt"] = *publishedAt;
    if (releaseNotes) out["releaseNotes"] = *releaseNotes;
    if (archive) out["archive"] = Json{{"url", archive->url}, {"size", archive->size}, {"sha256", archive->sha256}};
    if (filesBaseURL) out["filesBaseURL"] = *filesBaseURL;
    // Starting from an explicit array makes an empty list come out as []; a default-constructed
    // value would be written as null.
    Json list = Json::array();
    for (const auto& file : files)
        list.push_back(Json{{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
    out["files"] = std::move(list);
    Json removed = Json::array();
    for (const auto& path : removedFiles) removed.push_back(path);
    out["removedFiles"] = std::move(removed);
    return out;
}

std::string SoundLibraryManifest::encode() const { return json::write(toJson()); }

SoundLibraryManifest SoundLibraryManifest::decode(std::string_view bytes) {
    auto manifest = fromJson(json::parse(bytes));
    manifest.validate();
    return manifest;
}

// Judges a trimmed copy, so blanks around a path cannot hide a leading slash or a dot component.
// The caller's string is left as it was.
bool SoundLibraryManifest::isValidRelativePath(const std::string& path) {
    const std::string t = unicode::trimmed(path);
    if (t.empty() || t == "." || t == "..") return false;
    if (t.front() == '/' || t.find('\\') != std::string::npos || t.find(':') != std::string::npos) return false;
    // A NUL would cut the path short where the system reads it.
    if (t.find('\0') != std::string::npos) return false;
    // Each round cuts out the text between two slashes. "a//b" fails on the empty component at
    // index 2, and "drums/" fails because the last component starts at the end of the text and is
    // empty.
    size_t start = 0;
    while (true) {
        const size_t slash = t.find('/', start);
        const std::string_view component(t.data() + start, (slash == std::string::npos ? t.size() : slash) - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

void SoundLibraryManifest::validateRelativePath(const std::string& path) {
    if (!isValidRelativePath(path)) throw SoundLibraryManifestError::invalidPath(path);
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits, in either letter case. The error carries
// `context`, the file's path or "archive", rather than the digest.
void SoundLibraryManifest::validateChecksum(const std::string& digest, const std::string& context) {
    bool ok = digest.size() == 64;
    // `isxdigit` is undefined for negative arguments other than EOF, which a signed `char` could
    // produce, hence the cast.
    for (size_t i = 0; ok && i < digest.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(digest[i])) != 0;
    if (!ok) throw SoundLibraryManifestError::invalidChecksum(context);
}

void SoundLibraryManifest::validate() const {
    for (const auto& file : files) {
        validateRelativePath(file.path);
        validateChecksum(file.sha256, file.path);
    }
    for (const auto& path : removedFiles) validateRelativePath(path);
    if (archive) {
        validateChecksum(archive->sha256, "archive");
        // A size of zero or less is reported under the checksum kind, with a text such as "archive
        // size 0", so the kind alone does not tell it from a bad digest.
        if (archive->size < 1)
            throw SoundLibraryManifestError::invalidChecksum("archive size " + std::to_string(archive->size));
    }
    if (filesBaseURL) {
        const auto parts = URLParts::parse(*filesBaseURL);
        // The parser forgives "http:///x" by taking "x" as the host; the text itself must name one.
        const auto authority = filesBaseURL->find("://");
        const bool namesHost = authority != std::string::npos && authority + 3 < filesBaseURL->size() &&
                               (*filesBaseURL)[authority + 3] != '/';
        if (!parts || !namesHost || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
            throw SoundLibraryManifestError::invalidPath(*filesBaseURL);
    }
}

int64_t SoundLibraryManifest::totalBytes() const {
    int64_t total = 0;
    for (const auto& file : files) {
        // Overflow needs both operands to have the same sign, so the sign of `file.size` tells
        // which limit was passed. The sum ends there, because the wrapped value left in `total` is
        // meaningless.
        if (__builtin_add_overflow(total, file.size, &total))
            return file.size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return total;
}

// Inside the parentheses the names mean the parameters, which hide the members of the same name.
SoundLibraryRegistration::SoundLibraryRegistration(int64_t schemaVersion, std::string version, std::string mode,
                                                   std::string installedAt, int64_t fileCount, int64_t totalBytes)
    : schemaVersion(schemaVersion), version(std::move(version)), mode(std::move(mode)),
      installedAt(std::move(installedAt)), fileCount(fileCount), totalBytes(totalBytes) {}

// Count and byte total are taken from the manifest, but the schema version is the record's own 1,
// whatever the manifest states.
SoundLibraryRegistration::SoundLibraryRegistration(std::string version, std::string mode,
                                                   const SoundLibraryManifest& manifest, Date date)
    : schemaVersion(1), version(std::move(version)), mode(std::move(mode)), installedAt(date.iso8601()),
      fileCount(static_cast<int64_t>(manifest.files.size())), totalBytes(manifest.totalBytes()) {}

// A braced list is evaluated left to right, so with several keys missing the error concerns the
// first in this order.
SoundLibraryRegistration SoundLibraryRegistration::fromJson(const Json& value) {
    JsonReader reader(value);
    return {reader.require<int64_t>("schemaVersion"), reader.require<std::string>("version"),
            reader.require<std::string>("mode"),      reader.require<std::string>("installedAt"),
            reader.require<int64_t>("fileCount"),     reader.require<int64_t>("totalBytes")};
}

// Unlike a manifest, a record gets no check of its values after reading; mode and date are
// accepted as any string.
SoundLibraryRegistration SoundLibraryRegistration::decode(std::string_view bytes) {
    return fromJson(json::parse(bytes));
}

Json SoundLibraryRegistration::toJson() const {
    return Json{{"schemaVersion", schemaVersion}, {"version", version},     {"mode", mode},
                {"installedAt", installedAt},     {"fileCount", fileCount}, {"totalBytes", totalBytes}};
}

}  // namespace qarn
