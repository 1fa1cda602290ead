/*
 * Checks the one-line summary of an arrangement: tracks, notes, audio tracks if there are any, and
 * tempo, in that order. The tests build arrangements in memory and compare the whole string, so
 * separators and units are fixed as well.
 */
#include "storage/TakeStructureStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace qarn {
namespace {

TEST(TakeStructureStatsTest, SummaryPartsAndOrder) {
    // The part for audio tracks is missing, not shown as zero, while tracks and notes do appear
    // with 0.
    EXPECT_EQ(TakeStructureStats::briefSummary(Arrangement()), "0 轨 · 0 音符 · 120 BPM");

    Arrangement a;
    // Only the first tempo is shown, and its fraction is dropped: 96.5 becomes 96, and 140 has no
    // effect.
    a.tempos = {TempoSlot(0, 96.5), TempoSlot(1920, 140)};
    for (int t = 0; t < 4; ++t) {
        Track track("gm-0");
        for (int b = 0; b < 2; ++b) {
            std::vector<MIDINote> notes;
            const int count = (t == 0 && b == 0) ? 9 : 4;  // 9 + 7 * 4 = 37
            for (int n = 0; n < count; ++n) notes.push_back(MIDINote(60, 100, n * 10, 10));
            track.blocks.push_back(Block(b * 1920, 1920, notes));
        }
        a.tracks.push_back(track);
    }
    a.audioTracks = {AudioTrackItem("Vox"), AudioTrackItem("Gtr")};
    EXPECT_EQ(TakeStructureStats::briefSummary(a), "4 轨 · 37 音符 · 2 音频轨 · 96 BPM");
}

TEST(TakeStructureStatsTest, TempoIsCutTowardsZeroAndOddTemposShow120) {
    struct Case {
        std::optional<double> tempo;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Finite values are cut like an integer cast, so -3.7 gives -3. NaN, the infinities and values
    // beyond 64 bits, such as 9.3e18 against a maximum of about 9.22e18, give 120. The last value
    // is exactly the lowest 64-bit integer and must still be shown.
    for (const Case& c : std::vector<Case>{{std::nullopt, "120"},
                                           {99.999, "99"},
                                           {-3.7, "-3"},
                                           {0.4, "0"},
                                           {1e15, "1000000000000000"},
                                           {std::nan(""), "120"},
                                           {inf, "120"},
                                           {-inf, "120"},
                                           {9.3e18, "120"},
                                           {-9.3e18, "120"},
                                           {-9223372036854775808.0, "-9223372036854775808"}}) {
        Arrangement a;
        // Removes any tempo a new Arrangement brings along, so the case without a value really
        // tests an empty list.
        a.tempos.clear();
        if (c.tempo) a.tempos.push_back(TempoSlot(0, *c.tempo));
        EXPECT_EQ(TakeStructureStats::briefSummary(a), std::string("0 轨 · 0 音符 · ") + c.expected + " BPM")
            << (c.tempo ? *c.tempo : -1);
    }
}

}  // namespace
}  // namespace qarn
