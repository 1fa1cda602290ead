/*
 * Keeps the sound lists in one immutable snapshot and mirrors the user's part of it in two JSON
 * files. Loading decodes the files and hands the results to the setters, which notify subscribers,
 * swap in a changed copy of the snapshot and raise the revision counter. An edit copies a list out
 * of the snapshot, alters it, passes it to its setter and then saves. Look-ups take one snapshot
 * and work on that, so they need no lock while they search. A library file that could not be used
 * is remembered until a save has put a copy aside.
 */
#include "library/SoundLibraryStore.h"
#include "library/SoundLibraryRevision.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "foundation/PathComponent.h"
#include "foundation/UndecodableFileCopy.h"
#include "library/SFZAssetStore.h"
#include "library/SFZSampleReference.h"
#include "library/SFZTreeFiles.h"
#include "library/SoundLibraryError.h"
#include "model/catalogue/InstrumentName.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/NotificationCenter.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* soundLibraryLogTag = "QarnKit/SoundLibraryStore";

// One counter serves all stores of the process. Its release increments pair with the acquire load
// in soundLibraryRevision(), so a thread that sees a new number also sees the lists published
// before it.
std::atomic<uint64_t>& soundLibraryRevisionCounter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}
// Far above any real library; a larger file is treated as unreadable.
constexpr uint64_t soundLibraryMaxFileBytes = 256ull << 20;

void soundLibraryWarn(const std::string& message, int line) { Logger::warn(message, soundLibraryLogTag, line); }

std::optional<Sound> soundLibraryFind(const std::vector<Sound>& list, const std::string& id) {
    for (const Sound& s : list)
        if (s.id == id) return s;
    return std::nullopt;
}

// The error is dropped because the write that follows fails by itself when the folder is not
// there.
void soundLibraryCreateFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

std::mutex& soundLibrarySharedLock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<SoundLibraryStore>& soundLibrarySharedSlot() {
    static std::unique_ptr<SoundLibraryStore> store;
    return store;
}

std::vector<std::unique_ptr<SoundLibraryStore>>& soundLibraryRetiredStores() {
    static std::vector<std::unique_ptr<SoundLibraryStore>> retired;
    return retired;
}

}  // namespace

// --- Meta file -------------------------------------------------------------------------------

Json SoundLibraryStore::MetaPayload::toJson() const {
    Json list = Json::array();
    for (const SoundCategory& c : categories) list.push_back(c.toJson());
    // Starts as an object, not as a default null value: with no usage recorded the file must still
    // hold {}, since fromJson refuses anything else under this key.
    Json usageObject = Json::object();
    for (const auto& [id, entry] : usage) usageObject[id] = entry.toJson(SoundUsage::DateForm::plain);
    Json favoriteList = Json::array();
    for (const std::string& id : favorites) favoriteList.push_back(id);
    return Json{
        {"categories", std::move(list)}, {"favorites", std::move(favoriteList)}, {"usage", std::move(usageObject)}};
}

SoundLibraryStore::MetaPayload SoundLibraryStore::MetaPayload::fromJson(const Json& json) {
    JsonReader r(json);
    MetaPayload meta;
    meta.categories = r.objects(
        "categories", [](const JsonReader& c) { return SoundCategory::fromJson(c.json(), c.path()); }, true);
    for (std::string& id : r.list<std::string>("favorites", true)) meta.favorites.insert(std::move(id));
    const Json& usage = r.require<Json>("usage");
    // Checked before the loop because items() also walks arrays, with the indexes as keys, and
    // would turn them into sound ids.
    if (!usage.is_object()) r.fail("usage", "expected an object");
    for (const auto& [id, value] : usage.items())
        meta.usage.emplace(id, SoundUsage::fromJson(value, r.pathOf("usage") + "." + id, SoundUsage::DateForm::plain));
    return meta;
}

// --- Construction ----------------------------------------------------------------------------

SoundLibraryStore::SoundLibraryStore(std::optional<fs::path> baseDirectory, OfficialSoundCatalog officialCatalog,
                                     bool observeLanguage)
    : builtinSounds_(buildBuiltinLibrary()), officialCatalog_(std::move(officialCatalog)),
      baseDirectory_(baseDirectory ? *baseDirectory : AppPaths::appSupportRoot() / "SoundPatches"),
      contents_(std::make_shared<const Contents>()) {
    // The first snapshot is stored directly, without the change streams, as nobody can have
    // subscribed yet. It has to be there before load(), whose setters copy the current snapshot
    // and change one field of it.
    auto initial = std::make_shared<Contents>();
    initial->officialSounds = officialCatalog_.makeSounds(L10n::shared().currentLanguage());
    contents_.withLock([&initial](std::shared_ptr<const Contents>& c) { c = std::move(initial); });
    load();
    // Counted here as well because load() publishes nothing when neither file can be read, and a
    // new store must still change the revision.
    soundLibraryRevisionCounter().fetch_add(1, std::memory_order_release);
    if (observeLanguage) {
        // The callback holds a bare pointer to this store and runs on the main loop, where changes
        // to the lists belong.
        languageObserver_ = NotificationCenter::defaultCenter().addObserver(
            std::string(L10n::changedNotification), [this](const Notification&) { rebuildOfficialSounds(); },
            NotificationCenter::Delivery::mainLoop);
    }
}

SoundLibraryStore::~SoundLibraryStore() = default;

SoundLibraryStore& SoundLibraryStore::shared() {
    // The lock is held while the store is built, so a second thread waits until loading is done.
    // Nothing the constructor runs may call shared(): the mutex is not recursive.
    std::lock_guard guard(soundLibrarySharedLock());
    auto& slot = soundLibrarySharedSlot();
    if (!slot) slot = std::make_unique<SoundLibraryStore>(std::nullopt, OfficialSoundCatalog::bundled(), true);
    return *slot;
}

void SoundLibraryStore::resetForTesting() {
    std::unique_ptr<SoundLibraryStore> old;
    {
        std::lock_guard guard(soundLibrarySharedLock());
        // Moving the pointer empties the slot but leaves the store at its address, so references
        // handed out by shared() stay valid. The next shared() finds the slot empty and builds a
        // new store.
        old = std::move(soundLibrarySharedSlot());
    }
    if (!old) return;
    // Kept for a thread that still reads it (a render a test left running), deaf to the language.
    old->languageObserver_.cancel();
    std::lock_guard guard(soundLibrarySharedLock());
    soundLibraryRetiredStores().push_back(std::move(old));
}

// Program 5, for example, becomes id "gm-5" with bank 0, program 5 and fallback 5. Favourites and
// usage are saved under sound ids, so a change to how these ids are formed would cut saved entries
// off from their sounds.
std::vector<Sound> SoundLibraryStore::buildBuiltinLibrary() {
    std::vector<Sound> out;
    out.reserve(128 + InstrumentName::drumKits.size());
    for (int n = 0; n < 128; ++n) {
        const auto program = static_cast<uint8_t>(n);
        Sound s;
        s.id = "gm-" + std::to_string(n);
        s.origin = SoundOrigin::builtin;
        s.name = std::string(InstrumentName::gmProgramNames[static_cast<size_t>(n)]);
        if (auto group = InstrumentName::semanticGroup(s.name, n, false)) s.tags = {*group};
        s.isDrum = false;
        s.gmFallback = program;
        s.asset = SoundAssetRef::builtinAsset(instrument_family::family(program, false), 0, program);
        out.push_back(std::move(s));
    }
    for (const InstrumentName::DrumKit& kit : InstrumentName::drumKits) {
        // The program is narrowed to one byte below; without this test 256 would wrap to 0 and the
        // kit would point at another program.
        if (kit.program < 0 || kit.program > 255) continue;
        const auto program = static_cast<uint8_t>(kit.program);
        Sound s;
        s.id = "drumkit-" + std::to_string(kit.program);
        s.origin = SoundOrigin::builtin;
        s.name = std::string(kit.name);
        s.tags = {"drum"};
        s.isDrum = true;
        s.gmFallback = program;
        s.asset = SoundAssetRef::builtinAsset(InstrumentFamily::drum, 128, program);
        out.push_back(std::move(s));
    }
    return out;
}

// --- Published state -------------------------------------------------------------------------

std::shared_ptr<const SoundLibraryStore::Contents> SoundLibraryStore::contents() const {
    // The lock covers only the copy of the pointer. The caller's copy keeps its snapshot alive
    // however many changes are published meanwhile.
    return contents_.withLock([](const std::shared_ptr<const Contents>& c) { return c; });
}

// Copies the current snapshot, lets the caller change the copy and swaps it in. The copy is made
// outside the lock, so two threads doing this at once would lose one of the changes; this is why
// setters belong to the main thread.
template <class Mutate> void SoundLibraryStore::replaceContents(Mutate&& mutate) {
    auto next = std::make_shared<Contents>(*contents());
    mutate(*next);
    std::shared_ptr<const Contents> published = std::move(next);
    // After the swap the local pointer holds the old snapshot, so if this was its last owner it is
    // destroyed after the lock is released.
    contents_.withLock([&published](std::shared_ptr<const Contents>& c) { c.swap(published); });
    // Raised after the swap. A reader in between gets new lists with the old number and at worst
    // rebuilds once too often; the other order could let it file old lists under the new number.
    soundLibraryRevisionCounter().fetch_add(1, std::memory_order_release);
}

uint64_t soundLibraryRevision() { return soundLibraryRevisionCounter().load(std::memory_order_acquire); }

// The pattern of all the setters: subscribers are told first, then the value is published. A
// subscriber that calls userSounds() from its handler therefore still gets the old list and must
// use the value it was sent. The send also has to come before the move, which empties the
// argument.
void SoundLibraryStore::setUserSounds(std::vector<Sound> sounds) {
    objectWillChange.send();
    userSoundsChanges.send(sounds);
    replaceContents([&](Contents& c) { c.userSounds = std::move(sounds); });
}

void SoundLibraryStore::setProjectEmbeddedSounds(std::vector<Sound> sounds) {
    objectWillChange.send();
    projectEmbeddedSoundsChanges.send(sounds);
    replaceContents([&](Contents& c) { c.projectEmbeddedSounds = std::move(sounds); });
}

void SoundLibraryStore::setUserCategories(std::vector<SoundCategory> categories) {
    objectWillChange.send();
    userCategoriesChanges.send(categories);
    replaceContents([&](Contents& c) { c.userCategories = std::move(categories); });
}

void SoundLibraryStore::setFavorites(std::set<std::string> favorites) {
    objectWillChange.send();
    favoritesChanges.send(favorites);
    replaceContents([&](Contents& c) { c.favorites = std::move(favorites); });
}

void SoundLibraryStore::setUsage(std::map<std::string, SoundUsage> usage) {
    objectWillChange.send();
    usageChanges.send(usage);
    replaceContents([&](Contents& c) { c.usage = std::move(usage); });
}

void SoundLibraryStore::setOfficialSounds(std::vector<Sound> sounds) {
    objectWillChange.send();
    officialSoundsChanges.send(sounds);
    replaceContents([&](Contents& c) { c.officialSounds = std::move(sounds); });
}

// Each getter copies its field from a snapshot of its own, so two calls in a row may straddle a
// change. Code that needs fields which belong together takes contents() once, as saveMeta() does.
std::vector<Sound> SoundLibraryStore::userSounds() const { return contents()->userSounds; }
std::vector<Sound> SoundLibraryStore::projectEmbeddedSounds() const { return contents()->projectEmbeddedSounds; }
std::vector<SoundCategory> SoundLibraryStore::userCategories() const { return contents()->userCategories; }
std::set<std::string> SoundLibraryStore::favorites() const { return contents()->favorites; }
std::map<std::string, SoundUsage> SoundLibraryStore::usage() const { return contents()->usage; }
std::vector<Sound> SoundLibraryStore::officialSounds() const { return contents()->officialSounds; }

// --- Look-ups --------------------------------------------------------------------------------

std::optional<Sound> SoundLibraryStore::sound(const std::string& id) const {
    // One snapshot serves the whole search. The order decides on repeated ids: a user sound with
    // the id "gm-0" hides the built-in one here, while allSounds() lists both.
    const auto c = contents();
    if (auto s = soundLibraryFind(c->userSounds, id)) return s;
    if (auto s = soundLibraryFind(c->projectEmbeddedSounds, id)) return s;
    if (auto s = soundLibraryFind(builtinSounds_, id)) return s;
    return soundLibraryFind(c->officialSounds, id);
}

std::vector<Sound> SoundLibraryStore::allSounds() const {
    const auto c = contents();
    std::vector<Sound> out;
    out.reserve(c->userSounds.size() + builtinSounds_.size() + c->officialSounds.size());
    out.insert(out.end(), c->userSounds.begin(), c->userSounds.end());
    out.insert(out.end(), builtinSounds_.begin(), builtinSounds_.end());
    out.insert(out.end(), c->officialSounds.begin(), c->officialSounds.end());
    return out;
}

std::optional<fs::path> SoundLibraryStore::url(const SoundAssetRef& asset) const {
    if (const SoundAssetRef::UserFile* file = asset.file()) {
        // The path comes from library.json or a project package: it may only name a file inside
        // the store folder.
        const auto components = pathcomponent::splitPlain(file->path);
        if (!components) return std::nullopt;
        fs::path candidate = baseDirectory_;
        for (const std::string& component : *components) candidate /= component;
        std::error_code ec;
        if (!fs::exists(candidate, ec)) return std::nullopt;
        return candidate;
    }
    const SoundAssetRef::BuiltinAsset* builtin = asset.builtin();
    return SFZAssetStore::shared().url(builtin->family, builtin->bank, builtin->program);
}

// --- Changes ---------------------------------------------------------------------------------

void SoundLibraryStore::postSoundChanged(const std::string& id) {
    // The cast adds const, so that the pointer stored under senderKey has exactly the type the
    // header promises to receivers.
    NotificationCenter::defaultCenter().post(
        soundChangedNotification, UserInfo{{soundIDKey, id}, {senderKey, static_cast<const SoundLibraryStore*>(this)}});
}

bool SoundLibraryStore::upsert(const Sound& sound) {
    std::vector<Sound> list = userSounds();
    auto it = std::find_if(list.begin(), list.end(), [&](const Sound& s) { return s.id == sound.id; });
    if (it != list.end()) *it = sound;
    else list.push_back(sound);
    // Publish, save, post, in this order: a listener that looks the id up on soundChanged already
    // finds the new sound.
    setUserSounds(std::move(list));
    save();
    postSoundChanged(sound.id);
    // Says nothing about the disk: save() logs a failed write and returns normally.
    return true;
}

void SoundLibraryStore::remove(const std::string& id) {
    std::vector<Sound> list = userSounds();
    auto it = std::find_if(list.begin(), list.end(), [&](const Sound& s) { return s.id == id; });
    // For an unknown id nothing is saved or posted, and a folder of that name is left alone.
    if (it == list.end()) return;
    list.erase(it);
    setUserSounds(std::move(list));
    // Identifiers come from library.json and packages: only a plain name may name a folder here,
    // and only a real folder (not a link to one) is removed.
    if (pathcomponent::isPlain(id)) {
        const fs::path folder = baseDirectory_ / id;
        std::error_code ec;
        // symlink_status looks at the entry itself and does not follow a link. Errors are ignored,
        // so files that cannot be deleted stay behind while the sound still leaves the list.
        if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
    }
    save();
    postSoundChanged(id);
}

void SoundLibraryStore::adoptProjectEmbeddedSounds(const std::vector<Sound>& sounds) {
    // Handing over the same sounds again causes no signals and no new revision. Nothing is saved
    // in either case, since save() writes only the user's sounds.
    if (sounds == contents()->projectEmbeddedSounds) return;
    setProjectEmbeddedSounds(sounds);
}

void SoundLibraryStore::rebuildOfficialSounds() {
    std::vector<Sound> sounds = officialCatalog_.makeSounds(L10n::shared().currentLanguage());
    if (sounds == contents()->officialSounds) return;
    // Passed as a copy because the loop below still needs the ids. It posts for every official
    // sound, also for those whose content stayed the same.
    setOfficialSounds(sounds);
    for (const Sound& s : sounds) postSoundChanged(s.id);
}

// --- Importing an SFZ file ------------------------------------------------------------------

SoundAssetRef SoundLibraryStore::importSFZFile(const fs::path& file, const std::string& soundID,
                                               const std::string& memberName) const {
    const std::string instrumentName = memberName + ".sfz";
    // Both names become file names here; anything else would write outside the sound's folder.
    if (!pathcomponent::isPlain(soundID) || !pathcomponent::isPlain(memberName) ||
        !pathcomponent::isPlain(instrumentName))
        throw SoundLibraryError::writeFailed(baseDirectory_ / soundID / instrumentName);
    const fs::path soundFolder = baseDirectory_ / soundID;
    const fs::path samplesFolder = soundFolder / "samples";
    // From here on a failure throws and leaves behind what has been made so far. The instrument
    // file is written last, so a failed import adds no instrument that names samples not yet
    // copied.
    fs::create_directories(samplesFolder);

    const std::optional<std::string> text = sfztree::readInstrumentText(file);
    if (!text) throw SoundLibraryError::readFailed(file);
    const fs::path sourceFolder = file.parent_path();

    std::map<std::string, std::string> targets;  // reference -> name in the samples folder
    // Maps each name used in the samples folder to the file it came from. With it placeSample can
    // tell "a/kick.wav" from "b/kick.wav", which would otherwise both claim "kick.wav".
    std::map<std::string, fs::path> taken;
    for (const std::string& reference : SFZSampleReference::rawReferences(*text)) {
        const std::string name = SFZSampleReference::lastPathComponent(reference);
        // Must come before the slashes are stripped: for a reference made only of slashes
        // find_first_not_of returns npos, and substr would throw std::out_of_range.
        if (!pathcomponent::isPlain(name)) throw SoundLibraryError::sampleMissing(reference);
        // An absolute reference is looked for below the SFZ file's folder too.
        const std::string_view relative = std::string_view(reference).substr(reference.find_first_not_of('/'));
        std::optional<fs::path> source;
        std::error_code ec;
        // The first candidate that exists wins. For "/drums/kick.wav" these are drums/kick.wav and
        // then samples/kick.wav beside the SFZ file. The leading slash had to go because joining
        // an absolute path discards the folder on the left.
        for (const fs::path& candidate : {sourceFolder / relative, sourceFolder / "samples" / name}) {
            if (fs::exists(candidate, ec)) {
                source = candidate;
                break;
            }
        }
        if (!source) throw SoundLibraryError::sampleMissing(reference);
        const std::optional<sfztree::SamplePlacement> placement = sfztree::placeSample(samplesFolder, name, *source,
                                                                                       taken);
        if (!placement)
            throw fs::filesystem_error("no free sample name", *source, samplesFolder,
                                       std::make_error_code(std::errc::file_exists));
        // With copy_options::none an existing target makes copy_file throw, so a sample already in
        // the folder is never overwritten.
        if (placement->copy) fs::copy_file(*source, samplesFolder / placement->target, fs::copy_options::none);
        taken.emplace(placement->target, *source);
        targets.emplace(reference, placement->target);
    }

    // at() throws for a reference that is not in the map, so rewrite must find the same references
    // in the text as rawReferences did. The new paths are relative to the instrument file, which
    // sits beside the "samples" folder.
    const std::string rewritten = SFZSampleReference::rewrite(
        *text, [&targets](const std::string& reference) { return "samples/" + targets.at(reference); });
    const fs::path instrumentFile = soundFolder / instrumentName;
    try {
        writeFileAtomically(instrumentFile, rewritten);
    } catch (const FileError&) {
        throw SoundLibraryError::writeFailed(instrumentFile);
    }
    // The path is relative to the store folder; url() splits it and joins it to baseDirectory_
    // again.
    return SoundAssetRef::userFile(soundID + "/" + instrumentName);
}

// --- Files -----------------------------------------------------------------------------------

void SoundLibraryStore::load() {
    const fs::path file = baseDirectory_ / libraryFileName;
    std::string bytes;
    try {
        bytes = readFile(file, soundLibraryMaxFileBytes);
    } catch (const FileError&) {
        // Unreadable: the list stays; a file that is there is still kept before it is replaced.
        std::error_code ec;
        // A missing file sets no mark, so the first save of a new store has nothing to put aside.
        if (fs::is_regular_file(fs::symlink_status(file, ec))) undecodableLibrary_ = UndecodableLibrary{};
        loadMeta();
        return;
    }
    try {
        const Json array = json::parse(bytes);
        if (!array.is_array()) throw JsonError({}, "expected an array of sounds");
        std::vector<Sound> sounds;
        sounds.reserve(array.size());
        // All or nothing: one sound that fails to decode throws away the whole list. The index
        // goes into the error path, "[3]" for the fourth sound.
        for (size_t i = 0; i < array.size(); ++i)
            sounds.push_back(Sound::fromJson(array[i], "[" + std::to_string(i) + "]"));
        undecodableLibrary_.reset();
        setUserSounds(std::move(sounds));
    } catch (const JsonError&) {
        soundLibraryWarn("[SoundLibrary] library.json 解码失败（旧格式不再支持，按空库处理）：" + file.string(),
                         __LINE__);
        // Set before the empty list is published, so that even a save started by a subscriber
        // would find the mark and keep the old bytes first.
        undecodableLibrary_ = UndecodableLibrary{std::move(bytes)};
        setUserSounds({});
    }
    loadMeta();
}

void SoundLibraryStore::loadMeta() {
    MetaPayload meta;
    try {
        // Any failure, a missing file included, leaves the three fields as they are; in a new
        // store that means empty.
        meta = MetaPayload::fromJson(json::parse(readFile(baseDirectory_ / metaFileName, soundLibraryMaxFileBytes)));
    } catch (const Error&) {
        return;
    }
    // Stable, so categories with equal order keep their sequence from the file.
    std::stable_sort(meta.categories.begin(), meta.categories.end(),
                     [](const SoundCategory& a, const SoundCategory& b) { return a.order < b.order; });
    setUserCategories(std::move(meta.categories));
    setFavorites(std::move(meta.favorites));
    setUsage(std::move(meta.usage));
}

bool SoundLibraryStore::keepUndecodableLibrary() {
    fs::path copy;
    try {
        // Needs undecodableLibrary_ to be set, which save() tests before it calls. The bytes in it
        // are empty when load() could not read the file.
        copy = keepUndecodableCopy(baseDirectory_ / libraryFileName, undecodableCopyPrefix, undecodableLibrary_->bytes);
    } catch (const FileError& e) {
        soundLibraryWarn("[SoundLibrary] 无法保留无法解码的 library.json 副本，本次不覆盖它：" + e.describe(),
                         __LINE__);
        return false;
    }
    soundLibraryWarn("[SoundLibrary] 无法解码的 library.json 已另存为：" + copy.string(), __LINE__);
    // Cleared only once the copy exists. After a failure the mark stays, so the next save tries
    // again; after a success later saves make no further copy.
    undecodableLibrary_.reset();
    return true;
}

void SoundLibraryStore::save() {
    soundLibraryCreateFolder(baseDirectory_);
    Json list = Json::array();
    std::string bytes;
    try {
        // Everything is encoded before a file is touched. If one sound cannot be encoded, both
        // files stay as they were.
        for (const Sound& s : contents()->userSounds) list.push_back(s.toJson());
        bytes = json::write(list, json::Style::compact);
    } catch (const JsonError&) {
        soundLibraryWarn("[SoundLibrary] 音色库编码失败（保存中止）", __LINE__);
        return;
    }
    // The user's sounds of a file that could not be read survive in a copy before it is replaced.
    if (!undecodableLibrary_ || keepUndecodableLibrary()) {
        // Skipped when the old file could not be put aside: library.json then keeps its content,
        // and the current list exists only in memory until a later save succeeds.
        try {
            writeFileAtomically(baseDirectory_ / libraryFileName, bytes);
        } catch (const FileError& e) {
            soundLibraryWarn("[SoundLibrary] 音色库写盘失败：" + e.describe(), __LINE__);
        }
    }
    // Reached even if library.json was not written, so categories, favourites and usage do not
    // depend on that file's fate.
    saveMeta();
}

void SoundLibraryStore::saveMeta() {
    soundLibraryCreateFolder(baseDirectory_);
    const auto c = contents();
    std::string bytes;
    try {
        // Each call writes the complete state from one snapshot, so a write that fails silently is
        // made good by the next one that works.
        bytes = json::write(MetaPayload{c->userCategories, c->favorites, c->usage}.toJson(), json::Style::compact);
        writeFileAtomically(baseDirectory_ / metaFileName, bytes);
    } catch (const Error&) {}
}

// --- Categories, favourites, usage -----------------------------------------------------------

std::optional<SoundCategory> SoundLibraryStore::addCategory(const std::string& name) {
    const std::string trimmedName = unicode::trimmed(name);
    if (trimmedName.empty()) return std::nullopt;
    std::vector<SoundCategory> categories = userCategories();
    int64_t order = 1;
    if (!categories.empty()) {
        const auto largest = std::max_element(
            categories.begin(), categories.end(),
            [](const SoundCategory& a, const SoundCategory& b) { return a.order < b.order; });
        // One above the largest order puts the new category last: 1, 4 and 2 give 5, and an empty
        // list gives 1. At INT64_MAX the value is repeated, because adding 1 would overflow; the
        // stable sort on loading then still keeps it last.
        order = largest->order == INT64_MAX ? INT64_MAX : largest->order + 1;
    }
    SoundCategory category{"user-" + UUID::random().string(), trimmedName, "folder", order};
    categories.push_back(category);
    setUserCategories(std::move(categories));
    saveMeta();
    return category;
}

void SoundLibraryStore::renameCategory(const std::string& id, const std::string& name) {
    const std::string trimmedName = unicode::trimmed(name);
    if (trimmedName.empty()) return;
    std::vector<SoundCategory> categories = userCategories();
    auto it = std::find_if(categories.begin(), categories.end(), [&](const SoundCategory& c) { return c.id == id; });
    if (it == categories.end()) return;
    it->name = trimmedName;
    setUserCategories(std::move(categories));
    saveMeta();
}

void SoundLibraryStore::deleteCategory(const std::string& id) {
    std::vector<SoundCategory> categories = userCategories();
    if (std::erase_if(categories, [&](const SoundCategory& c) { return c.id == id; }) > 0)
        setUserCategories(std::move(categories));
    // The sounds stay in the library and only lose their category, so that none refers to one that
    // is gone.
    std::vector<Sound> sounds = userSounds();
    bool filed = false;
    for (Sound& s : sounds) {
        if (s.categoryID == id) {
            s.categoryID.reset();
            filed = true;
        }
    }
    if (filed) setUserSounds(std::move(sounds));
    // The full save is needed because sounds and categories live in different files.
    save();
}

bool SoundLibraryStore::moveSound(const std::string& id, const std::optional<std::string>& toCategory) {
    std::vector<Sound> sounds = userSounds();
    auto it = std::find_if(sounds.begin(), sounds.end(), [&](const Sound& s) { return s.id == id; });
    // Only user sounds can be filed; the id of a built-in, official or embedded sound gives false.
    if (it == sounds.end()) return false;
    if (toCategory) {
        const auto categories = contents()->userCategories;
        if (std::none_of(categories.begin(), categories.end(),
                         [&](const SoundCategory& c) { return c.id == *toCategory; }))
            return false;
    }
    // Without a category the check above is skipped and the sound is taken out of the one it was
    // in.
    it->categoryID = toCategory;
    setUserSounds(std::move(sounds));
    save();
    return true;
}

void SoundLibraryStore::toggleFavorite(const std::string& soundID) {
    std::set<std::string> favorites = this->favorites();
    // erase returns how many ids it removed, so 0 means the sound was not a favourite and is now
    // added. The id is not looked up in the catalogue.
    if (!favorites.erase(soundID)) favorites.insert(soundID);
    setFavorites(std::move(favorites));
    saveMeta();
}

void SoundLibraryStore::recordUsage(const std::string& soundID) {
    std::map<std::string, SoundUsage> usage = this->usage();
    const Date now = Date::now();
    // A first use starts at 0 and is raised to 1 below; for a known sound try_emplace leaves the
    // entry and its count alone.
    auto [it, inserted] = usage.try_emplace(soundID, SoundUsage{now, 0});
    it->second.lastUsedAt = now;
    if (it->second.count < INT64_MAX) ++it->second.count;
    setUsage(std::move(usage));
    saveMeta();
}

std::vector<std::string> SoundLibraryStore::recentSoundIDs() const {
    const auto c = contents();
    std::vector<std::pair<std::string, Date>> entries;
    entries.reserve(c->usage.size());
    for (const auto& [id, entry] : c->usage) entries.emplace_back(id, entry.lastUsedAt);
    // Newest first. The entries come from the map in id order, and the stable sort keeps that
    // order for equal times.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.timeIntervalSinceReferenceDate() > b.second.timeIntervalSinceReferenceDate();
    });
    std::vector<std::string> out;
    // Ten used sounds give the latest eight. remove() does not touch usage, so an id in the result
    // may no longer name a sound.
    for (size_t i = 0; i < entries.size() && i < 8; ++i) out.push_back(entries[i].first);
    return out;
}

}  // namespace qarn
