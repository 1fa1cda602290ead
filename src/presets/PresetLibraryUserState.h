#pragma once
// What the preset browser remembers per user: the recently used presets (most recent first) and
// the user's scores of 1 to 10, kept in the user defaults. Any non-empty text is accepted as a
// preset identifier. Not for use from several threads at once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Observable.h"

namespace qarn {

class UserDefaults;

class PresetLibraryUserState {
public:
    static constexpr const char* recentKey = "presetLibrary.recent";
    static constexpr const char* scoresKey = "presetLibrary.scores";
    static constexpr size_t maxRecent = 20;
    static constexpr int64_t minScore = 0;
    static constexpr int64_t maxScore = 10;
    static constexpr int64_t highScoreThreshold = 8;

    // Loads both values once, repairing what it cannot use (nothing is written back).
    explicit PresetLibraryUserState(std::shared_ptr<UserDefaults> defaults);
    // Over the standard user defaults, made on first use.
    static PresetLibraryUserState& shared();
    static void resetForTesting();

    Observable<std::vector<std::string>> recent;
    Observable<std::map<std::string, int64_t>> scores;

    int64_t score(const std::string& id) const;
    // Below 1 removes the score; otherwise clamped to 10. Writes only when something changes.
    void setScore(int64_t score, const std::string& id);
    // Moves the identifier to the front; the list keeps 20 at most.
    void recordRecent(const std::string& id);

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace qarn
