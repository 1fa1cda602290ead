#include "storage/TakeStructureStats.h"

#include <cmath>
#include <cstdint>

namespace qarn {

namespace {

int64_t summaryTempo(const Arrangement& arrangement) {
    if (arrangement.tempos.empty()) return 120;
    const double tempo = std::trunc(arrangement.tempos.front().tempo);
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(tempo) || tempo < -9223372036854775808.0 || tempo >= 9223372036854775808.0) return 120;
    return static_cast<int64_t>(tempo);
}

}  // namespace

std::string TakeStructureStats::briefSummary(const Arrangement& arrangement) {
    static constexpr const char* separator = " · ";
    size_t notes = 0;
    for (const Track& track : arrangement.tracks)
        for (const Block& block : track.blocks) notes += block.notes.size();

    std::string text = std::to_string(arrangement.tracks.size()) + " 轨";
    text += separator + std::to_string(notes) + " 音符";
    if (!arrangement.audioTracks.empty()) text += separator + std::to_string(arrangement.audioTracks.size()) + " 音频轨";
    text += separator + std::to_string(summaryTempo(arrangement)) + " BPM";
    return text;
}

}  // namespace qarn
