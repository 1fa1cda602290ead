/*
 * Turns a name written in an instrument text into the path of an existing regular file. The name
 * is tried as written first, which needs no folder listing. When that fails, the path is rebuilt
 * one component at a time, with listings searched regardless of ASCII case. Listings are read on
 * first need and stay in the resolver's map, so a file added to a folder after its listing was
 * read is not found through a case-insensitive match.
 */
#include "sfz/FileResolver.h"

#include <sys/stat.h>

namespace qarn::sfz {

namespace {

namespace fs = std::filesystem;

// Entries read from one folder at most; a larger folder is matched by its exact names only.
constexpr std::size_t resolverListingLimit = 100000;

bool resolverIsRegular(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool resolverIsFolder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

char resolverFolded(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool resolverSameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (resolverFolded(a[i]) != resolverFolded(b[i])) return false;
    return true;
}

}  // namespace

std::string FileResolver::normalisedName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string FileResolver::foldedName(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = resolverFolded(c);
    return out;
}

const std::vector<std::string>& FileResolver::listing(const fs::path& folder) {
    // The entry is created before the folder is read, so a folder that cannot be opened is
    // remembered as empty and not tried again. The returned reference stays valid while other
    // folders are added, because std::map does not move its elements.
    auto [it, inserted] = listings_.try_emplace(folder.string());
    if (!inserted) return it->second;
    std::error_code error;
    fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        if (it->second.size() >= resolverListingLimit) break;
        it->second.push_back(entries->path().filename().string());
    }
    return it->second;
}

std::optional<fs::path> FileResolver::resolve(const fs::path& folder, std::string_view name) {
    const std::string normalised = normalisedName(name);
    if (normalised.empty() || normalised.find('\0') != std::string::npos) return std::nullopt;
    const fs::path relative(normalised);
    const fs::path exact = relative.is_absolute() ? relative : folder / relative;
    if (resolverIsRegular(exact)) return exact.lexically_normal();

    // Component by component, each matched exactly or else ignoring case.
    fs::path at = relative.is_absolute() ? relative.root_path() : folder;
    std::vector<fs::path> parts;
    for (const auto& part : relative.relative_path()) parts.push_back(part);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part = parts[i].string();
        const bool last = i + 1 == parts.size();
        // Dots are appended without a lookup, since directory iteration leaves them out. A
        // trailing slash gives an empty last part, and the regular-file check at the end settles
        // such names.
        if (part.empty() || part == "." || part == "..") {
            at /= part;
            continue;
        }
        fs::path next = at / part;
        if (!(last ? resolverIsRegular(next) : resolverIsFolder(next))) {
            bool found = false;
            for (const auto& entry : listing(at)) {
                if (!resolverSameIgnoringCase(entry, part)) continue;
                fs::path candidate = at / entry;
                // The kind is tested as well as the name, so a folder called "KICK.wav" does not
                // hide a file "Kick.wav". Among several fitting entries the first in listing order
                // wins.
                if (last ? resolverIsRegular(candidate) : resolverIsFolder(candidate)) {
                    next = std::move(candidate);
                    found = true;
                    break;
                }
            }
            if (!found) return std::nullopt;
        }
        at = std::move(next);
    }
    if (!resolverIsRegular(at)) return std::nullopt;
    return at.lexically_normal();
}

}  // namespace qarn::sfz
