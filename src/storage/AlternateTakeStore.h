#pragma once
// Alternate takes: named, complete copies of the arrangement kept in the project's "takes"
// folder, one sub-folder per take named by its identifier, holding the record "take.json", the
// document "arrangement.json" (a project document snapshot) and optional pictures in "ui".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/AlternateTake.h"
#include "model/document/Arrangement.h"
#include "platform/UUID.h"

namespace qarn {

class AlternateTakeStore {
public:
    AlternateTakeStore() = delete;

    static constexpr const char* takeSavedNotification = "TakeSaved";
    static constexpr const char* recordFileName = "take.json";
    static constexpr const char* documentFileName = "arrangement.json";
    static constexpr const char* picturesDirectoryName = "ui";

    static std::filesystem::path takeDirectory(const UUID& takeID, const std::filesystem::path& projectRoot);

    // Writes the document first and the record last, so a take is listed only once its document
    // is in place and a folder without a record is known to be unfinished. Both are encoded before
    // anything is touched. Returns `metadata` unchanged; throws FileError or JsonError. A failure
    // after the folder was made leaves it behind, until a listing a day later.
    static AlternateTake capture(const Arrangement& arrangement, const std::filesystem::path& projectRoot,
                                 const AlternateTake& metadata);

    // Readable records, oldest first (equal times in folder-name order). A folder named as a take
    // that holds no record at all is what a capture cut short left, and is removed once neither it
    // nor anything in it was modified for a day. Never throws.
    static std::vector<AlternateTake> listTakes(const std::filesystem::path& projectRoot);

    // The take's document; its version is not checked. Throws FileError or JsonError.
    static Arrangement loadArrangement(const UUID& takeID, const std::filesystem::path& projectRoot);

    // The document of the newest listed take; nothing when there is none or it cannot be read
    // (older takes are not tried).
    static std::optional<Arrangement> latestArrangement(const std::filesystem::path& projectRoot);

    // Replaces the record in the take's existing folder. Throws FileError or JsonError.
    static void updateMetadata(const AlternateTake& take, const std::filesystem::path& projectRoot);

    // Removes the take's folder and everything in it. Throws FileError, also when it is missing.
    static void deleteTake(const UUID& takeID, const std::filesystem::path& projectRoot);

    // The picture file for an interface name in the take's "ui" folder; touches nothing. A name
    // that could point outside that folder (empty, ".", "..", holding "/" or NUL, too long) has
    // no picture: the result is then an empty path.
    static std::filesystem::path uiPNGURL(const UUID& takeID, const std::string& interface,
                                          const std::filesystem::path& projectRoot);

    // Creates the "ui" folder when missing and replaces the picture atomically. Every failure,
    // an unusable interface name included, is swallowed.
    static void writeUIPNG(std::string_view bytes, const UUID& takeID, const std::string& interface,
                           const std::filesystem::path& projectRoot);
};

}  // namespace qarn
