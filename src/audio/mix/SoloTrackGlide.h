#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio/mix/GlideRegionTable.h"
#include "audio/mix/GlideSamplePolicy.h"

namespace qarn {

struct Track;
struct Arrangement;

// Glide (portamento) of a track that plays one note at a time.
struct SoloTrackGlide {
    // Shape of the glide's pitch ramp.
    enum class GlideCurve : uint8_t { easeOut, linear, sCurve };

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
};

// "easeOut", "linear", "sCurve".
std::string_view toString(SoloTrackGlide::GlideCurve curve);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive.
template <> std::optional<SoloTrackGlide::GlideCurve> fromString<SoloTrackGlide::GlideCurve>(std::string_view text);

}  // namespace qarn
