/*
 * Turns a project folder into one archive and back. Both export overloads end in
 * `writeProjectPackage`, which gathers named items, judges names and sizes, and only then opens
 * the writer; the overload that takes an `Arrangement` hands over in-memory bytes and extra files.
 * Installing checks the names, stages entries as temporary files, commits them together, and then
 * loads the installed document to import the packed sounds. Sound folders are read from and
 * written to the shared `SoundLibraryStore`, so export and import both depend on its base
 * directory.
 */
#include "storage/ProjectPackage.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "foundation/PathComponent.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "storage/AssetRepository.h"
#include "storage/ConfinedFolder.h"
#include "storage/FolderWalk.h"
#include "storage/ProjectDocument.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// The trailing slash matters: "soundsystem/a.wav" is an ordinary entry, "sounds/a.wav" is not.
// Must agree with `soundsDirectoryName`, which names these entries when packing.
constexpr std::string_view soundsPrefix = "sounds/";

// Wider than a test for a parent component: "a..b.wav" matches as well as "../a.wav".
bool hasDoubleDot(std::string_view text) { return text.find("..") != std::string_view::npos; }

int64_t treeBytes(const fs::path& folder) {
    int64_t total = 0;
    folderwalk::forEachVisibleFile(folder, [&](const fs::path& file) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        // On an error `file_size` gives the largest unsigned value, which would turn into -1 here,
        // so the file is left out of the sum.
        if (!ec) total += static_cast<int64_t>(size);
    });
    return total;
}

// The second non-empty "/"-separated component: the sound identifier of "sounds/<id>/...".
std::string soundIdentifier(std::string_view path) {
    // For "sounds/kick/a.wav" the first slash is at 6, giving component one; the next search
    // starts at 7 and stops at 11, giving "kick". Empty components are not counted, so
    // "sounds//kick/a.wav" gives "kick" too, and a path with fewer than two gives an empty string.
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
    // Built in its own statement because the order in which arguments are evaluated is not fixed:
    // inside the call, `path` could already have been moved from.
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
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // about a newly added case.
    return "unknown";
}

// --- Packing -------------------------------------------------------------------------------

std::vector<std::pair<std::string, fs::path>> ProjectPackage::listTree(const fs::path& folder,
                                                                       const std::string& prefix,
                                                                       std::vector<std::string>* nonUTF8Paths) {
    std::vector<std::pair<std::string, fs::path>> out;
    // The caller may pass one list through several calls, as `writeProjectPackage` does. Only the
    // part added by this call is sorted below, so paths from earlier folders stay in front.
    const size_t listedBefore = nonUTF8Paths ? nonUTF8Paths->size() : 0;
    folderwalk::forEachVisibleFile(folder, [&](const fs::path& file) {
        const auto relative = ProjectDocument::relativeAssetPath(file, folder);
        if (!relative) return;
        // A name that is not UTF-8 cannot be stored as an entry name that reads back.
        if (!unicode::isValidUTF8(*relative)) {
            if (nonUTF8Paths) nonUTF8Paths->push_back(prefix + "/" + unicode::wellFormedUTF8(*relative));
            return;
        }
        out.emplace_back(prefix + "/" + *relative, file);
    });
    // Directory order is not fixed by the file system; sorting by entry name is what lets equal
    // trees give the same order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (nonUTF8Paths) std::sort(nonUTF8Paths->begin() + static_cast<std::ptrdiff_t>(listedBefore), nonUTF8Paths->end());
    return out;
}

std::vector<ZipArchive::Entry> ProjectPackage::collectTree(const fs::path& folder, const std::string& prefix,
                                                           std::vector<std::string>* nonUTF8Paths) {
    std::vector<ZipArchive::Entry> out;
    for (auto& [path, file] : listTree(folder, prefix, nonUTF8Paths)) {
        try {
            // `std::move` is only a cast here, and the file is read before the entry is built. A
            // `FileError` therefore adds nothing to `out` and the loop goes on with the next file.
            out.emplace_back(std::move(path), readFile(file, ZipArchive::maxArchiveBytes));
        } catch (const FileError&) {}
    }
    return out;
}

namespace {

// One entry of a package being written: a file, or bytes that stand in for one.
struct PackageItem {
    std::string name;
    fs::path file;
    // Not owned: points into the caller's map, which must outlive the item. When null, `file` is
    // the source.
    const std::string* bytes = nullptr;
};

// Packs the document, the files below "assets" and, when `soundIDs` is given, the folders of those
// user sounds. `bytes` stand in for the project's files of the same entry names; `extraFiles` are
// added below "assets".
void writeProjectPackage(const fs::path& projectRoot, const fs::path& to, const std::vector<std::string>* soundIDs,
                         const std::map<std::string, std::string>& bytes,
                         const std::vector<std::pair<std::string, fs::path>>& extraFiles) {
    std::vector<PackageItem> items;
    const auto add = [&](std::string name, fs::path file) {
        // Bytes given under this name win over the file on disk. The map is not changed while
        // items exist, so the address of its value stays valid.
        const auto replaced = bytes.find(name);
        if (replaced != bytes.end()) items.push_back({std::move(name), {}, &replaced->second});
        else items.push_back({std::move(name), std::move(file)});
    };
    // Added before the assets are sorted, so the document is the first entry of the package.
    add("arrangement.json", ProjectDocument::arrangementFileURL(projectRoot));
    std::vector<std::string> nonUTF8Paths;
    std::vector<PackageItem> assets;
    // Files that `bytes` replaces are dropped here and added from the map below, so
    // "assets/manifest.json" appears once, whether or not the project has one on disk.
    for (auto& [name, file] : ProjectPackage::listTree(projectRoot / "assets", "assets", &nonUTF8Paths))
        if (!bytes.contains(name)) assets.push_back({std::move(name), std::move(file)});
    for (const auto& [name, file] : extraFiles) assets.push_back({name, file});
    for (const auto& [name, content] : bytes)
        if (name.starts_with("assets/")) assets.push_back({name, {}, &content});
    // Files from disk, extra files and bytes are merged into one order by name, so an entry's
    // place does not depend on which source it came from.
    std::stable_sort(assets.begin(), assets.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& item : assets) items.push_back(std::move(item));
    if (soundIDs) {
        const fs::path base = SoundLibraryStore::shared().baseDirectory();
        for (const std::string& id : *soundIDs) {
            // The identifier names a folder of the library: only a plain name may.
            if (!pathcomponent::isPlain(id)) continue;
            std::error_code ec;
            if (!fs::is_directory(base / id, ec)) continue;
            for (auto& [name, file] : ProjectPackage::listTree(
                     base / id, std::string(ProjectPackage::soundsDirectoryName) + "/" + id, &nonUTF8Paths))
                items.push_back({std::move(name), std::move(file)});
        }
    }
    // Assets are listed before sounds, so a bad asset name is reported ahead of a bad sound file
    // name. This must stay before the writer is made.
    if (!nonUTF8Paths.empty()) throw ProjectPackage::PackageError::nonUTF8FileName(nonUTF8Paths.front());

    // The format's limits are judged before anything is written.
    uint64_t nameBytes = 0;
    uint64_t dataBytes = 0;
    for (const PackageItem& item : items) {
        if (item.name.size() > ZipArchive::maxNameBytes)
            throw ZipArchive::ZipError::tooLarge("条目名 " + std::to_string(item.name.size()) + " 字节（上限 " +
                                                 std::to_string(ZipArchive::maxNameBytes) + "）");
        nameBytes += item.name.size();
        if (item.bytes) {
            dataBytes += item.bytes->size();
            continue;
        }
        std::error_code ec;
        const auto size = fs::file_size(item.file, ec);
        // A file whose size cannot be read counts as zero; whether it can be packed is decided
        // when it is added.
        if (!ec) dataBytes += size;
    }
    std::string reason;
    if (!ZipArchive::fitsFormat(items.size(), nameBytes, dataBytes, &reason))
        throw ZipArchive::ZipError::tooLarge(reason);

    ZipArchive::Writer writer(to);
    for (const PackageItem& item : items) {
        if (item.bytes) {
            writer.add(item.name, *item.bytes);
            continue;
        }
        if (writer.addFile(item.name, item.file)) continue;
        // Only the document is required.
        if (item.name == "arrangement.json") readFile(item.file, ProjectDocument::maxDocumentBytes);
    }
    writer.commit();
}

}  // namespace

void ProjectPackage::exportPackage(const fs::path& projectRoot, const fs::path& to, bool includeSounds) {
    const fs::path document = ProjectDocument::arrangementFileURL(projectRoot);
    if (!existsNoFollow(document)) throw PackageError::projectNotSaved();
    // The document must be readable; the other files are left out when they are not.
    uint64_t documentSize = 0;
    // Opened only for the error it may throw; the size is not used afterwards.
    openRegularFile(document, ProjectDocument::maxDocumentBytes, documentSize);
    std::vector<std::string> soundIDs;
    // The document is parsed only when sounds are wanted. Without them its bytes are packed as
    // they are, even if they would not load.
    if (includeSounds) soundIDs = ProjectDocument::load(projectRoot).arrangement.usedUserSounds;
    writeProjectPackage(projectRoot, to, includeSounds ? &soundIDs : nullptr, {}, {});
}

void ProjectPackage::exportPackage(const Arrangement& document, const fs::path& projectRoot, const fs::path& to,
                                   bool includeSounds, const SoundLibraryStore& embeddedSoundLibrary) {
    Arrangement stored = ProjectDocument::storedForm(document, embeddedSoundLibrary);
    // Audio the document refers to where it lies goes into the package as the save would collect
    // it, without touching the project's folder.
    std::vector<AssetRepository::Entry> entries = AssetRepository::loadEntriesChecked(projectRoot);
    // Remembered to tell later whether the collection added entries and the manifest must be
    // replaced.
    const size_t known = entries.size();
    std::vector<std::pair<std::string, fs::path>> extraFiles;
    ProjectDocument::collectExternalAssets(
        stored, [&](const fs::path& source, AssetRepository::Kind kind, const std::string& name) {
            const size_t before = entries.size();
            // `entryFor` may append to `entries`, so the sizes before and after tell a new asset
            // from a known one. With 3 entries before and 4 after, the source is new and must be
            // packed.
            const AssetRepository::Entry entry = AssetRepository::entryFor(source, kind, name, entries);
            const auto storedFile = AssetRepository::storedFile(entry, projectRoot);
            const std::string entryName = "assets/" + entry.fileName;
            const bool listed = std::any_of(extraFiles.begin(), extraFiles.end(),
                                            [&](const auto& extra) { return extra.first == entryName; });
            // A known asset is packed from its source only when its stored file is absent;
            // otherwise the listing of "assets" already brings it. `listed` keeps two references
            // to one asset from adding it twice.
            if (!listed && (entries.size() > before || !storedFile || !existsNoFollow(*storedFile)))
                extraFiles.emplace_back(entryName, source);
            return entry.assetID;
        });
    std::map<std::string, std::string> bytes;
    // Must come after the collection, which works on `stored`, so that the encoded document
    // reflects it.
    bytes.emplace("arrangement.json", ProjectDocument::Snapshot(ProjectDocument::currentVersion, stored).encode());
    // Without new entries the manifest on disk is still right and is packed like other asset
    // files.
    if (entries.size() > known) bytes.emplace("assets/manifest.json", AssetRepository::encodeEntries(entries));
    writeProjectPackage(projectRoot, to, includeSounds ? &stored.usedUserSounds : nullptr, bytes, extraFiles);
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
    // The link itself is tested, so a dangling link under the document's name also blocks the
    // install.
    if (existsNoFollow(document)) throw FileError(document, "Could not install into", EEXIST);

    ZipArchive::Reader package(packageAt);
    const auto& items = package.items();
    // Nothing is written until every check has passed; a refusal comes after the contents'
    // CRCs are checked, so that a package gives the error a whole read would.
    auto refuse = [&](std::exception_ptr refusal) {
        // A damaged entry makes `stream` throw here, and that error takes the place of the
        // refusal.
        for (const auto& item : items) package.stream(item, [](std::string_view) {});
        std::rethrow_exception(refusal);
    };
    if (package.failure()) refuse(package.failure());
    if (std::none_of(items.begin(), items.end(), [](const auto& e) { return e.path == "arrangement.json"; }))
        refuse(std::make_exception_ptr(PackageError::missingArrangement()));
    // Every name is judged before anything is written.
    bool hasSounds = false;
    for (const auto& e : items) {
        hasSounds = hasSounds || e.path.starts_with(soundsPrefix);
        // Names with ".." pass this check because they are dropped later, not refused. Names below
        // "sounds/" are judged as well, though they do not go into the project.
        if (!hasDoubleDot(e.path) && !pathcomponent::splitPlain(e.path))
            refuse(std::make_exception_ptr(PackageError::unsafeEntryPath(e.path)));
    }

    // Each entry goes to a temporary file beside its name with its CRC checked on the way; the
    // names are replaced only once every entry has been read whole.
    const bool existed = existsNoFollow(to);
    ConfinedFolder destination(to, true);
    std::vector<ConfinedFolder::Staged> staged;
    try {
        for (const auto& e : items) {
            if (e.path.starts_with(soundsPrefix) || hasDoubleDot(e.path)) {
                package.stream(e, [](std::string_view) {});
                continue;
            }
            // `splitPlain` has a value here: names without ".." that it rejects were refused
            // above.
            staged.push_back(destination.stage(*pathcomponent::splitPlain(e.path),
                                               [&](const auto& sink) { package.stream(e, sink); }));
        }
    } catch (...) {
        // Files go first, then the folders made for them, and last the destination if it was not
        // there before; `rmdir` removes only an empty folder.
        for (const auto& s : staged) destination.discard(s);
        destination.removeCreatedFolders();
        if (!existed) ::rmdir(to.c_str());
        throw;
    }
    destination.commit(staged);

    InstallResult result{to, 0, 0};
    if (hasSounds) {
        // Reads the document just committed, so this cannot move above the commit.
        const ProjectDocument::Snapshot snapshot = ProjectDocument::load(to);
        std::tie(result.importedSounds, result.skippedSounds) = importBundledSounds(package, snapshot.arrangement);
    }
    return result;
}

std::pair<int, int> ProjectPackage::importBundledSounds(ZipArchive::Reader& package, const Arrangement& arrangement) {
    SoundLibraryStore& soundLibrary = SoundLibraryStore::shared();
    std::map<std::string, std::vector<const ZipArchive::Reader::Item*>> groups;
    // The groups hold pointers into the package's items, so the package must stay alive and
    // unchanged during the import.
    for (const auto& e : package.items())
        if (e.path.starts_with(soundsPrefix)) groups[soundIdentifier(e.path)].push_back(&e);

    int imported = 0;
    int skipped = 0;
    for (const auto& entry : groups) {
        // Named copies, not a structured binding: clang before 16 cannot capture one in a lambda.
        const std::string& id = entry.first;
        const std::vector<const ZipArchive::Reader::Item*>& group = entry.second;
        if (id.empty() || id.front() == '.' || !pathcomponent::isPlain(id)) continue;
        // A sound the library already knows keeps its files and record; the packed copy is only
        // counted.
        if (soundLibrary.sound(id)) {
            ++skipped;
            continue;
        }
        std::optional<ConfinedFolder> base;
        std::vector<ConfinedFolder::Staged> staged;
        const std::string prefix = std::string(soundsPrefix) + id + "/";
        for (const ZipArchive::Reader::Item* e : group) {
            // Drops entries grouped under this identifier but spelled differently, such as
            // "sounds//kick/a.wav", which does not begin with "sounds/kick/".
            if (!e->path.starts_with(prefix)) continue;
            const std::string_view relative = std::string_view(e->path).substr(prefix.size());
            if (hasDoubleDot(relative)) continue;
            auto parts = pathcomponent::splitPlain(relative);
            if (!parts) throw PackageError::unsafeEntryPath(e->path);
            // The library folder is opened at the first file to write, so a group with nothing to
            // write leaves it alone.
            if (!base) base.emplace(soundLibrary.baseDirectory(), true);
            // Puts the sound's own folder back in front: "sounds/kick/a/b.wav" becomes the parts
            // "kick", "a", "b.wav" below the library folder.
            parts->insert(parts->begin(), id);
            try {
                staged.push_back(base->stage(*parts, [&](const auto& sink) { package.stream(*e, sink); }));
            } catch (...) {
                for (const auto& s : staged) base->discard(s);
                throw;
            }
        }
        // Each sound is committed by itself, so a failure in a later one leaves earlier sounds in
        // the library. The files go in before the record that makes the sound known.
        if (base) base->commit(staged);
        auto record = std::find_if(arrangement.embeddedSounds.begin(), arrangement.embeddedSounds.end(),
                                   [&](const Sound& s) { return s.id == id; });
        if (record != arrangement.embeddedSounds.end()) soundLibrary.upsert(*record);
        ++imported;
    }
    return {imported, skipped};
}

}  // namespace qarn
