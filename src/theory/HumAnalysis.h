#pragma once
// The records shared by pitch tracking, segmentation and melody transcription of a monophonic voice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/document/MIDINote.h"
#include "platform/Json.h"

namespace qarn {

struct HumAnalysisConfig {
    int64_t frameSize = 2048;  // samples per analysis frame
    int64_t hopSize = 512;     // samples between frame starts; at least 1
    double minPitchHz = 70;
    double maxPitchHz = 500;
    double yinThreshold = 0.15;
    double minClarity = 0.6;
    float minVoicedRms = 0.004f;
    float noiseFloorRatio = 3.0f;
    float maxAdaptiveGateRms = 0.015f;
    int64_t medianFilterSize = 5;  // voiced frames
    double minNoteMs = 60;
    double minGapMs = 60;
    double pitchChangeSemis = 0.7;
    uint8_t defaultVelocity = 80;
    double onsetLatencyCompensationMs = 10;
    float attackRiseFraction = 0.7f;
    float reAttackValleyRatio = 0.45f;
    double reAttackMinGapMs = 120;
    double reAttackMinValleyMs = 100;

    bool operator==(const HumAnalysisConfig&) const = default;
};

// One pitch measurement.
struct HumFrame {
    double timeSec = 0;
    double pitchHz = 0;  // 0: no pitch found
    double midi = 0;     // 0 when pitchHz is 0; filled for unvoiced frames too
    float rms = 0;       // of the first half of the frame
    double clarity = 0;  // 0...1
    bool voiced = false;

    // All six keys are written and required.
    Json toJson() const;
    static HumFrame fromJson(const Json& json, const std::string& path = {});
    bool operator==(const HumFrame&) const = default;
};

// A stretch of steady voiced pitch.
struct HumNoteSegment {
    uint8_t midi = 0;
    double startSec = 0;
    double endSec = 0;  // time of the last voiced frame
    float avgRms = 0;

    bool operator==(const HumNoteSegment&) const = default;
};

struct HumTranscription {
    std::vector<MIDINote> notes;
    std::vector<HumNoteSegment> segments;
    double durationSec = 0;
    int64_t voicedFrames = 0;
    int64_t totalFrames = 0;
    float maxFrameRms = 0;
    float rmsGrowth = 1;

    int64_t noteCount() const { return static_cast<int64_t>(notes.size()); }
    std::optional<uint8_t> minNote() const;
    std::optional<uint8_t> maxNote() const;

    static const HumTranscription& empty();
};

}  // namespace qarn
