/*
 * Keeps the list of imports in memory and mirrors it to a JSON file in the tree's root. Changes go
 * through setCollections, which notifies observers, and add and remove then call save. Loading
 * never fails outward: a file that exists but cannot be used leaves an empty list and sets
 * undecodable_, and save must first put a copy aside before it may replace that file. Removal
 * deletes instrument files before sweeping samples, since the sweep judges by the instruments
 * still in the tree.
 */
#include "library/SFZLibraryRegistry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "foundation/Logger.h"
#include "foundation/PathComponent.h"
#include "foundation/UndecodableFileCopy.h"
#include "library/SFZLibraryCleanup.h"
#include "library/SFZSampleReference.h"
#include "library/SFZTreeFiles.h"
#include "library/SoundLibraryPaths.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* registryLogTag = "QarnKit/SFZLibraryRegistry";
// Far above any real registry; a larger file is treated as unreadable.
constexpr uint64_t registryMaxFileBytes = 64ull << 20;

void registryWarn(const std::string& message, int line) { Logger::warn(message, registryLogTag, line); }

// A function-local static is built on first call, and thread-safely, so shared() works even during
// the start-up of other static objects.
std::mutex& registrySharedLock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<SFZLibraryRegistry>& registrySharedSlot() {
    static std::unique_ptr<SFZLibraryRegistry> registry;
    return registry;
}

// Deletes the instrument file `entry` names when it is a regular .sfz file reached through real
// folders inside `root`; whether there was such a file.
bool registryDeleteInstrument(const fs::path& root, const std::string& entry) {
    const auto components = pathcomponent::splitPlain(entry);
    if (!components || !sfztree::hasInstrumentExtension(entry)) return false;
    fs::path file = root;
    std::error_code ec;
    // Checks every folder above the file, for piano/000/000_Grand.sfz first piano and then
    // piano/000. symlink_status does not follow links, so a linked folder or file ends the attempt
    // and nothing outside the root is reached through it.
    for (size_t i = 0; i + 1 < components->size(); ++i) {
        file /= (*components)[i];
        if (!fs::is_directory(fs::symlink_status(file, ec))) return false;
    }
    file /= components->back();
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    fs::remove(file, ec);
    return true;
}

}  // namespace

SFZLibraryRegistry::SFZLibraryRegistry(std::optional<fs::path> baseDirectory)
    : baseDirectory_(baseDirectory ? *baseDirectory : SoundLibraryPaths::resolveRoot()) {
    load();
}

SFZLibraryRegistry& SFZLibraryRegistry::shared() {
    // Guards only the creation and lookup of the slot; the returned registry is used after the
    // lock is released.
    std::lock_guard guard(registrySharedLock());
    auto& slot = registrySharedSlot();
    if (!slot) slot = std::make_unique<SFZLibraryRegistry>();
    return *slot;
}

void SFZLibraryRegistry::resetForTesting() {
    // Declared before the guard, so it is destroyed after the guard: the old registry's destructor
    // runs with the lock already released. References obtained earlier from shared() dangle from
    // then on.
    std::unique_ptr<SFZLibraryRegistry> old;
    std::lock_guard guard(registrySharedLock());
    old = std::move(registrySharedSlot());
}

// collections_ still holds the old list while both subjects send, so an observer has to use the
// list it is handed. The move comes last because it empties the argument.
void SFZLibraryRegistry::setCollections(std::vector<SFZLibraryCollection> collections) {
    objectWillChange.send();
    collectionsChanges.send(collections);
    collections_ = std::move(collections);
}

// Nothing is saved for the former folder, and load() drops any undecodable state that belonged to
// it.
void SFZLibraryRegistry::reloadForDirectory(const fs::path& folder) {
    baseDirectory_ = folder;
    load();
}

void SFZLibraryRegistry::load() {
    const fs::path file = fileURL();
    undecodable_.reset();
    std::string bytes;
    try {
        bytes = readFile(file, registryMaxFileBytes);
    } catch (const FileError&) {
        std::error_code ec;
        // A file that is simply absent means a fresh registry and needs no copy. One that is
        // present but unreadable or over the size limit is noted without bytes, so that save()
        // still keeps it before replacing it.
        if (fs::is_regular_file(fs::symlink_status(file, ec))) undecodable_ = Undecodable{};
        setCollections({});
        return;
    }
    try {
        const Json array = json::parse(bytes);
        if (!array.is_array()) throw JsonError({}, "expected an array of collections");
        // Decoded into a local list, so one bad entry turns down the whole file instead of leaving
        // half of it loaded. The index goes into the error path, such as "[2]" for the third
        // entry.
        std::vector<SFZLibraryCollection> list;
        list.reserve(array.size());
        for (size_t i = 0; i < array.size(); ++i)
            list.push_back(SFZLibraryCollection::fromJson(array[i], "[" + std::to_string(i) + "]"));
        setCollections(std::move(list));
    } catch (const JsonError&) {
        undecodable_ = Undecodable{std::move(bytes)};
        setCollections({});
    }
}

void SFZLibraryRegistry::save() {
    std::error_code ignored;
    fs::create_directories(baseDirectory_, ignored);
    std::string bytes;
    try {
        // The text is complete before the existing file is touched, so an encoding failure leaves
        // that file alone.
        Json list = Json::array();
        for (const SFZLibraryCollection& c : collections_) list.push_back(c.toJson());
        bytes = json::write(list, json::Style::compact);
    } catch (const JsonError&) {
        registryWarn("[SFZLibrary] 注册表编码失败（保存中止）", __LINE__);
        return;
    }
    // The imports a file held that could not be read survive in a copy before it is replaced.
    if (undecodable_) {
        try {
            const fs::path copy = keepUndecodableCopy(fileURL(), undecodableCopyPrefix, undecodable_->bytes);
            registryWarn("[SFZLibrary] 无法解码的注册表已另存为：" + copy.string(), __LINE__);
            // Cleared only once the copy exists, so later saves make no second one. When the copy
            // fails the state stays set, the file is left alone and the next save tries again;
            // until then the list on disk lags behind the one in memory.
            undecodable_.reset();
        } catch (const FileError& e) {
            registryWarn("[SFZLibrary] 无法保留无法解码的注册表副本，本次不覆盖它：" + e.describe(), __LINE__);
            return;
        }
    }
    try {
        writeFileAtomically(fileURL(), bytes);
    } catch (const FileError& e) {
        registryWarn("[SFZLibrary] 注册表写盘失败：" + e.describe(), __LINE__);
    }
}

SFZLibraryCollection SFZLibraryRegistry::add(const std::string& sourcePath, const std::vector<std::string>& assets,
                                             int64_t sampleCount) {
    SFZLibraryCollection c;
    c.id = UUID::random();
    c.sourcePath = sourcePath;
    c.sourceName = SFZSampleReference::lastPathComponent(sourcePath);
    c.importedAt = Date::now();
    c.assets = assets;
    c.sampleCount = sampleCount;
    // Works on a copy because setCollections notifies observers before it replaces the stored
    // list. A failed save is only logged, so the record is returned either way.
    std::vector<SFZLibraryCollection> list = collections_;
    list.push_back(c);
    setCollections(std::move(list));
    save();
    return c;
}

SFZLibraryRegistry::Removal SFZLibraryRegistry::remove(const UUID& id) {
    auto it = std::find_if(collections_.begin(), collections_.end(),
                           [&id](const SFZLibraryCollection& c) { return c.id == id; });
    if (it == collections_.end()) return {};
    // A later import may have written over a file this one wrote; that file is the later one's now.
    std::set<std::string> ownedElsewhere;
    for (const SFZLibraryCollection& other : collections_)
        if (other.id != id)
            for (const std::string& entry : other.assets) ownedElsewhere.insert(entry);
    Removal removal;
    // Files go first and the sweep second: while an instrument file is still there, its references
    // keep its samples.
    for (const std::string& entry : it->assets)
        if (!ownedElsewhere.contains(entry) && registryDeleteInstrument(baseDirectory_, entry)) ++removal.removedAssets;
    removal.removedSamples = SFZLibraryCleanup::sweepSamples(baseDirectory_);
    std::vector<SFZLibraryCollection> list = collections_;
    // `it` points into collections_, not into the copy, so its offset is carried over. It must not
    // be used after setCollections, which replaces the vector.
    list.erase(list.begin() + (it - collections_.begin()));
    setCollections(std::move(list));
    save();
    return removal;
}

std::vector<SFZLibraryCollection> SFZLibraryRegistry::all() const {
    // Sorts a copy, so the stored list and the file keep the order in which imports were added.
    std::vector<SFZLibraryCollection> list = collections_;
    std::stable_sort(list.begin(), list.end(), [](const SFZLibraryCollection& a, const SFZLibraryCollection& b) {
        return a.importedAt.timeIntervalSinceReferenceDate() > b.importedAt.timeIntervalSinceReferenceDate();
    });
    return list;
}

}  // namespace qarn
