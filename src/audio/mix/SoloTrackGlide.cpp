#include "audio/mix/SoloTrackGlide.h"

#include <algorithm>
#include <cmath>

#include "model/document/Arrangement.h"
#include "model/document/Track.h"

namespace qarn {

namespace solo_glide_detail {

double clampFinite(double value, double fallback, SoloTrackGlide::Range range) {
    if (!std::isfinite(value)) return fallback;
    return std::clamp(value, range.lower, range.upper);
}

}  // namespace solo_glide_detail

SoloTrackGlide::Config::Config(double timeMs, double rangeSemitones, GlideSamplePolicy samplePolicy, bool timeAdaptive,
                               double timePerSemitoneMs, GlideCurve curve, GlideRegionTable regionTable)
    : timeMs(clampTimeMs(timeMs)), rangeSemitones(clampRange(rangeSemitones)), samplePolicy(samplePolicy),
      timeAdaptive(timeAdaptive), timePerSemitoneMs(clampPerSemitone(timePerSemitoneMs)), curve(curve),
      regionTable(std::move(regionTable)) {}

double SoloTrackGlide::Config::clampTimeMs(double value) {
    return solo_glide_detail::clampFinite(value, defaultTimeMs, timeMsRange);
}

double SoloTrackGlide::Config::clampRange(double value) {
    return solo_glide_detail::clampFinite(value, defaultRangeSemitones, rangeSemitonesRange);
}

double SoloTrackGlide::Config::clampPerSemitone(double value) {
    return solo_glide_detail::clampFinite(value, defaultTimePerSemitoneMs, timePerSemitoneRange);
}

std::optional<SoloTrackGlide::Config> SoloTrackGlide::config(const Track& track) {
    if (!track.glideEnabled || isPluginSoundID(track.soundID)) return std::nullopt;
    return Config(track.glideTimeMs, track.glideRangeSemitones, track.glideSamplePolicy, track.glideTimeAdaptive,
                  track.glideTimePerSemitoneMs, track.glideCurve, GlideRegionTable::empty());
}

std::map<std::string, SoloTrackGlide::Config> SoloTrackGlide::configs(const Arrangement& arrangement) {
    std::map<std::string, Config> result;
    for (const auto& track : arrangement.tracks) {
        if (auto glide = config(track)) result.insert_or_assign(track.id.string(), std::move(*glide));
    }
    return result;
}

std::string_view toString(SoloTrackGlide::GlideCurve curve) {
    switch (curve) {
        case SoloTrackGlide::GlideCurve::easeOut: return "easeOut";
        case SoloTrackGlide::GlideCurve::linear: return "linear";
        case SoloTrackGlide::GlideCurve::sCurve: return "sCurve";
    }
    return "easeOut";
}

template <> std::optional<SoloTrackGlide::GlideCurve> fromString<SoloTrackGlide::GlideCurve>(std::string_view text) {
    if (text == "easeOut") return SoloTrackGlide::GlideCurve::easeOut;
    if (text == "linear") return SoloTrackGlide::GlideCurve::linear;
    if (text == "sCurve") return SoloTrackGlide::GlideCurve::sCurve;
    return std::nullopt;
}

}  // namespace qarn
