#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/mix/PlaybackTimeline.h"
#include "model/document/Arrangement.h"
#include "model/document/Block.h"

namespace qarn::PlaybackTimelineBuilder {

// The document's MIDI tracks as tick events at 480 per quarter. Muted blocks and notes drop out,
// block transposes apply, a layered parent sounds through each of its listed layers (its blocks
// routed by the layer's filter, scripts and velocity response), every other track through its own
// velocity response. A track with an entry in `auditionBlocks` plays those blocks instead of its
// own. With `skipVocalRendered`, a vocal-synthesis track that has a rendered vocal is left out.
// Mute, solo and enable flags are the mixer's business and are not applied.
//
// Blocks that start outside the 32-bit tick range (negative, not finite, 2^32 or later) are left
// out; notes and controls past that range are dropped and note-offs stop at its end.
PlaybackTimeline build(const Arrangement& arrangement, const std::map<std::string, std::vector<Block>>& auditionBlocks,
                       bool skipVocalRendered);

// An earlier build and what it was built from. Edits while playing touch one track or a few: the
// rest keep their events from here instead of being built again.
struct EarlierBuild {
    const Arrangement& arrangement;
    const std::map<std::string, std::vector<Block>>& auditionBlocks;
    bool skipVocalRendered;
    const PlaybackTimeline& timeline;
};

// The same result as the build above. A track whose own inputs equal its earlier ones (its blocks,
// velocity response and kind, with no audition on it either time) takes its earlier events. Nothing
// is taken when either side has layered tracks or repeats a track identifier.
// `sameAsEarlier`, when given, receives whether the result equals the earlier timeline, found
// mostly from which tracks were taken.
PlaybackTimeline build(const Arrangement& arrangement, const std::map<std::string, std::vector<Block>>& auditionBlocks,
                       bool skipVocalRendered, const EarlierBuild& earlier, bool* sameAsEarlier = nullptr);

// One standard MIDI file per key, all tracks of a file merged under its key; files that do not
// parse are left out. The files' own tempo and meter are replaced by 120 BPM in 4/4.
PlaybackTimeline build(const std::map<std::string, std::vector<uint8_t>>& midiData);

}  // namespace qarn::PlaybackTimelineBuilder
