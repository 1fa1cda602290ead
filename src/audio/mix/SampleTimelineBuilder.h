#pragma once
#include <map>
#include <string>
#include <vector>

#include "audio/mix/SampleTimeline.h"
#include "audio/mix/SoloTrackGlide.h"
#include "model/document/Arrangement.h"
#include "model/document/Block.h"

namespace qarn::SampleTimelineBuilder {

// Ticks (480 per quarter) through the tempo map to samples, rounded half away from zero; each list
// sorted stably by position; tracks with an entry in `glideConfigs` get their glides. Never fails.
SampleTimeline build(const PlaybackTimeline& timeline, double sampleRate,
                     const std::map<std::string, SoloTrackGlide::Config>& glideConfigs);

// An earlier conversion and what it was made from.
struct EarlierBuild {
    const PlaybackTimeline& timeline;
    double sampleRate;
    const std::map<std::string, SoloTrackGlide::Config>& glideConfigs;
    const SampleTimeline& result;
};

// The same result as the conversion above; a track whose tick events, glide, tempo map and rate
// equal the earlier ones takes its earlier samples. `sameAsEarlier`, when given, receives whether
// the result equals the earlier one.
SampleTimeline build(const PlaybackTimeline& timeline, double sampleRate,
                     const std::map<std::string, SoloTrackGlide::Config>& glideConfigs, const EarlierBuild& earlier,
                     bool* sameAsEarlier = nullptr);

// PlaybackTimelineBuilder::build of the arrangement, then the conversion above.
SampleTimeline build(const Arrangement& arrangement, const std::map<std::string, std::vector<Block>>& auditionBlocks,
                     double sampleRate, bool skipVocalRendered,
                     const std::map<std::string, SoloTrackGlide::Config>& glideConfigs);

}  // namespace qarn::SampleTimelineBuilder
