/*
 * Walks the blocks and notes of an arrangement and reduces them to note counts, the furthest note
 * end and a tally per pitch. One helper measures a single track, and both coverage queries go
 * through it, so they agree on every figure; the histogram walks the notes itself. A track without
 * notes yields nothing from any of them.
 */
#include "ai/tools/ArrangementCoverageQuery.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ai/tools/ContextText.h"

namespace qarn::ArrangementCoverageQuery {

namespace {

// A block start as whole ticks; one that is not a number or lies beyond 64 bits counts as 0 or
// the nearest bound, never as an undefined conversion.
int64_t wholeStart(double startTick) {
    // NaN has to leave before the clamp, which would hand it back unchanged because comparisons
    // with it are false.
    if (std::isnan(startTick)) return 0;
    constexpr double bound = 9007199254740992.0;  // 2^53: every whole tick below is exact
    return static_cast<int64_t>(std::trunc(std::clamp(startTick, -bound, bound)));
}

std::optional<TrackCoverage> coverageOf(const Track& track, const Arrangement& arrangement) {
    int64_t count = 0, end = 0;
    for (const Block& block : track.blocks) {
        if (block.notes.empty()) continue;
        const int64_t start = wholeStart(block.startTick);
        for (const MIDINote& note : block.notes) {
            ++count;
            // With a block at 960.7, a note at 240 lasting 120 ends at 960 + 240 + 120 = 1320. The
            // maximum starts from 0, so notes that end before tick 0 leave it at 0.
            end = std::max(end, start + int64_t(note.startTick) + int64_t(note.durationTicks));
        }
    }
    if (count == 0) return std::nullopt;
    return TrackCoverage{track.id.string(), context_text::displayName(track), count, end,
                         context_text::realBar(double(end), arrangement.timeSignatures)};
}

}  // namespace

std::vector<TrackCoverage> trackCoverages(const Arrangement& arrangement) {
    std::vector<TrackCoverage> out;
    for (const Track& track : arrangement.tracks)
        if (auto coverage = coverageOf(track, arrangement)) out.push_back(std::move(*coverage));
    return out;
}

std::optional<TrackCoverage> trackCoverage(const Arrangement& arrangement, std::string_view trackID) {
    for (const Track& track : arrangement.tracks)
        if (track.id.string() == trackID) return coverageOf(track, arrangement);
    return std::nullopt;
}

std::optional<std::string> noteHistogram(const Arrangement& arrangement, const std::string& trackID) {
    auto track = std::find_if(arrangement.tracks.begin(), arrangement.tracks.end(),
                              [&](const Track& t) { return t.id.string() == trackID; });
    if (track == arrangement.tracks.end()) return std::nullopt;
    // The note number is used directly as an index, so it must stay below 256.
    std::array<int64_t, 256> counts{};
    int64_t total = 0;
    for (const Block& block : track->blocks)
        for (const MIDINote& note : block.notes) ++counts[note.note], ++total;
    if (total == 0) return std::nullopt;
    std::string text;
    for (size_t pitch = 0; pitch < counts.size(); ++pitch) {
        if (counts[pitch] == 0) continue;
        if (!text.empty()) text += ' ';
        text += "note" + std::to_string(pitch) + "\u00D7" + std::to_string(counts[pitch]);
    }
    return text;
}

}  // namespace qarn::ArrangementCoverageQuery
