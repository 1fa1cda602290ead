#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mix/BendRangeApplicator.h"
#include "audio/mix/GlideRegionTable.h"
#include "audio/mix/SampleTimeline.h"
#include "model/document/GlideSamplePolicy.h"

namespace qarn {

struct Track;
struct Arrangement;

// Glide (portamento) of a track that plays one note at a time.
struct SoloTrackGlide {
    using GlideCurve = qarn::GlideCurve;

    struct Range {
        double lower;
        double upper;
    };

    static constexpr double defaultTimeMs = 80;
    static constexpr double defaultRangeSemitones = 12;
    static constexpr double defaultTimePerSemitoneMs = 12;
    static constexpr Range timeMsRange{0, 2000};
    static constexpr Range rangeSemitonesRange{1, 24};
    static constexpr Range timePerSemitoneRange{2, 60};
    static constexpr Range adaptiveTimeMsRange{10, 500};
    static constexpr double sfizzDefaultBendRangeSemitones = 2;
    static constexpr uint16_t centerBend = 8192;
    static constexpr uint8_t glideSwitchCC = 65;
    static constexpr uint8_t glideTimeCC = 5;
    static constexpr const char* pluginSoundIDPrefix = "ext:";

    // A track's glide settings as the engine plays them. The constructor clamps every number, so
    // a configuration never carries a value outside its range or one that is not finite.
    struct Config {
        double timeMs;
        double rangeSemitones;
        GlideSamplePolicy samplePolicy;
        bool timeAdaptive;
        double timePerSemitoneMs;
        GlideCurve curve;
        GlideRegionTable regionTable;

        Config(double timeMs, double rangeSemitones, GlideSamplePolicy samplePolicy, bool timeAdaptive,
               double timePerSemitoneMs, GlideCurve curve, GlideRegionTable regionTable);

        // Not finite: 80; else 0...2000.
        static double clampTimeMs(double value);
        // Not finite: 12; else 1...24.
        static double clampRange(double value);
        // Not finite: 12; else 2...60.
        static double clampPerSemitone(double value);

        bool operator==(const Config&) const = default;
    };

    // Nothing when glide is off or the track plays a plug-in instrument (those never glide); the
    // region table is left empty: the engine fills it from the loaded instrument.
    static std::optional<Config> config(const Track& track);
    // By track identifier text, for every track of the document that has glide on.
    static std::map<std::string, Config> configs(const Arrangement& arrangement);

    static bool isPluginSoundID(std::string_view soundID) { return soundID.starts_with(pluginSoundIDPrefix); }
    static bool isEnableable(std::string_view soundID) { return !isPluginSoundID(soundID); }

    // The track's configuration under the live portamento controllers (65 the switch, 5 the time):
    // nothing when they switch glide off or leave it no time.
    static std::optional<Config> effectiveConfig(const Config& base, std::optional<uint8_t> cc65,
                                                 std::optional<uint8_t> cc5);
    static bool isGlideCCOn(uint8_t value) { return value >= 64; }
    // 0...2000.
    static double glideTimeMs(uint8_t fromCC5);

    // The previous note still sounds (or never ends) when the next one starts.
    static bool isLegato(std::optional<uint64_t> previousOffSample, uint64_t nextOnSample) {
        return !previousOffSample || *previousOffSample >= nextOnSample;
    }

    // 14-bit bend of an offset within a bend range; 8192 for no range or a number that is not
    // finite. Full downward deflection is 1, not 0.
    static uint16_t bend14(double semitones, double domainSemitones);
    static double semitones(uint16_t fromBend, double domainSemitones);
    // An interval brought into the reach of the bend range: folded by whole octaves when the range's
    // span is a whole number of them, otherwise clamped.
    static double foldStartSemitones(double semitones, double domain);
    // The bend range written into the instrument: the configured range in whole semitones.
    static int64_t injectedBendDomain(const Config& config);
    static double curveProgress(double progress, GlideCurve curve);
    static double timeMs(double distanceSemitones, const Config& config);

    struct RampStep {
        uint64_t offset;  // samples from the ramp's start
        uint16_t bend;
        bool operator==(const RampStep&) const = default;
    };
    // At most 33 steps, no closer than 5 ms, always ending on `to`.
    static std::vector<RampStep> rampBetween(uint16_t from, uint16_t to, double timeMs, double sampleRate,
                                             GlideCurve curve);
    static std::vector<RampStep> ramp(uint16_t peak, double timeMs, double sampleRate, GlideCurve curve) {
        return rampBetween(centerBend, peak, timeMs, sampleRate, curve);
    }

    // By start, then pitch, then input order.
    static std::vector<SampleTimeline::Note> sortedForGlide(const std::vector<SampleTimeline::Note>& notes);

    struct Applied {
        std::vector<SampleTimeline::Note> notes;                  // in glide order, ends edited; as many as given
        std::vector<SampleTimeline::SampledControl> glideEvents;  // one per sample, ascending
        std::set<std::size_t> suppressedIndices;                  // pitch bends of the given controls inside a glide
        std::set<std::size_t> droppedNoteIndices;                 // indices into `notes` absorbed by a held glide

        bool operator==(const Applied&) const = default;
    };
    // One track's glides. `controls` ascending by sample. Nothing for fewer than two notes, a rate
    // that is not above 0, or when no pair glides.
    static std::optional<Applied> apply(const std::vector<SampleTimeline::Note>& notes,
                                        const std::vector<SampleTimeline::SampledControl>& controls, double sampleRate,
                                        const Config& config);

    // The SFZ header line that sets an instrument's bend range.
    static std::string preludeText(double rangeSemitones);
    // The range the installed applicator wrote, or the sampler's default of 2.
    static double effectiveBendRangeSemitones();

    // Installed once by the playback engine before any playback; read afterwards.
    static std::shared_ptr<BendRangeApplicator> bendRangeApplicator();
    static void setBendRangeApplicator(std::shared_ptr<BendRangeApplicator> applicator);
};

// The next case, wrapping from the last to the first.
GlideSamplePolicy next(GlideSamplePolicy policy);
SoloTrackGlide::GlideCurve next(SoloTrackGlide::GlideCurve curve);

namespace GlideRamp {
// 1 at the start of a glide, 0 at its end (the time clamped as a configuration clamps it).
double position(double elapsedMs, double timeMs);
}  // namespace GlideRamp

}  // namespace qarn
