/*
 * Looks up the members of an instrument family in a JSON map that is read from disk when first
 * needed and then kept. A look-up goes from members through load to decode, and the map is cached
 * only once the whole text has decoded. One mutex guards the creation of the shared store; a
 * second one, inside each store, guards its cache.
 */
#include "model/catalogue/FamilyMapStore.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/KitResources.h"
#include "foundation/Logger.h"
#include "platform/Json.h"

namespace qarn {

namespace {
std::unique_ptr<FamilyMapStore>& sharedSlot() {
    static std::unique_ptr<FamilyMapStore> store;
    return store;
}
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

FamilyMapStore& FamilyMapStore::shared() {
    std::lock_guard guard(sharedMutex());
    auto& slot = sharedSlot();
    // Creating the store reads no map file; the locator runs only when load needs the path.
    if (!slot) slot = std::make_unique<FamilyMapStore>([] { return KitResources::bundle().url("family_map", "json"); });
    return *slot;
}

void FamilyMapStore::resetForTesting() {
    // shared() has released the creation mutex before the store's own lock is taken, so the two
    // are not held together.
    FamilyMapStore& store = shared();
    std::lock_guard guard(store.lock_);
    store.cache_.reset();
}

FamilyMapStore::FamilyMapStore(Locator locator) : locator_(std::move(locator)) {}

std::vector<InstrumentMember> FamilyMapStore::members(InstrumentFamily family) {
    std::lock_guard guard(lock_);
    if (!cache_) cache_ = load();
    if (!cache_) return {};
    auto it = cache_->find(std::string(toString(family)));
    // The list is returned as a copy, so it stays valid after the lock is released and the cache
    // is dropped.
    return it == cache_->end() ? std::vector<InstrumentMember>{} : it->second;
}

FamilyMapStore::Map FamilyMapStore::decode(const std::string& text) {
    Json root = json::parse(text);
    if (!root.is_object()) throw JsonError({}, "expected an object of families");
    Map map;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& key = it.key();
        if (!it->is_array()) throw JsonError(key, "expected a list of members");
        std::vector<InstrumentMember> list;
        list.reserve(it->size());
        size_t index = 0;
        // The path names the entry in error messages: the third member of "piano" is "piano[2]".
        for (const Json& item : *it)
            list.push_back(InstrumentMember::fromJson(item, key + "[" + std::to_string(index++) + "]"));
        map.emplace(key, std::move(list));
    }
    return map;
}

std::optional<FamilyMapStore::Map> FamilyMapStore::load() const {
    // Calling an empty std::function would throw, so a store without a locator is treated as one
    // whose file was not found.
    std::optional<std::filesystem::path> file = locator_ ? locator_() : std::nullopt;
    if (!file) {
        Logger::warn("[FamilyMap] family_map.json 未找到，家族成员列表为空");
        return std::nullopt;
    }
    try {
        std::ifstream in(*file, std::ios::binary);
        if (!in) throw JsonError({}, "cannot read " + file->string());
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) throw JsonError({}, "cannot read " + file->string());
        return decode(text.str());
    } catch (const Error& error) {
        Logger::error("[FamilyMap] 解析失败: " + error.describe());
        return std::nullopt;
    }
}

}  // namespace qarn
