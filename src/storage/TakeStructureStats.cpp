/*
 * Counts tracks, notes and audio tracks of an arrangement and joins them with a whole-number tempo
 * into one line of text.
 */
#include "storage/TakeStructureStats.h"

#include <cmath>
#include <cstdint>

#include "platform/Numeric.h"
namespace qarn {

namespace {

int64_t summaryTempo(const Arrangement& arrangement) {
    if (arrangement.tempos.empty()) return 120;
    // Cut, not rounded: 127.9 gives 127 here, while the template list rounds the same tempo to
    // 128.
    return int64FromWhole(std::trunc(arrangement.tempos.front().tempo)).value_or(120);
}

}  // namespace

std::string TakeStructureStats::briefSummary(const Arrangement& arrangement) {
    static constexpr const char* separator = " · ";
    size_t notes = 0;
    // Two tracks with blocks of 3 and 4 notes, no audio and tempo 97.8 give "2 轨 · 7 音符 · 97 BPM".
    for (const Track& track : arrangement.tracks)
        for (const Block& block : track.blocks) notes += block.notes.size();

    std::string text = std::to_string(arrangement.tracks.size()) + " 轨";
    text += separator + std::to_string(notes) + " 音符";
    if (!arrangement.audioTracks.empty())
        text += separator + std::to_string(arrangement.audioTracks.size()) + " 音频轨";
    text += separator + std::to_string(summaryTempo(arrangement)) + " BPM";
    return text;
}

}  // namespace qarn
