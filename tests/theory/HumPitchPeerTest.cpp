// The tracker and segmenter on voice-like signals of known pitch made by numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/PitchSignalPeer.h"
#include "support/TempDir.h"
#include "theory/HumPitchTracker.h"
#include "theory/HumSegmenter.h"

namespace qarn {
namespace {

using testing::PitchSignalPeer;

// The editor's configuration (the tracker's defaults with the pitch limit at 1200 Hz).
HumAnalysisConfig voiceConfig() {
    HumAnalysisConfig config;
    config.maxPitchHz = 1200;
    return config;
}

class HumPitchPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempDir();
        signals_ = new nlohmann::json(PitchSignalPeer::shared().makeSignals(folder_->path()));
    }
    static void TearDownTestSuite() {
        delete signals_;
        delete folder_;
    }

    struct Signal {
        std::vector<float> samples;
        std::vector<float> truthHz;  // per sample
        nlohmann::json description;
    };
    static Signal load(const std::string& name) {
        Signal s;
        s.samples = testing::readFloats(folder_->path() / (name + ".f32"));
        s.truthHz = testing::readFloats(folder_->path() / (name + ".hz.f32"));
        for (const auto& d : signals_->at("signals"))
            if (d.at("name") == name) s.description = d;
        return s;
    }

    // Every voiced frame whose analysed span lies on the tone within `cents` of the true pitch at
    // its time; a frame whose span reaches over a note's edge within 50 cents of the tone it saw.
    // Returns the voiced share.
    static double checkVoicedFrames(const Signal& s, const std::vector<HumFrame>& frames, double cents,
                                    const std::string& name) {
        std::size_t voiced = 0;
        const auto count = static_cast<int64_t>(s.truthHz.size());
        for (const HumFrame& f : frames) {
            if (!f.voiced) continue;
            ++voiced;
            const auto at = static_cast<int64_t>(f.timeSec * PitchSignalPeer::rate);
            const auto half = static_cast<int64_t>((1024 + PitchSignalPeer::rate / f.pitchHz) / 2);
            int64_t toned = 0, nearest = -1;
            for (int64_t k = std::max<int64_t>(0, at - half); k < std::min(count, at + half); ++k) {
                if (s.truthHz[std::size_t(k)] <= 0) continue;
                ++toned;
                if (nearest < 0 || std::llabs(k - at) < std::llabs(nearest - at)) nearest = k;
            }
            if (nearest < 0) {
                ADD_FAILURE() << name << ": voiced frame at " << f.timeSec << " s where no tone is";
                continue;
            }
            const bool whole = toned == std::min(count, at + half) - std::max<int64_t>(0, at - half);
            const double error = 1200 * std::log2(f.pitchHz / double(s.truthHz[std::size_t(nearest)]));
            EXPECT_LT(std::fabs(error), whole ? cents : 50) << name << " at " << f.timeSec << " s: " << f.pitchHz
                                                            << " Hz against " << s.truthHz[std::size_t(nearest)];
        }
        return frames.empty() ? 0 : double(voiced) / double(frames.size());
    }

    static testing::TempDir* folder_;
    static nlohmann::json* signals_;
};

testing::TempDir* HumPitchPeer::folder_ = nullptr;
nlohmann::json* HumPitchPeer::signals_ = nullptr;

TEST_F(HumPitchPeer, SteadyTonesFrom80To1000Hz) {
    for (const char* name : {"steady-80", "steady-110", "steady-220", "steady-440", "steady-660", "steady-1000"}) {
        const Signal s = load(name);
        const auto frames = HumPitchTracker::frames(s.samples, PitchSignalPeer::rate, voiceConfig());
        ASSERT_FALSE(frames.empty()) << name;
        EXPECT_GT(checkVoicedFrames(s, frames, 10, name), 0.95) << name;
        const auto segments = HumSegmenter::segments(frames, voiceConfig());
        ASSERT_EQ(segments.size(), 1u) << name;
        EXPECT_EQ(segments[0].midi, static_cast<int>(std::lround(69 + 12 * std::log2(s.truthHz[0] / 440.0))));
    }
}

TEST_F(HumPitchPeer, GlideAndVibratoAreFollowed) {
    for (const char* name : {"glide", "vibrato"}) {
        const Signal s = load(name);
        const auto frames = HumPitchTracker::frames(s.samples, PitchSignalPeer::rate, voiceConfig());
        EXPECT_GT(checkVoicedFrames(s, frames, 10, name), 0.95) << name;
    }
    // A fifth over two seconds drifts from its running mean: it is cut into several notes, in order.
    const auto glide = HumSegmenter::segments(
        HumPitchTracker::frames(load("glide").samples, PitchSignalPeer::rate, voiceConfig()), voiceConfig());
    ASSERT_GE(glide.size(), 4u);
    for (std::size_t i = 1; i < glide.size(); ++i) {
        EXPECT_GT(glide[i].midi, glide[i - 1].midi);
        EXPECT_GT(glide[i].startSec, glide[i - 1].endSec);
    }
    // ±50 cents of vibrato stays one note.
    const auto vibrato = HumSegmenter::segments(
        HumPitchTracker::frames(load("vibrato").samples, PitchSignalPeer::rate, voiceConfig()), voiceConfig());
    ASSERT_EQ(vibrato.size(), 1u);
    EXPECT_EQ(vibrato[0].midi, 62);  // 300 Hz is 62.02
}

TEST_F(HumPitchPeer, NoisyNotesWithBreathGaps) {
    const Signal s = load("breath");
    const auto frames = HumPitchTracker::frames(s.samples, PitchSignalPeer::rate, voiceConfig());
    EXPECT_GT(checkVoicedFrames(s, frames, 10, "breath"), 0.5);
    const auto segments = HumSegmenter::segments(frames, voiceConfig());
    const auto& notes = s.description.at("notes");
    ASSERT_EQ(segments.size(), notes.size());
    const uint8_t midis[] = {55, 59, 62};  // 196, 247 and 294 Hz
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Frame times sit half a window after the frame's start: allow that much either way.
        EXPECT_NEAR(segments[i].startSec, notes[i][0].get<double>(), 0.03) << i;
        EXPECT_NEAR(segments[i].endSec, notes[i][1].get<double>(), 0.03) << i;
        EXPECT_EQ(segments[i].midi, midis[i]) << i;
    }
}

}  // namespace
}  // namespace qarn
