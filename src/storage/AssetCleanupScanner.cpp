/*
 * Works out which files in a project's asset folder are not referred to by its stored documents,
 * and removes files from a list on request. referencedAssets() gathers reference keys from the
 * documents, scan() looks up each visible asset file among them, and deleteCandidates() takes the
 * resulting list from the caller. Writing and looking up keys rely on the same two forms, "id:"
 * and "p:", so addKey() and scan() must change together. A missed reference would make a used file
 * look unused, which is why several failures end the scan with no result instead of a partial one.
 * Nothing is cached between calls.
 */
#include "storage/AssetCleanupScanner.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/Base64.h"
#include "platform/Files.h"
#include "storage/AssetRepository.h"
#include "storage/FolderWalk.h"
#include "storage/ProjectDocument.h"
#include "storage/ProjectHistory.h"
#include "storage/ThreadStore.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Turns a FileError into an empty result and leaves its meaning to the caller: referencedAssets()
// gives up on the project document, addSnapshot() passes over the file.
std::optional<std::string> readDocumentFile(const fs::path& path) {
    try {
        return readFile(path, ProjectDocument::maxDocumentBytes);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// Unwraps a document stored as Base64 text inside a record: text to bytes, bytes to JSON, JSON to
// arrangement. A failure at any of these steps gives nothing.
std::optional<Arrangement> arrangementFromBase64(const Json& text) {
    if (!text.is_string()) return std::nullopt;
    const auto bytes = Base64::decode(text.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    try {
        return Arrangement::fromJson(
            json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A chat-thread or session state record: its document and the documents of its undo history,
// which an undo after reopening brings back. Nothing when the bytes are not such a record.
struct ThreadDocuments {
    // Empty both when the record has no "arrangementData" and when that text does not decode.
    std::optional<Arrangement> arrangement;
    // Undo and redo snapshots together; their order does not matter, since only reference keys are
    // taken from them.
    std::vector<Arrangement> undoSnapshots;
};

std::optional<ThreadDocuments> decodeThreadState(std::string_view bytes) {
    try {
        const Json value = json::parse(bytes);
        const JsonReader reader(value);
        ThreadDocuments out;
        if (const Json* data = reader.find("arrangementData")) {
            if (!data->is_string()) return std::nullopt;
            out.arrangement = arrangementFromBase64(*data);
        }
        if (const Json* undo = reader.find("undo")) {
            const JsonReader undoReader(*undo, "undo");
            // Once "undo" is there, both stacks must be arrays: {"undo": {"undoStack": []}} is not
            // accepted as a record, because "redoStack" is missing.
            for (const char* key : {"undoStack", "redoStack"}) {
                const Json* list = undoReader.find(key);
                if (!list || !list->is_array()) return std::nullopt;
                for (const Json& item : *list)
                    if (auto snapshot = arrangementFromBase64(item)) out.undoSnapshots.push_back(std::move(*snapshot));
            }
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Arrangement> snapshotArrangement(std::string_view bytes) {
    try {
        return ProjectDocument::Snapshot::decode(bytes).arrangement;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Thread and session states hold a document with all its undo snapshots and are read whole. One
// that is there but cannot be read throws FileError: the assets it references are unknown.
void addThreadState(const fs::path& file, const fs::path& root, std::set<std::string>& into, bool snapshotFallback) {
    // A FileError from here is left to referencedAssets(), which then returns nothing for the
    // whole project.
    const auto bytes = ThreadStore::readStoreFile(file);
    if (!bytes) return;
    std::optional<ThreadDocuments> state = decodeThreadState(*bytes);
    if (state) {
        if (state->arrangement) AssetCleanupScanner::collectReferences(*state->arrangement, root, into);
        for (const Arrangement& a : state->undoSnapshots) AssetCleanupScanner::collectReferences(a, root, into);
    }
    // Both conditions are needed: a JSON object with neither "arrangementData" nor "undo" decodes
    // to a state without an arrangement, not to nothing, so testing `!state` alone would miss a
    // plain project snapshot.
    if (snapshotFallback && (!state || !state->arrangement))
        if (auto a = snapshotArrangement(*bytes)) AssetCleanupScanner::collectReferences(*a, root, into);
}

void addSnapshot(const fs::path& file, const fs::path& root, std::set<std::string>& into) {
    if (const auto bytes = readDocumentFile(file))
        if (auto a = snapshotArrangement(*bytes)) AssetCleanupScanner::collectReferences(*a, root, into);
}

std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened, such as one that was never made, counts as having no
    // subfolders.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_directory(ec)) out.push_back(it->path());
    }
    return out;
}

// With the root /p, an external reference to /p/assets/a.wav becomes "p:assets/a.wav". One that
// has no path relative to the root adds no key.
void addKey(const ClipAssetRef& ref, const fs::path& root, std::set<std::string>& into) {
    if (ref.kind == ClipAssetRef::Kind::project) {
        into.insert("id:" + ref.value);
    } else if (auto relative = ProjectDocument::relativeAssetPath(ref.value, root)) {
        into.insert("p:" + *relative);
    }
}

}  // namespace

// Covers the audio clips and the rendered vocals of instrument tracks. Keys are added to what
// `into` already holds, so one set can gather many documents.
void AssetCleanupScanner::collectReferences(const Arrangement& arrangement, const fs::path& projectRoot,
                                            std::set<std::string>& into) {
    for (const AudioTrackItem& track : arrangement.audioTracks)
        for (const AudioClip& clip : track.clips) addKey(clip.asset(), projectRoot, into);
    for (const Track& track : arrangement.tracks)
        if (track.vocalRender) addKey(*track.vocalRender, projectRoot, into);
}

std::optional<std::set<std::string>> AssetCleanupScanner::referencedAssets(const fs::path& projectRoot) {
    const auto bytes = readDocumentFile(ProjectDocument::arrangementFileURL(projectRoot));
    if (!bytes) return std::nullopt;
    std::optional<ProjectDocument::Snapshot> document;
    try {
        document.emplace(ProjectDocument::Snapshot::decode(*bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A newer format may refer to assets in ways this decoder does not see, so its references
    // cannot be taken as complete.
    if (document->projectVersion > ProjectDocument::currentVersion) return std::nullopt;

    std::set<std::string> keys;
    collectReferences(document->arrangement, projectRoot, keys);
    // Earlier versions a restore can bring back.
    for (const auto& archive : ProjectHistory::listHistoryArchives(projectRoot))
        addSnapshot(archive.url, projectRoot, keys);
    // Takes are found by folder, not by their record, so the document of a take without
    // "take.json" still counts.
    for (const fs::path& take : subfolders(ProjectDocument::takesDirectory(projectRoot)))
        addSnapshot(take / "arrangement.json", projectRoot, keys);
    const fs::path appData = projectRoot / ".appdata";
    try {
        for (const fs::path& thread : subfolders(appData / "threads"))
            addThreadState(thread / "state.json", projectRoot, keys, false);
        addThreadState(appData / "session-state.json", projectRoot, keys, false);

        std::error_code ec;
        fs::recursive_directory_iterator it(appData / "threads-archive", fs::directory_options::skip_permission_denied,
                                            ec);
        // A missing archive folder sets `ec` here and is simply skipped.
        if (!ec) {
            for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (ec) break;
                const std::string name = it->path().filename().string();
                // Archived files may hold either form under either name, hence the fallback to a
                // plain snapshot.
                if ((name == "state.json" || name == "arrangement.json") && it->is_regular_file(ec))
                    addThreadState(it->path(), projectRoot, keys, true);
            }
        }
    } catch (const FileError&) {
        // An asset that only this state references would look unused.
        return std::nullopt;
    }
    // An empty set is a valid answer and differs from nothing: the documents were judged and refer
    // to no asset in the project.
    return keys;
}

std::vector<AssetCleanupScanner::Candidate> AssetCleanupScanner::scan(const fs::path& projectRoot) {
    const auto references = referencedAssets(projectRoot);
    if (!references) return {};
    std::vector<AssetRepository::Entry> entries;
    try {
        entries = AssetRepository::loadEntriesChecked(projectRoot);
    } catch (const AssetRepository::RepoError&) {
        // Without the manifest no stored file can be matched to its identifier: every one would
        // look unused.
        return {};
    }
    const bool referencesByID = std::any_of(references->begin(), references->end(),
                                            [](const std::string& key) { return key.starts_with("id:"); });
    // loadEntriesChecked() gives an empty list, not an error, for a missing manifest, so this case
    // needs its own test. Without it a file used through "id:" would be looked up by its path and
    // reported as unused.
    if (referencesByID && !existsNoFollow(AssetRepository::manifestURL(projectRoot))) return {};

    // Holds pointers into `entries`, which must not be changed while the map is in use.
    std::map<std::string, const AssetRepository::Entry*> byFileName;
    for (const auto& e : entries) byFileName.emplace(e.fileName, &e);  // the earlier entry wins

    std::vector<Candidate> candidates;
    folderwalk::forEachVisibleFile(AssetRepository::assetsDirectory(projectRoot), [&](const fs::path& file) {
        const auto relative = ProjectDocument::relativeAssetPath(file, projectRoot);
        // The manifest lies in the same folder but is not an asset, and must not be offered for
        // deletion.
        if (!relative || *relative == "assets/manifest.json") return;
        bool inUse;
        // An entry with the identifier "A1" and the file name "A1.wav" makes assets/A1.wav look
        // for "id:A1"; assets/loop.wav, with no entry, looks for "p:assets/loop.wav".
        if (auto it = byFileName.find(file.filename().string()); it != byFileName.end())
            inUse = references->count("id:" + it->second->assetID) > 0;
        else inUse = references->count("p:" + *relative) > 0;
        if (inUse) return;
        std::error_code sizeError;
        const auto size = fs::file_size(file, sizeError);
        // A file whose size cannot be read is still listed, with 0 bytes.
        candidates.push_back({*relative, file, sizeError ? 0 : static_cast<int64_t>(size)});
    });
    // The order of a folder walk depends on the file system; sorting makes the list repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    return candidates;
}

// Leaves the manifest as it is: the entry of a removed file stays, and AssetRepository::collect()
// copies the file back when the same content is collected again.
int AssetCleanupScanner::deleteCandidates(const std::vector<Candidate>& candidates) {
    int removed = 0;
    for (const Candidate& c : candidates) {
        std::error_code ec;
        // remove() returns false without an error for a file already gone, so that file is not
        // counted. A failure does not stop the remaining removals.
        if (fs::remove(c.url, ec) && !ec) ++removed;
    }
    return removed;
}

}  // namespace qarn
