#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"

namespace qarn::sound_settings_test {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Track soundTrack(std::optional<double> attack, std::optional<double> release, bool reverse) {
    Track track;
    track.soundAttackMs = attack;
    track.soundReleaseMs = release;
    track.reverseSound = reverse;
    return track;
}

TEST(ArrangerSoundSettings, InjectionMapRoundsClampsAndSkipsNeutralTracks) {
    Arranger arranger;
    Arrangement doc;
    doc.tracks = {
        soundTrack(3000, std::nullopt, false),  // attack capped
        soundTrack(std::nullopt, std::nullopt, true),  // reverse only
        soundTrack(std::nullopt, 4.5, false),  // half rounds away from zero
        soundTrack(std::nullopt, std::nullopt, false),  // nothing set
        soundTrack(-7, 99999, false),  // both clamped
        soundTrack(nan, nan, false),  // not finite counts as unset
    };
    Track layer = soundTrack(12.4, std::nullopt, false);
    layer.aggregateID = doc.tracks[0].id;
    doc.tracks.push_back(layer);
    AudioTrackItem audio;
    doc.audioTracks.push_back(audio);
    arranger.setArrangement(doc);

    const auto map = arranger.trackSoundInjectionMap();
    const auto& t = arranger.arrangement().tracks;
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map.at(t[0].id.string()).envelope.attackMs, 2000);
    EXPECT_FALSE(map.at(t[0].id.string()).envelope.releaseMs);
    const auto& reverseOnly = map.at(t[1].id.string());
    EXPECT_TRUE(reverseOnly.reversesSamples);
    EXPECT_FALSE(reverseOnly.envelope.attackMs);
    EXPECT_FALSE(reverseOnly.envelope.releaseMs);
    EXPECT_EQ(map.at(t[2].id.string()).envelope.releaseMs, 5);
    EXPECT_FALSE(map.count(t[3].id.string()));
    EXPECT_EQ(map.at(t[4].id.string()).envelope.attackMs, 0);
    EXPECT_EQ(map.at(t[4].id.string()).envelope.releaseMs, 5000);
    EXPECT_FALSE(map.count(t[5].id.string()));
    EXPECT_EQ(map.at(t[6].id.string()).envelope.attackMs, 12);
    // Each entry is what the engine computes for the same track.
    for (const auto& track : t) {
        if (map.count(track.id.string())) {
            EXPECT_EQ(map.at(track.id.string()), ArrangerPlayer::soundInjectionFor(track));
        }
    }
}

}  // namespace
}  // namespace qarn::sound_settings_test
