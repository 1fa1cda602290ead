#pragma once
// Finds files in a project's asset folder that no stored document of the project refers to, so
// that they can be reviewed and deleted. When in doubt it reports nothing: a document it cannot
// judge, or a manifest it cannot read, means no candidates.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/document/Arrangement.h"

namespace qarn {

class AssetCleanupScanner {
public:
    AssetCleanupScanner() = delete;

    struct Candidate {
        std::string id;  // path relative to the project root, "assets/..."
        std::filesystem::path url;
        int64_t sizeBytes = 0;
        bool operator==(const Candidate&) const = default;
    };

    // Unreferenced files below "assets", sorted by `id`. Documents counted: the project document,
    // its history archives, alternate takes, chat-thread and session states (their documents and
    // undo snapshots) and the legacy migration archive. Empty when the project document cannot
    // be read or is newer than this version, when a chat-thread or session state is there but
    // cannot be read, or when the manifest cannot be decoded (or is missing while documents name
    // assets by identifier).
    static std::vector<Candidate> scan(const std::filesystem::path& projectRoot);

    // Removes the candidates' files; gives how many were removed.
    static int deleteCandidates(const std::vector<Candidate>& candidates);

    // Reference keys: "id:" + asset identifier, "p:" + path relative to the root for external
    // references inside the project. Nothing when the project document, or a chat-thread or
    // session state, cannot be judged.
    static std::optional<std::set<std::string>> referencedAssets(const std::filesystem::path& projectRoot);

    // Adds the keys of one document.
    static void collectReferences(const Arrangement& arrangement, const std::filesystem::path& projectRoot,
                                  std::set<std::string>& into);
};

}  // namespace qarn
