#pragma once
// What a project's folder holds besides its document, brought along when the project is saved into
// another folder: the stored audio its documents refer to, its history, its takes, its application
// data (".appdata": the assistant's threads and attachments, the pitch analyses) and the main
// conversation.
#include <filesystem>

#include "model/document/Arrangement.h"

namespace qarn {

class ProjectFolderCopy {
public:
    ProjectFolderCopy() = delete;

    // Copies from the project folder `from` into `to` (created when missing): the asset entries,
    // with their stored files, that `document` and the stored documents of `from` refer to (every
    // entry when those cannot all be read), and the files of "history", "takes" and ".appdata" and
    // the main thread's "ai_history.json" and "ai_memory.json" that `to` does not have yet. What `to` holds is kept; an
    // asset manifest on either side that cannot be read is logged and no audio is copied. Nothing when both name the
    // same folder. Throws FileError or AssetRepository::RepoError; files copied before a failure stay.
    static void copyOwnedFiles(const std::filesystem::path& from, const std::filesystem::path& to,
                               const Arrangement& document);
};

}  // namespace qarn
