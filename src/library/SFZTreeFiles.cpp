/*
 * These helpers read instrument text, list folders and choose names for samples in a shared
 * folder. Failures of the listings and reads are reported as an empty optional, so a caller can
 * tell "could not look" from "nothing there". `placeSample` only decides: it copies nothing and
 * does not add to `taken`, so the caller must record each result before asking for the next.
 */
#include "library/SFZTreeFiles.h"

#include <system_error>

#include "foundation/PathComponent.h"
#include "platform/Files.h"
#include "platform/SHA256.h"
#include "platform/Unicode.h"

namespace qarn::sfztree {

namespace fs = std::filesystem;

bool hasInstrumentExtension(std::string_view path) {
    // Without this test the subtraction below would wrap around for short paths.
    if (path.size() < 4) return false;
    const std::string_view tail = path.substr(path.size() - 4);
    return tail[0] == '.' && (tail[1] == 's' || tail[1] == 'S') && (tail[2] == 'f' || tail[2] == 'F') &&
           (tail[3] == 'z' || tail[3] == 'Z');
}

std::optional<std::string> readInstrumentText(const fs::path& file) {
    try {
        std::string text = readFile(file, maxInstrumentBytes);
        if (!unicode::isValidUTF8(text)) return std::nullopt;
        return text;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

std::optional<Listing> listRecursively(const fs::path& folder) {
    std::error_code ec;
    // With these options links to folders are not entered, and a folder that refuses access is an
    // error rather than silently skipped.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return std::nullopt;
    Listing out;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string path = it->path().lexically_relative(folder).generic_string();
        // A separate code keeps a failed type query from ending the listing; such an entry still
        // appears in `paths`.
        std::error_code kind;
        // The path is copied here before the next line moves it away. `is_directory` follows the
        // link, so a dangling link is listed but not counted as a linked folder.
        if (it->is_symlink(kind) && fs::is_directory(it->path(), kind)) out.linkedFolders.push_back(path);
        out.paths.push_back(std::move(path));
    }
    // An iterator that fails to advance becomes the end iterator and leaves the loop, so this test
    // is what tells a broken-off listing from a complete one.
    if (ec) return std::nullopt;
    return out;
}

std::optional<std::vector<std::string>> listFolder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        out.push_back(it->path().filename().string());
    }
    if (ec) return std::nullopt;
    return out;
}

namespace {

bool sfzTreeSameContent(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
    // Comparing sizes first spares hashing both files when they cannot be equal.
    const auto sizeA = fs::file_size(a, ec);
    if (ec) return false;
    const auto sizeB = fs::file_size(b, ec);
    if (ec || sizeA != sizeB) return false;
    try {
        return SHA256::hashFile(a) == SHA256::hashFile(b);
    } catch (const Error&) {
        // A file that cannot be hashed counts as different, so `placeSample` moves on to another
        // name instead of reusing a file it could not verify.
        return false;
    }
}

// The number goes before the last dot: "kick.wav" with 2 gives "kick-2.wav". A name without a dot,
// or whose only dot comes first, gets it at the end: ".kit" gives ".kit-2".
std::string sfzTreeCandidate(const std::string& name, int n) {
    if (n == 1) return name;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + "-" + std::to_string(n);
    return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

}  // namespace

std::optional<SamplePlacement> placeSample(const fs::path& folder, const std::string& name, const fs::path& source,
                                           const std::map<std::string, fs::path>& taken) {
    for (int n = 1; n <= 10000; ++n) {
        const std::string candidate = sfzTreeCandidate(name, n);
        if (!pathcomponent::isPlain(candidate)) continue;
        // Names given earlier in the run are checked before the folder, since their files may not
        // be there yet. If "kick.wav" was given to a different source, the search goes straight on
        // to "kick-2.wav".
        if (const auto given = taken.find(candidate); given != taken.end()) {
            if (sfzTreeSameContent(source, given->second)) return SamplePlacement{candidate, false};
            continue;
        }
        if (!existsNoFollow(folder / candidate)) return SamplePlacement{candidate, true};
        if (sfzTreeSameContent(source, folder / candidate)) return SamplePlacement{candidate, false};
    }
    return std::nullopt;
}

}  // namespace qarn::sfztree
