#include "storage/ProjectFolderCopy.h"

#include <set>
#include <string>
#include <system_error>

#include "foundation/Logger.h"
#include "platform/Files.h"
#include "storage/AssetCleanupScanner.h"
#include "storage/AssetRepository.h"
#include "storage/FolderWalk.h"
#include "storage/ProjectDocument.h"
#include "storage/ProjectHistory.h"
#include "storage/ThreadStore.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

bool sameFolder(const fs::path& a, const fs::path& b) {
    if (ProjectDocument::standardizedComponents(a) == ProjectDocument::standardizedComponents(b)) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The visible files below `folder` of `from` that `to` lacks.
void copyMissingFiles(const fs::path& from, const fs::path& to, const std::string& folder) {
    folderwalk::forEachVisibleFile(from / folder, [&](const fs::path& file) {
        const auto relative = ProjectDocument::relativeAssetPath(file, from);
        if (!relative) return;
        const fs::path target = to / *relative;
        if (existsNoFollow(target)) return;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw FileError(target.parent_path(), "Could not create the folder", ec.value());
        // History archives and take documents are documents; take pictures are smaller.
        writeFileAtomically(target, readFile(file, ProjectDocument::maxDocumentBytes));
    });
}

}  // namespace

void ProjectFolderCopy::copyOwnedFiles(const fs::path& from, const fs::path& to, const Arrangement& document) {
    if (sameFolder(from, to)) return;
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) throw FileError(to, "Could not create the folder", ec.value());

    try {
        std::set<std::string> keys;
        if (auto stored = AssetCleanupScanner::referencedAssets(from)) {
            keys = std::move(*stored);
        } else {
            // A stored document that cannot be read may refer to any of them.
            for (const auto& entry : AssetRepository::loadEntriesChecked(from)) keys.insert("id:" + entry.assetID);
        }
        AssetCleanupScanner::collectReferences(document, from, keys);
        std::set<std::string> assetIDs;
        for (const std::string& key : keys)
            if (key.starts_with("id:")) assetIDs.insert(key.substr(3));
        AssetRepository::copyEntries(assetIDs, from, to);
    } catch (const AssetRepository::RepoError& error) {
        // A manifest that cannot be read names no stored file; the document is still worth saving.
        if (error.errorCase() != AssetRepository::RepoError::Case::manifestUnreadable) throw;
        Logger::warn("[ProjectDocument] 无法带上工程的音频: " + std::string(error.what()));
    }

    copyMissingFiles(from, to, ProjectHistory::historyDirectory(fs::path()).string());
    copyMissingFiles(from, to, ProjectDocument::takesDirectory(fs::path()).string());
    // The assistant's threads and attachments and the pitch analyses, which hold the user's pitch
    // edits; the main thread's conversation lies beside the document.
    copyMissingFiles(from, to, ThreadStore::appDataDirectory(fs::path()).string());
    for (const fs::path& file : {ThreadStore::historyFileURL(from, ThreadStore::mainThreadID),
                                 ThreadStore::memoryFileURL(from, ThreadStore::mainThreadID)}) {
        const fs::path target = to / file.filename();
        std::error_code status;
        if (!fs::is_regular_file(fs::symlink_status(file, status)) || existsNoFollow(target)) continue;
        writeFileAtomically(target, readFile(file, ProjectDocument::maxDocumentBytes));
    }
}

}  // namespace qarn
