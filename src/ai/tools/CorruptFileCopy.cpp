/*
 * Saves a copy of an unreadable file beside the original, from the bytes already read or else by
 * copying the file, and reports failure as text.
 */
#include "ai/tools/CorruptFileCopy.h"

#include <system_error>

#include "platform/Files.h"
#include "platform/UUID.h"
#include "storage/PathComponent.h"

namespace qarn::CorruptFileCopy {

namespace fs = std::filesystem;

std::optional<std::string> keepAside(const fs::path& file, const std::optional<std::string>& bytes) {
    if (!existsNoFollow(file)) return std::nullopt;
    const std::string name = file.filename().string() + ".corrupt-" + pathcomponent::utcStamp();
    fs::path copy = file.parent_path() / name;
    // The stamp's name may be taken by an earlier copy, so eight random characters are added.
    if (existsNoFollow(copy)) copy = file.parent_path() / (name + "-" + UUID::random().string().substr(0, 8));
    try {
        if (bytes) {
            writeFileAtomically(copy, *bytes);
        } else {
            std::error_code ec;
            fs::copy_file(file, copy, fs::copy_options::none, ec);
            if (ec) {
                // A second error code keeps the cleanup from overwriting the copy's own error in
                // ec.
                std::error_code ignored;
                fs::remove(copy, ignored);
                return ec.message();
            }
        }
    } catch (const FileError& error) {
        return error.describe();
    }
    return std::nullopt;
}

}  // namespace qarn::CorruptFileCopy
