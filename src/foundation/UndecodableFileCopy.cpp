/*
 * Saves content that cannot be used as a stamped copy beside the original, which stays in place.
 * `keepUnloadableFileAside` reads and tests a file and leaves the naming and writing to
 * `keepUndecodableCopy`.
 */
#include "foundation/UndecodableFileCopy.h"

#include <system_error>

#include "foundation/PathComponent.h"
#include "platform/Files.h"
#include "platform/UUID.h"

namespace qarn {

namespace fs = std::filesystem;

fs::path keepUndecodableCopy(const fs::path& original, const std::string& copyPrefix,
                             const std::optional<std::string>& bytes) {
    const fs::path folder = original.parent_path();
    const std::string stamp = pathcomponent::utcStamp();
    fs::path copy = folder / (copyPrefix + stamp);
    // The stamp only resolves whole seconds, so a second copy within the same second gets eight
    // random characters added.
    if (existsNoFollow(copy)) copy = folder / (copyPrefix + stamp + "-" + UUID::random().string().substr(0, 8));
    // Writing the given bytes preserves exactly what the caller read, even if the file has changed
    // since.
    if (bytes) {
        writeFileAtomically(copy, *bytes);
        return copy;
    }
    std::error_code ec;
    fs::copy_file(original, copy, fs::copy_options::none, ec);
    if (ec) {
        // The cleanup has its own code so that `ec` still holds the copy error for the throw.
        std::error_code ignored;
        fs::remove(copy, ignored);
        throw FileError(copy, "copy", ec.value());
    }
    return copy;
}

std::optional<fs::path> keepUnloadableFileAside(const fs::path& file, const std::string& copyPrefix,
                                                bool (*wouldFailToLoad)(const std::string& bytes)) {
    if (!existsNoFollow(file)) return std::nullopt;
    std::optional<std::string> bytes;
    try {
        bytes = readFile(file);
    } catch (const FileError&) {
        // Unreadable: copy the file itself.
        (void)keepUndecodableCopy(file, copyPrefix, std::nullopt);
        return std::nullopt;
    }
    if (!wouldFailToLoad(*bytes)) return std::nullopt;
    return keepUndecodableCopy(file, copyPrefix, bytes);
}

}  // namespace qarn
