/*
 * Holds the recent presets and the scores in memory and mirrors changes to UserDefaults.
 * Construction reads and tidies the stored values; setScore and recordRecent then build the new
 * value, return early if nothing changed, and otherwise update the member first and the defaults
 * after it. shared creates one instance on first use, guarded by a lock.
 */
#include "presets/PresetLibraryUserState.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/UserDefaults.h"

namespace qarn {

namespace {

std::vector<std::string> storedRecent(const UserDefaults& defaults) {
    const auto value = defaults.get(PresetLibraryUserState::recentKey);
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    for (const Json& element : *value) {
        // One entry that is not a string discards the whole recent list, whereas a bad score below
        // costs just its own entry.
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    if (out.size() > PresetLibraryUserState::maxRecent) out.resize(PresetLibraryUserState::maxRecent);
    return out;
}

std::map<std::string, int64_t> storedScores(const UserDefaults& defaults) {
    const auto value = defaults.get(PresetLibraryUserState::scoresKey);
    std::map<std::string, int64_t> out;
    if (!value || !value->is_object()) return out;
    for (const auto& [id, score] : value->items()) {
        if (!score.is_number()) continue;
        int64_t whole = 0;
        try {
            whole = json::as<int64_t>(score, id);
        } catch (const std::exception&) {
            continue;
        }
        whole = std::clamp(whole, PresetLibraryUserState::minScore, PresetLibraryUserState::maxScore);
        // Scores of zero or less after clamping are not kept, so an absent entry and 0 mean the
        // same to score.
        if (whole > 0) out[id] = whole;
    }
    return out;
}

// Guards creating and resetting the shared instance, not calls on it.
std::mutex& sharedUserStateLock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<PresetLibraryUserState>& sharedUserStateSlot() {
    static std::unique_ptr<PresetLibraryUserState> slot;
    return slot;
}

}  // namespace

PresetLibraryUserState::PresetLibraryUserState(std::shared_ptr<UserDefaults> defaults)
    : recent(storedRecent(*defaults)), scores(storedScores(*defaults)), defaults_(std::move(defaults)) {}

PresetLibraryUserState& PresetLibraryUserState::shared() {
    std::lock_guard guard(sharedUserStateLock());
    auto& slot = sharedUserStateSlot();
    if (!slot) slot = std::make_unique<PresetLibraryUserState>(UserDefaults::standard());
    return *slot;
}

// References handed out earlier by shared end with the instance; the next call of shared reads the
// defaults anew.
void PresetLibraryUserState::resetForTesting() {
    std::lock_guard guard(sharedUserStateLock());
    sharedUserStateSlot().reset();
}

int64_t PresetLibraryUserState::score(const std::string& id) const {
    const auto current = scores.get();
    const auto found = current.find(id);
    return found == current.end() ? 0 : found->second;
}

void PresetLibraryUserState::setScore(int64_t score, const std::string& id) {
    if (id.empty()) return;
    auto next = scores.get();
    // Anything below 1 removes the entry, and removing one that is not there writes nothing.
    if (score < 1) {
        if (next.erase(id) == 0) return;
    } else {
        const int64_t clamped = std::clamp(score, minScore, maxScore);
        const auto found = next.find(id);
        if (found != next.end() && found->second == clamped) return;
        next[id] = clamped;
    }
    // Built before next is moved into scores.
    Json stored = Json::object();
    for (const auto& [key, value] : next) stored[key] = value;
    scores.set(std::move(next));
    defaults_->set(scoresKey, std::move(stored));
}

void PresetLibraryUserState::recordRecent(const std::string& id) {
    if (id.empty()) return;
    const auto current = recent.get();
    // Moves the id to the front without duplicating it: recording c on a, b, c gives c, a, b. Past
    // maxRecent the oldest entries drop off the end.
    std::vector<std::string> next{id};
    for (const auto& other : current)
        if (other != id) next.push_back(other);
    if (next.size() > maxRecent) next.resize(maxRecent);
    if (next == current) return;
    Json stored = Json::array();
    for (const auto& entry : next) stored.push_back(entry);
    recent.set(std::move(next));
    defaults_->set(recentKey, std::move(stored));
}

}  // namespace qarn
