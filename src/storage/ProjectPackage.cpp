#include "storage/ProjectPackage.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "storage/ConfinedFolder.h"
#include "storage/FolderWalk.h"
#include "storage/PathComponent.h"
#include "storage/ProjectDocument.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view soundsPrefix = "sounds/";

bool hasDoubleDot(std::string_view text) { return text.find("..") != std::string_view::npos; }

int64_t treeBytes(const fs::path& folder) {
    int64_t total = 0;
    folderwalk::forEachVisibleFile(folder, [&](const fs::path& file) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (!ec) total += static_cast<int64_t>(size);
    });
    return total;
}

// The second non-empty "/"-separated component: the sound identifier of "sounds/<id>/...".
std::string soundIdentifier(std::string_view path) {
    int seen = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start && ++seen == 2) return std::string(path.substr(start, slash - start));
        start = slash + 1;
    }
    return {};
}

}  // namespace

// --- Errors --------------------------------------------------------------------------------

ProjectPackage::PackageError::PackageError(Case c, std::string message, std::string path)
    : Error(std::move(message)), case_(c), path_(std::move(path)) {}

ProjectPackage::PackageError ProjectPackage::PackageError::projectNotSaved() {
    return PackageError(Case::projectNotSaved, "工程尚未保存，无法打包", {});
}

ProjectPackage::PackageError ProjectPackage::PackageError::missingArrangement() {
    return PackageError(Case::missingArrangement, "工程包缺少 arrangement.json（包损坏）", {});
}

ProjectPackage::PackageError ProjectPackage::PackageError::unsafeEntryPath(std::string path) {
    std::string message = "工程包含有不安全的路径（包损坏）：" + path;
    return PackageError(Case::unsafeEntryPath, std::move(message), std::move(path));
}

ProjectPackage::PackageError ProjectPackage::PackageError::nonUTF8FileName(std::string path) {
    std::string message = "文件名不是有效的 UTF-8，无法打包：" + path;
    return PackageError(Case::nonUTF8FileName, std::move(message), std::move(path));
}

std::string ProjectPackage::PackageError::describe() const {
    switch (case_) {
        case Case::projectNotSaved: return "projectNotSaved";
        case Case::missingArrangement: return "missingArrangement";
        case Case::unsafeEntryPath: return "unsafeEntryPath(path: \"" + path_ + "\")";
        case Case::nonUTF8FileName: return "nonUTF8FileName(path: \"" + path_ + "\")";
    }
    return "unknown";
}

// --- Packing -------------------------------------------------------------------------------

std::vector<ZipArchive::Entry> ProjectPackage::collectTree(const fs::path& folder, const std::string& prefix,
                                                          std::vector<std::string>* nonUTF8Paths) {
    std::vector<ZipArchive::Entry> out;
    const size_t listedBefore = nonUTF8Paths ? nonUTF8Paths->size() : 0;
    folderwalk::forEachVisibleFile(folder, [&](const fs::path& file) {
        const auto relative = ProjectDocument::relativeAssetPath(file, folder);
        if (!relative) return;
        // A name that is not UTF-8 cannot be stored as an entry name that reads back.
        if (!unicode::isValidUTF8(*relative)) {
            if (nonUTF8Paths) nonUTF8Paths->push_back(prefix + "/" + unicode::wellFormedUTF8(*relative));
            return;
        }
        try {
            out.emplace_back(prefix + "/" + *relative, readFile(file, ZipArchive::maxArchiveBytes));
        } catch (const FileError&) {
        }
    });
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    if (nonUTF8Paths) std::sort(nonUTF8Paths->begin() + static_cast<std::ptrdiff_t>(listedBefore), nonUTF8Paths->end());
    return out;
}

void ProjectPackage::exportPackage(const fs::path& projectRoot, const fs::path& to, bool includeSounds) {
    const fs::path document = ProjectDocument::arrangementFileURL(projectRoot);
    if (!existsNoFollow(document)) throw PackageError::projectNotSaved();
    std::vector<ZipArchive::Entry> entries;
    ZipArchive::Entry first;
    first.path = "arrangement.json";
    first.data = readFile(document, ProjectDocument::maxDocumentBytes);
    entries.push_back(std::move(first));
    std::vector<std::string> nonUTF8Paths;
    for (auto& e : collectTree(projectRoot / "assets", "assets", &nonUTF8Paths)) entries.push_back(std::move(e));
    if (includeSounds) {
        const ProjectDocument::Snapshot snapshot = ProjectDocument::load(projectRoot);
        const fs::path base = SoundLibraryStore::shared().baseDirectory();
        for (const std::string& id : snapshot.arrangement.usedUserSounds) {
            // The identifier names a folder of the library: only a plain name may.
            if (!pathcomponent::isPlain(id)) continue;
            std::error_code ec;
            if (!fs::is_directory(base / id, ec)) continue;
            for (auto& e : collectTree(base / id, std::string(soundsDirectoryName) + "/" + id, &nonUTF8Paths))
                entries.push_back(std::move(e));
        }
    }
    if (!nonUTF8Paths.empty()) throw PackageError::nonUTF8FileName(nonUTF8Paths.front());
    ZipArchive::write(entries, to);
}

int64_t ProjectPackage::estimatedBytes(const fs::path& projectRoot, bool includeSounds) {
    int64_t total = 0;
    std::error_code ec;
    const auto documentSize = fs::file_size(ProjectDocument::arrangementFileURL(projectRoot), ec);
    if (!ec) total += static_cast<int64_t>(documentSize);
    total += treeBytes(projectRoot / "assets");
    if (includeSounds) {
        try {
            const ProjectDocument::Snapshot snapshot = ProjectDocument::load(projectRoot);
            for (const std::string& id : snapshot.arrangement.usedUserSounds)
                if (pathcomponent::isPlain(id)) total += treeBytes(SoundLibraryStore::shared().baseDirectory() / id);
        } catch (const std::exception&) {
            // A document that cannot be loaded contributes no sounds.
        }
    }
    return total;
}

// --- Installing ----------------------------------------------------------------------------

ProjectPackage::InstallResult ProjectPackage::install(const fs::path& packageAt, const fs::path& to) {
    const fs::path document = ProjectDocument::arrangementFileURL(to);
    if (existsNoFollow(document)) throw FileError(document, "Could not install into", EEXIST);

    const std::vector<ZipArchive::Entry> entries = ZipArchive::read(packageAt);
    if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.path == "arrangement.json"; }))
        throw PackageError::missingArrangement();
    // Every name is judged before anything is written.
    bool hasSounds = false;
    for (const auto& e : entries) {
        hasSounds = hasSounds || e.path.starts_with(soundsPrefix);
        if (!hasDoubleDot(e.path) && !pathcomponent::splitPlain(e.path)) throw PackageError::unsafeEntryPath(e.path);
    }

    ConfinedFolder destination(to, true);
    for (const auto& e : entries) {
        if (e.path.starts_with(soundsPrefix) || hasDoubleDot(e.path)) continue;
        destination.writeFile(*pathcomponent::splitPlain(e.path), e.data);
    }

    InstallResult result{to, 0, 0};
    if (hasSounds) {
        const ProjectDocument::Snapshot snapshot = ProjectDocument::load(to);
        std::tie(result.importedSounds, result.skippedSounds) =
            importBundledSounds(entries, snapshot.arrangement);
    }
    return result;
}

std::pair<int, int> ProjectPackage::importBundledSounds(const std::vector<ZipArchive::Entry>& entries,
                                                        const Arrangement& arrangement) {
    SoundLibraryStore& soundLibrary = SoundLibraryStore::shared();
    std::map<std::string, std::vector<const ZipArchive::Entry*>> groups;
    for (const auto& e : entries)
        if (e.path.starts_with(soundsPrefix)) groups[soundIdentifier(e.path)].push_back(&e);

    int imported = 0;
    int skipped = 0;
    for (const auto& entry : groups) {
        // Named copies, not a structured binding: clang before 16 cannot capture one in a lambda.
        const std::string& id = entry.first;
        const std::vector<const ZipArchive::Entry*>& group = entry.second;
        if (id.empty() || id.front() == '.' || !pathcomponent::isPlain(id)) continue;
        if (soundLibrary.sound(id)) {
            ++skipped;
            continue;
        }
        std::optional<ConfinedFolder> base;
        const std::string prefix = std::string(soundsPrefix) + id + "/";
        for (const ZipArchive::Entry* e : group) {
            if (!e->path.starts_with(prefix)) continue;
            const std::string_view relative = std::string_view(e->path).substr(prefix.size());
            if (hasDoubleDot(relative)) continue;
            auto parts = pathcomponent::splitPlain(relative);
            if (!parts) throw PackageError::unsafeEntryPath(e->path);
            if (!base) base.emplace(soundLibrary.baseDirectory(), true);
            parts->insert(parts->begin(), id);
            base->writeFile(*parts, e->data);
        }
        auto record = std::find_if(arrangement.embeddedSounds.begin(), arrangement.embeddedSounds.end(),
                                   [&](const Sound& s) { return s.id == id; });
        if (record != arrangement.embeddedSounds.end()) soundLibrary.upsert(*record);
        ++imported;
    }
    return {imported, skipped};
}

}  // namespace qarn
