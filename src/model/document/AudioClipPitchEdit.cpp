/*
 * Reduces, re-aligns and serializes the pitch corrections of a clip. shifted() ends in
 * normalized(), so an edit whose last corrected note is cut away collapses to nothing unless its
 * key or mode differs from the default. Neither changes the record it is called on; the caller has
 * to store the result.
 */
#include "model/document/AudioClipPitchEdit.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace qarn {

namespace {
bool anyOverlay(const std::vector<TunedNote>& notes) {
    return std::any_of(notes.begin(), notes.end(), [](const TunedNote& n) { return n.hasOverlay(); });
}
}  // namespace

bool AudioClipPitchEdit::hasEdits() const { return anyOverlay(notes); }

std::optional<AudioClipPitchEdit> AudioClipPitchEdit::normalized() const {
    // One note with an overlay keeps the whole list, including the notes without one.
    if (hasEdits()) return *this;
    if (key == defaultKey && isMajor == defaultIsMajor) return std::nullopt;
    return AudioClipPitchEdit({}, key, isMajor, assetKey);
}

std::optional<AudioClipPitchEdit> AudioClipPitchEdit::shifted(double by, std::optional<double> audibleLength) const {
    if (by == 0 && !audibleLength) return normalized();
    double limit = audibleLength ? *audibleLength : std::numeric_limits<double>::infinity();
    std::vector<TunedNote> kept;
    for (const auto& note : notes) {
        // With by = 2 and a limit of 3, a note at 1.5 to 4 moves to -0.5 to 2 and is clipped to 0
        // to 2; one at 5 to 6 lands on the limit and is dropped.
        double start = note.startSec - by, end = note.endSec - by;
        if (!(end > 0 && start < limit)) continue;
        start = std::max(start, 0.0);
        end = std::min(end, limit);
        // A zero-length note inside the region passes the overlap test above and is dropped here.
        if (!(start < end)) continue;
        TunedNote moved = note;
        moved.startSec = start;
        moved.endSec = end;
        // Renumbered so that the index matches the position in the shortened list.
        moved.index = static_cast<int64_t>(kept.size());
        kept.push_back(std::move(moved));
    }
    AudioClipPitchEdit result(std::move(kept), key, isMajor, assetKey);
    return result.normalized();
}

Json AudioClipPitchEdit::toJson() const {
    Json list = Json::array();
    for (const auto& n : notes) list.push_back(n.toJson());
    Json j = {{"notes", std::move(list)}, {"key", key}, {"isMajor", isMajor}};
    if (assetKey) j["assetKey"] = *assetKey;
    return j;
}

AudioClipPitchEdit AudioClipPitchEdit::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    AudioClipPitchEdit e;
    e.notes = r.listOf("notes", TunedNote::fromJson, true);
    e.key = r.require<int64_t>("key");
    e.isMajor = r.require<bool>("isMajor");
    e.assetKey = r.optional<std::string>("assetKey");
    return e;
}

}  // namespace qarn
