/*
 * Keeps the user's named effect chains in an observable list and mirrors that list to one JSON
 * file. The constructor loads the file; each edit copies the list, changes the copy, publishes it
 * and then persists it, in that order, because `persist` writes whatever `presets` holds. A file
 * that exists but could not be used leaves the list empty and sets `unusable_`, which makes the
 * next write set the old content aside first. A failed write does not undo the change in memory.
 */
#include "library/EffectChainPresetStore.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AppPaths.h"
#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/PresetFileFolder.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// `lock` guards the choice of the shared store, not the store's own contents.
struct EffectChainSharedSlot {
    std::mutex lock;
    std::shared_ptr<EffectChainPresetStore> store;
    // Stores replaced by resetForTesting stay alive: a caller may still hold a reference.
    std::vector<std::shared_ptr<EffectChainPresetStore>> retired;
};

EffectChainSharedSlot& effectChainSharedSlot() {
    static EffectChainSharedSlot slot;
    return slot;
}

std::string effectChainNewID() {
    std::string id = UUID::random().string();
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

}  // namespace

Json EffectChainPresetStore::Entry::toJson() const {
    Json list = Json::array();
    for (const EffectSlot& slot : slots) list.push_back(slot.toJson());
    return Json{{"id", id}, {"name", name}, {"slots", std::move(list)}};
}

EffectChainPresetStore::Entry EffectChainPresetStore::Entry::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    Entry entry;
    entry.id = r.require<std::string>("id");
    entry.name = r.require<std::string>("name");
    entry.slots = r.objects(
        "slots", [](const JsonReader& s) { return EffectSlot::fromJson(s.json(), s.path()); }, true);
    return entry;
}

EffectChainPresetStore::EffectChainPresetStore(const std::optional<fs::path>& directory)
    : fileURL_((directory ? *directory : AppPaths::appSupportRoot() / "EffectChains") / fileName) {
    load();
}

EffectChainPresetStore& EffectChainPresetStore::shared() {
    EffectChainSharedSlot& slot = effectChainSharedSlot();
    std::lock_guard guard(slot.lock);
    // Construction runs under the lock, so two first callers cannot each load a store of their
    // own.
    if (!slot.store) slot.store = std::make_shared<EffectChainPresetStore>();
    return *slot.store;
}

void EffectChainPresetStore::resetForTesting() {
    EffectChainSharedSlot& slot = effectChainSharedSlot();
    std::lock_guard guard(slot.lock);
    if (slot.store) slot.retired.push_back(std::move(slot.store));
    slot.store.reset();
}

void EffectChainPresetStore::load() {
    std::string bytes;
    try {
        bytes = PresetFileFolder::read(fileURL_);
    } catch (const Error&) {
        // Missing or unreadable: the list stays empty. A file that is there is still kept before
        // a write replaces it.
        std::error_code ec;
        // `symlink_status` looks at the path itself, so a symbolic link is not marked.
        // `Unusable{}` carries no bytes, which tells `persist` that the content was never read.
        if (fs::is_regular_file(fs::symlink_status(fileURL_, ec))) unusable_ = Unusable{};
        return;
    }
    try {
        const Json array = json::parse(bytes);
        if (!array.is_array()) throw JsonError({}, "expected an array of chains");
        // Decoding is all or nothing: the list is built aside, so one chain without a "name"
        // leaves `presets` empty and the whole text goes into `unusable_`. Publishing only the
        // readable chains would let the next save drop the others from the file.
        std::vector<Entry> list;
        list.reserve(array.size());
        for (size_t i = 0; i < array.size(); ++i)
            list.push_back(Entry::fromJson(array[i], "[" + std::to_string(i) + "]"));
        presets.set(std::move(list));
    } catch (const Error&) {
        unusable_ = Unusable{std::move(bytes)};
    }
}

void EffectChainPresetStore::publish(std::vector<Entry> list) { presets.set(std::move(list)); }

void EffectChainPresetStore::persist() {
    const fs::path folder = fileURL_.parent_path();
    PresetFileFolder::createFolder(folder);
    // The list was read as empty from a file that could not be decoded: the write would replace
    // every chain it held.
    if (unusable_ && existsNoFollow(fileURL_)) {
        // On failure the file is left untouched and `unusable_` stays set, so the next edit tries
        // again. The edit itself remains in `presets`.
        if (!PresetFileFolder::keepAside(fileURL_, unusable_->bytes, logSource)) return;
    }
    // Cleared once the old content is kept or gone, even if the write below then fails; later
    // writes need no second copy.
    unusable_.reset();
    Json array = Json::array();
    for (const Entry& entry : presets.get()) array.push_back(entry.toJson());
    try {
        AtomicJSONFile::writeJSON(array, fileURL_);
    } catch (const Error&) {
        // The list keeps the change; the file keeps its old content until a later write.
    }
}

std::optional<EffectChainPresetStore::Entry> EffectChainPresetStore::save(const std::string& name,
                                                                          const std::vector<EffectSlot>& slots) {
    std::string trimmed = unicode::trimmed(name);
    if (trimmed.empty() || slots.empty()) return std::nullopt;
    std::vector<Entry> list = presets.get();
    // Canonical equivalence makes an "é" typed as one code point match an "e" followed by a
    // combining accent, so the two forms do not create two chains that look alike.
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Entry& e) { return unicode::canonicallyEquivalent(e.name, trimmed); });
    Entry result;
    if (found != list.end()) {
        // Only the slots change: the entry keeps its id, its position and the spelling of its
        // stored name. The result is copied out before the list is moved into `publish`.
        found->slots = slots;
        result = *found;
    } else {
        result = Entry(effectChainNewID(), std::move(trimmed), slots);
        list.push_back(result);
    }
    publish(std::move(list));
    persist();
    return result;
}

void EffectChainPresetStore::rename(const std::string& id, const std::string& newName) {
    std::string trimmed = unicode::trimmed(newName);
    if (trimmed.empty()) return;
    std::vector<Entry> list = presets.get();
    auto found = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
    // An unknown id or an unchanged name returns before observers are notified or the file is
    // written. Other entries are not checked for the same name; if two share one, `save` updates
    // the first.
    if (found == list.end() || found->name == trimmed) return;
    found->name = std::move(trimmed);
    publish(std::move(list));
    persist();
}

void EffectChainPresetStore::deleteChain(const std::string& id) {
    std::vector<Entry> list = presets.get();
    // Removes every entry with this id, should the file hold it more than once. When none matches,
    // nothing is published or written.
    const auto removed = std::remove_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
    if (removed == list.end()) return;
    list.erase(removed, list.end());
    publish(std::move(list));
    persist();
}

}  // namespace qarn
