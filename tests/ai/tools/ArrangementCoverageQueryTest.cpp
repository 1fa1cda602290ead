/*
 * Checks two queries over an arrangement: one reports how far the notes of each track reach, the
 * other counts one track's notes by pitch. Tracks are built locally, copied into a TrackList and
 * then matched by ids read from the local originals, so a copy must keep its id. The library home
 * comes first because the expected sound names are looked up in it.
 */
#include "ai/tools/ArrangementCoverageQuery.h"

#include <gtest/gtest.h>

#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

namespace coverage = ArrangementCoverageQuery;

Track trackWith(const std::string& soundID, double blockStart, std::vector<MIDINote> notes) {
    Track t(soundID);
    Block b(blockStart, 1920);
    b.notes = std::move(notes);
    t.blocks.push_back(b);
    return t;
}

TEST(ArrangementCoverage, TicksBarsAndNames) {
    testing::SoundLibraryHome home;
    Arrangement a;
    Track one = trackWith("gm-33", 1920, {MIDINote(60, 100, 0, 480)});
    Track empty("gm-0");
    empty.blocks.push_back(Block(0, 1920));
    // Both notes end at 959.7 + 1 = 960.7, which must be reported as tick 960, or 960 / 1920 = 0.5
    // bar. The note of zero length is still counted.
    Track named = trackWith("no-such-sound", 959.7,
                            {MIDINote(64, 100, 0, 1, std::nullopt, true), MIDINote(60, 100, 1, 0)});
    named.customName = "Lead";
    Track vocal = trackWith("gm-33", 0, {MIDINote(60, 100, 0, 10)});
    // The flag outweighs the sound: gm-33 is listed as a piano here.
    vocal.isVocalSynth = true;
    a.tracks = TrackList(std::vector<Track>{one, empty, named, vocal});

    std::vector<coverage::TrackCoverage> expected{
        {one.id.string(), "Electric Bass (finger)", 1, 2400, 1.25},
        {named.id.string(), "Lead", 2, 960, 0.5},
        {vocal.id.string(), "Acoustic Grand Piano", 1, 10, 10.0 / 1920},
    };
    EXPECT_EQ(coverage::trackCoverages(a), expected);
    EXPECT_TRUE(coverage::trackCoverages(Arrangement()).empty());
}

TEST(ArrangementCoverage, PitchHistogram) {
    testing::SoundLibraryHome home;
    Arrangement a;
    Track t = trackWith(
        "gm-0", 0, {MIDINote(64, 100, 0, 10), MIDINote(60, 100, 0, 10), MIDINote(64, 100, 0, 10, std::nullopt, true)});
    Track silent("gm-0");
    a.tracks = TrackList(std::vector<Track>{t, silent});
    const std::string id = t.id.string();
    EXPECT_EQ(coverage::noteHistogram(a, id), "note60\u00D71 note64\u00D72");
    // Ids match case-sensitively, so this check needs at least one capital letter in the id.
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(coverage::noteHistogram(a, lower));
    EXPECT_FALSE(coverage::noteHistogram(a, silent.id.string()));
    EXPECT_FALSE(coverage::noteHistogram(a, "1"));
}

}  // namespace
}  // namespace qarn
