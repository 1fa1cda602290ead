#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

// The measurement of one rendered mix (or one time range of it), grouped by domain. Every record
// writes and reads JSON keyed by its field names; reading fails (JsonError) on a missing required
// key or a wrong type anywhere in the tree.
struct LoudnessDomain {
    double integratedLUFS = -70.0;
    double truePeakDb = -70.0;
    // Every tenth short-term value: value j is the window ending at 3 + j seconds.
    std::vector<double> shortTermContour;
    double lra = 0.0;
    bool operator==(const LoudnessDomain&) const = default;
    nlohmann::json toJson() const;
    static LoudnessDomain fromJson(const nlohmann::json& j);
};

struct SpectrumDomain {
    struct OctaveBand {
        double centerHz = 0.0;
        double sharePct = 0.0;
        bool operator==(const OctaveBand&) const = default;
        nlohmann::json toJson() const;
        static OctaveBand fromJson(const nlohmann::json& j);
    };
    std::vector<OctaveBand> octaveBands;
    double lowSharePct = 0.0;
    double midSharePct = 0.0;
    double highSharePct = 0.0;
    double spectralCentroidHz = 0.0;
    bool operator==(const SpectrumDomain&) const = default;
    nlohmann::json toJson() const;
    static SpectrumDomain fromJson(const nlohmann::json& j);
};

struct DynamicsDomain {
    double crestDb = 0.0;
    double onsetDensityPerSec = 0.0;
    bool operator==(const DynamicsDomain&) const = default;
    nlohmann::json toJson() const;
    static DynamicsDomain fromJson(const nlohmann::json& j);
};

struct StereoDomain {
    double lrBalanceDb = 0.0;
    double midSideRatioDb = 0.0;
    double correlation = 0.0;
    bool operator==(const StereoDomain&) const = default;
    nlohmann::json toJson() const;
    static StereoDomain fromJson(const nlohmann::json& j);
};

struct TimeDomain {
    struct Segment {
        double startSec = 0.0;
        double endSec = 0.0;
        bool silent = false;
        bool operator==(const Segment&) const = default;
        nlohmann::json toJson() const;
        static Segment fromJson(const nlohmann::json& j);
    };
    std::vector<Segment> segments;
    double activeRatio = 0.0;
    bool operator==(const TimeDomain&) const = default;
    nlohmann::json toJson() const;
    static TimeDomain fromJson(const nlohmann::json& j);
};

struct SectionLoudness {
    std::string name;
    double startSec = 0.0;
    double endSec = 0.0;
    double lufs = -70.0;
    bool operator==(const SectionLoudness&) const = default;
    nlohmann::json toJson() const;
    static SectionLoudness fromJson(const nlohmann::json& j);
};

struct MixAnalysisReport {
    LoudnessDomain loudness;
    SpectrumDomain spectrum;
    DynamicsDomain dynamics;
    // Absent for a mono buffer.
    std::optional<StereoDomain> stereo;
    TimeDomain time;
    // Absent when no section list was asked for; an empty list stays an empty list.
    std::optional<std::vector<SectionLoudness>> sectionLoudness;
    double sampleRate = 0.0;
    double durationSec = 0.0;
    bool operator==(const MixAnalysisReport&) const = default;
    nlohmann::json toJson() const;
    static MixAnalysisReport fromJson(const nlohmann::json& j);
};

}  // namespace qarn
