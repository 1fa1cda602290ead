/*
 * Copies a file beside itself under a marked and time-stamped name, from the bytes at hand or else
 * from disk.
 */
#include "storage/KeptAsideCopy.h"

#include <system_error>

#include "platform/Files.h"
#include "platform/UUID.h"
#include "storage/PathComponent.h"

namespace qarn {

namespace fs = std::filesystem;

std::optional<fs::path> keepCopyAside(const fs::path& file, std::string_view mark,
                                      const std::optional<std::string>& bytes) {
    if (!existsNoFollow(file)) return std::nullopt;
    const std::string base = file.filename().string() + std::string(mark) + pathcomponent::utcStamp();
    fs::path copy = file.parent_path() / base;
    // A second copy within the same stamp would meet the first one's name, hence the suffix.
    if (existsNoFollow(copy)) copy = file.parent_path() / (base + "-" + UUID::random().string().substr(0, 8));
    if (bytes) {
        writeFileAtomically(copy, *bytes);
        return copy;
    }
    std::error_code ec;
    fs::copy_file(file, copy, fs::copy_options::none, ec);
    if (ec) {
        // Removing the partial copy uses its own error code, so `ec` still holds the reason.
        std::error_code ignored;
        fs::remove(copy, ignored);
        throw FileError(copy, "copy", ec.value());
    }
    return copy;
}

}  // namespace qarn
