/*
 * Checks that the factory synthesises a repeatable drum loop, composes a short song around it, and
 * builds both into a project folder without losing what the folder already held. The loop and
 * arrangement tests work in memory and compare samples, ticks and velocities. The remaining tests
 * share a fixture with its own home and temporary folders; they call ensureDemoProject and inspect
 * the outcome through ProjectDocument and AssetRepository. They cover first builds, repeated
 * calls, unloadable documents, builds killed part-way and failures. A quarter note is 480 ticks,
 * so a 4/4 bar is 1920 ticks and lasts two seconds at 120 BPM.
 */
#include "demos/DemoProjectFactory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "audio/sources/WaveformExtractor.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "foundation/PCMWAVWriter.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "platform/SHA256.h"
#include "storage/AssetRepository.h"
#include "storage/AssetResolver.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"
#include "support/KilledInsideAWrite.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using qarn::testing::LogCapture;
using qarn::testing::readText;
using qarn::testing::ScopedEnv;
using qarn::testing::SoundLibraryHome;
using qarn::testing::TempDir;

// Fixed start of the debug log line. The folder's path and a newline follow it directly, so this
// text must match the factory's byte for byte.
const std::string rebuildLine = "[DemoProjectFactory] 演示工程残档不可载（旧格式/损坏）——重建：";

// Creates the parent folders first, since opening an output stream does not, and replaces a file
// that is already there. Binary mode keeps the bytes exactly as given.
void writeAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Every entry below `root` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree(const fs::path& root) {
    // A map sorted by relative path makes two snapshots comparable, whatever order the iterator
    // visits the entries in.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are entered with size 0. Their modification time still matters, as it changes
        // when an entry directly inside them is added or removed.
        const auto size = entry.is_regular_file() ? entry.file_size() : 0;
        out[fs::relative(entry.path(), root).string()] = {size, entry.last_write_time()};
    }
    return out;
}

// Hidden files count as content, so a leftover dot file makes this false. A missing folder throws
// instead of passing as empty.
bool isEmptyFolder(const fs::path& folder) { return fs::is_empty(folder); }

// Folders beside `root` that hold a moved-aside copy of it.
std::vector<fs::path> keptCopies(const fs::path& root) {
    std::vector<fs::path> out;
    const std::string prefix = root.filename().string() + "-unloadable-";
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test: for a root "Demo" it takes "Demo-unloadable-0123ABCD" but not "Demo" itself. The order
    // of the result is not defined.
    for (const auto& entry : fs::directory_iterator(root.parent_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
    return out;
}

// --- Loop buffer ----------------------------------------------------------------------------

TEST(DemoLoopBufferTest, TwoChannelsOfFourSecondsTheSameOnEveryCall) {
    const PCMSampleBuffer a = DemoProjectFactory::makeLoopBuffer();
    const PCMSampleBuffer b = DemoProjectFactory::makeLoopBuffer();
    EXPECT_EQ(a.sampleRate(), 44100);
    ASSERT_EQ(a.channelCount(), 2u);
    // Four seconds at 44100 frames a second give 176400 frames in each channel.
    EXPECT_EQ(a.channels[0].size(), 176400u);
    EXPECT_EQ(a.channels[1].size(), 176400u);
    EXPECT_EQ(a.channels, b.channels);
    // Equal samples are not enough for a stable asset hash; the encoded file must not vary between
    // calls either.
    EXPECT_EQ(PCMWAVWriter::encode(a, 32), PCMWAVWriter::encode(b, 32));
    EXPECT_NE(a.channels[0], a.channels[1]);  // snares lean right, hi-hats left

    for (const auto& channel : a.channels) {
        for (float x : channel) {
            ASSERT_TRUE(std::isfinite(x));
            ASSERT_LE(std::fabs(x), 0.98f);
        }
    }
}

// At 120 BPM a beat is 22050 frames and a bar 88200, so the third beat of the second bar starts at
// 88200 + 44100 = 132300.
TEST(DemoLoopBufferTest, KicksAndSnaresStartOnTheBeatsOfBothBars) {
    const PCMSampleBuffer loop = DemoProjectFactory::makeLoopBuffer();
    const auto& left = loop.channels[0];
    const auto& right = loop.channels[1];
    for (std::size_t bar : {0u, 88200u}) {
        for (std::size_t beat : {0u, 22050u, 44100u, 66150u}) {
            const std::size_t s = bar + beat;
            SCOPED_TRACE(s);
            // Every hit before the beat has died away: silence up to the sample.
            if (s > 0) {
                // The zeros must be exact: a tail reaching into the next beat would fail here. The
                // guard above is needed because s is unsigned, and 0 - 2000 would wrap to a huge
                // index.
                for (std::size_t i = s - 2000; i < s; ++i) ASSERT_EQ(left[i] + right[i], 0.0f) << i;
            }
            // Only the first 300 samples, about 7 ms, are searched, so a hit that starts late
            // fails. Adding both channels makes the result less dependent on where the drum is
            // panned.
            float peak = 0;
            for (std::size_t i = s; i < s + 300; ++i) peak = std::max(peak, std::fabs(left[i]) + std::fabs(right[i]));
            EXPECT_GT(peak, 0.1f);
        }
    }
}

// Picks windows where a single drum sounds. Hi-hats start every half beat, 11025 frames, and have
// ended 1984 frames later; the last one of a bar starts at 7 * 11025 = 77175. Changing a drum's
// length or position therefore moves the window bounds below.
TEST(DemoLoopBufferTest, EachDrumSitsWhereItBelongsInTheStereoField) {
    const PCMSampleBuffer loop = DemoProjectFactory::makeLoopBuffer();
    const auto& left = loop.channels[0];
    const auto& right = loop.channels[1];
    // Kick alone (after the first hi-hat, before the next): centred, at most half of 0.9.
    float kickPeak = 0;
    // From frame 1984 the opening hi-hat is silent, and frame 9702 (0.22 s) still lies before the
    // next one at 11025. Asserting instead of expecting stops at the first bad sample rather than
    // reporting thousands.
    for (std::size_t i = 1984; i < 9702; ++i) {
        ASSERT_EQ(left[i], right[i]) << i;
        kickPeak = std::max(kickPeak, std::fabs(left[i]));
    }
    EXPECT_GT(kickPeak, 0.1f);
    EXPECT_LE(kickPeak, 0.45f);
    // The kicks of both bars are the same sound.
    for (std::size_t i = 1984; i < 9702; ++i) ASSERT_EQ(left[i], left[88200 + i]) << i;
    // A hi-hat alone: 0.58 left, 0.42 right.
    for (std::size_t i = 11025; i < 11025 + 1984; ++i) {
        // Zero samples are skipped to avoid dividing by zero. In the ratio the noise and its decay
        // cancel out, leaving only the two pan gains: 0.58 / 0.42 is about 1.38.
        if (right[i] != 0) {
            ASSERT_NEAR(left[i] / right[i], 0.58 / 0.42, 1e-4) << i;
        }
    }
    // A snare alone (its hi-hat has ended): 0.42 left, 0.58 right.
    for (std::size_t i = 22050 + 1984; i < 22050 + 6174; ++i) {
        // The same ratio test with the gains swapped, so about 0.72. The window starts 1984 frames
        // after the beat, because the hi-hat struck together with the snare leans the other way
        // and would disturb the ratio.
        if (right[i] != 0) {
            ASSERT_NEAR(left[i] / right[i], 0.42 / 0.58, 1e-4) << i;
        }
    }
    // Nothing sounds after the last hi-hat of the second bar.
    for (std::size_t i = 88200 + 77175 + 1984; i < 176400; ++i) ASSERT_EQ(left[i] + right[i], 0.0f) << i;
    // The noise runs on: the second bar's snare differs from the first's.
    EXPECT_NE(std::vector<float>(left.begin() + 24034, left.begin() + 28224),
              std::vector<float>(left.begin() + 88200 + 24034, left.begin() + 88200 + 28224));
}

// --- Arrangement ----------------------------------------------------------------------------

const Track& trackNamed(const Arrangement& a, const std::string& name) {
    auto it = std::find_if(a.tracks.begin(), a.tracks.end(), [&](const Track& t) { return t.customName == name; });
    // Throwing ends the test as a failure; an ASSERT cannot be used in a function that returns a
    // value. The returned reference points into the arrangement, which must outlive it.
    if (it == a.tracks.end()) throw std::runtime_error("no track " + name);
    return *it;
}

// Pins the song's outline down to exact values: sections, blocks, clips and track order. The asset
// identifier and clip length are arguments, so no audio file is needed here.
TEST(DemoArrangementTest, SongFrameSectionsAndTracks) {
    const Arrangement a = DemoProjectFactory::makeArrangement("ABCDEF123456", 4.0);
    EXPECT_EQ(a.name, "欢迎演示工程");
    ASSERT_EQ(a.timeSignatures.size(), 1u);
    EXPECT_EQ(a.timeSignatures[0].tick, 0);
    EXPECT_EQ(a.timeSignatures[0].beatsPerBar, 4);
    EXPECT_EQ(a.timeSignatures[0].beatUnit, 4);
    ASSERT_EQ(a.tempos.size(), 1u);
    EXPECT_EQ(a.tempos[0].tempo, 120);
    ASSERT_EQ(a.keys.size(), 1u);
    EXPECT_EQ(a.keys[0].key, "C");
    EXPECT_EQ(a.mode, "major");
    EXPECT_TRUE(a.chords.empty());

    struct Section {
        const char* name;
        double start, length;
        int64_t color;
    };
    // The sections join without gaps: 4 bars are 7680 ticks, 8 bars are 15360, and the last
    // section ends at 23040 + 15360 = 38400, which is 20 bars.
    const Section sections[] = {{"前奏", 0, 7680, 0}, {"主歌", 7680, 15360, 2}, {"副歌", 23040, 15360, 4}};
    ASSERT_EQ(a.sections.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a.sections[i].name, sections[i].name);
        EXPECT_EQ(a.sections[i].startTick, sections[i].start);
        EXPECT_EQ(a.sections[i].lengthTicks, sections[i].length);
        EXPECT_EQ(a.sections[i].colorIndex, sections[i].color);
        EXPECT_EQ(a.sections[i].plan.text, "");
        EXPECT_TRUE(a.sections[i].plan.children.empty());
    }

    struct TrackRow {
        const char* name;
        const char* sound;
        bool drums;
        std::vector<std::tuple<std::string, double, double>> blocks;  // name, start, length
    };
    // Piano and bass play only the first 3840 ticks, two bars, of the four-bar intro. Melody and
    // drums have no intro block and enter with the verse at 7680.
    const std::vector<TrackRow> rows = {
        {"和声·钢琴", "gm-0", false, {{"前奏", 0, 3840}, {"主歌", 7680, 15360}, {"副歌", 23040, 15360}}},
        {"贝斯", "gm-33", false, {{"前奏", 0, 3840}, {"主歌", 7680, 15360}, {"副歌", 23040, 15360}}},
        {"主旋律", "gm-73", false, {{"主歌", 7680, 15360}, {"副歌", 23040, 15360}}},
        {"鼓组", "drumkit-0", true, {{"主歌", 7680, 15360}, {"副歌", 23040, 15360}}},
    };
    ASSERT_EQ(a.tracks.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Track& t = a.tracks[i];
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(t.customName, rows[i].name);
        EXPECT_EQ(t.soundID, rows[i].sound);
        EXPECT_EQ(t.isDrumTrack, rows[i].drums);
        EXPECT_FALSE(t.isVocalSynth);
        ASSERT_EQ(t.blocks.size(), rows[i].blocks.size());
        for (std::size_t b = 0; b < t.blocks.size(); ++b) {
            EXPECT_EQ(t.blocks[b].name, std::get<0>(rows[i].blocks[b]));
            EXPECT_EQ(t.blocks[b].startTick, std::get<1>(rows[i].blocks[b]));
            EXPECT_EQ(t.blocks[b].lengthTicks, std::get<2>(rows[i].blocks[b]));
            EXPECT_TRUE(t.blocks[b].ccEvents.empty());
            EXPECT_FALSE(t.blocks[b].isMuted);
            EXPECT_EQ(t.blocks[b].transpose, 0);
            for (const MIDINote& n : t.blocks[b].notes) {
                // Note ticks count from the start of their block, not of the song, so the limit is
                // the block's length.
                EXPECT_LE(n.endTick(), t.blocks[b].lengthTicks);
                EXPECT_FALSE(n.lyrics.has_value());
            }
        }
    }

    ASSERT_EQ(a.audioTracks.size(), 1u);
    const AudioTrackItem& loop = a.audioTracks[0];
    EXPECT_EQ(loop.name, "节奏循环");
    EXPECT_TRUE(loop.isEnabled);
    EXPECT_EQ(loop.monitorMode, "off");
    ASSERT_EQ(loop.clips.size(), 2u);
    // The clips start with the verse and the chorus. At 120 BPM the 4-second loop spans two bars.
    const double clipTicks[] = {7680, 23040};
    for (std::size_t i = 0; i < 2; ++i) {
        const AudioClip& clip = loop.clips[i];
        EXPECT_EQ(clip.asset(), ClipAssetRef::project("ABCDEF123456"));
        EXPECT_EQ(clip.name, "鼓机循环");
        EXPECT_EQ(clip.startTick, clipTicks[i]);
        EXPECT_EQ(clip.durationSec, 4.0);
        EXPECT_EQ(clip.playbackRate, 1.0);
        EXPECT_EQ(clip.gain, 1.0f);
        // No peaks exist yet, because makeArrangement is given only an identifier and a length.
        // The clips of a project built by ensureDemoProject do carry them.
        EXPECT_TRUE(clip.waveformMax.empty());
        EXPECT_TRUE(clip.waveformRightMin.empty());
    }

    // One list orders both kinds of track, with the audio track last. Identifiers are new on each
    // call, so the expected order has to be read from the arrangement itself.
    const std::vector<std::string> order = {a.tracks[0].id.string(), a.tracks[1].id.string(), a.tracks[2].id.string(),
                                            a.tracks[3].id.string(), loop.id.string()};
    EXPECT_EQ(a.trackOrder, order);
}

TEST(DemoArrangementTest, HarmonyAndBassNotes) {
    const Arrangement a = DemoProjectFactory::makeArrangement("X", 4.0);
    const Track& piano = trackNamed(a, "和声·钢琴");
    const auto& intro = piano.blocks[0].notes;
    ASSERT_EQ(intro.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(intro[i].note, (std::array<uint8_t, 3>{60, 64, 67}[i]));
        EXPECT_EQ(intro[i].startTick, 0u);
        EXPECT_EQ(intro[i].durationTicks, 1920u);
        EXPECT_EQ(intro[i].velocity, 76);
    }
    const auto& verse = piano.blocks[1].notes;
    ASSERT_EQ(verse.size(), 12u);
    const uint8_t verseFirst[] = {60, 55, 57, 53};
    // Notes are stored chord by chord, three to a bar, so index bar * 3 is the first tone of that
    // bar's chord: bar 2 begins at index 6 with pitch 57 at tick 3840.
    for (int bar = 0; bar < 4; ++bar) {
        EXPECT_EQ(verse[bar * 3].note, verseFirst[bar]);
        EXPECT_EQ(verse[bar * 3].startTick, 1920u * bar);
        EXPECT_EQ(verse[bar * 3 + 2].durationTicks, 1920u);
    }
    EXPECT_EQ(verse.back().endTick(), 7680u);  // bars 4 to 7 stay empty
    const auto& chorus = piano.blocks[2].notes;
    ASSERT_EQ(chorus.size(), 48u);
    // Counting start ticks avoids relying on the order of the notes. The 15360 ticks hold 16
    // strikes of 960, and three tones each give the 48 notes.
    std::multiset<uint32_t> starts;
    for (const MIDINote& n : chorus) {
        EXPECT_EQ(n.velocity, 82);
        EXPECT_EQ(n.durationTicks, 960u);
        starts.insert(n.startTick);
    }
    for (uint32_t t = 0; t < 15360; t += 960) EXPECT_EQ(starts.count(t), 3u) << t;
    std::multiset<uint8_t> bar2;  // bar 2 of the chorus is the tonic chord, struck twice
    for (const MIDINote& n : chorus)
        if (n.startTick >= 3840 && n.startTick < 5760) bar2.insert(n.note);
    EXPECT_EQ(bar2, (std::multiset<uint8_t>{60, 60, 64, 64, 67, 67}));

    const Track& bass = trackNamed(a, "贝斯");
    ASSERT_EQ(bass.blocks[0].notes.size(), 1u);
    EXPECT_EQ(bass.blocks[0].notes[0].note, 36);
    EXPECT_EQ(bass.blocks[0].notes[0].durationTicks, 3840u);
    EXPECT_EQ(bass.blocks[0].notes[0].velocity, 88);
    const auto& bassVerse = bass.blocks[1].notes;
    ASSERT_EQ(bassVerse.size(), 8u);
    // Two notes fill each bar, both 24 semitones below the first tone of the piano chord: 60
    // becomes 36, 55 becomes 31, 57 becomes 33 and 53 becomes 29.
    const uint8_t verseRoots[] = {36, 36, 31, 31, 33, 33, 29, 29};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(bassVerse[i].note, verseRoots[i]);
        EXPECT_EQ(bassVerse[i].startTick, 960u * i);
        EXPECT_EQ(bassVerse[i].durationTicks, 960u);
        EXPECT_EQ(bassVerse[i].velocity, 92);
    }
    const auto& bassChorus = bass.blocks[2].notes;
    ASSERT_EQ(bassChorus.size(), 32u);
    const uint8_t chorusRoots[] = {29, 31, 36, 33, 29, 31, 36, 33};
    // Four quarter notes share each bar's root, hence i / 4. Note 9, for example, belongs to bar
    // 2, has pitch 36 and starts at tick 4320.
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(bassChorus[i].note, chorusRoots[i / 4]);
        EXPECT_EQ(bassChorus[i].startTick, 480u * i);
        EXPECT_EQ(bassChorus[i].durationTicks, 480u);
        EXPECT_EQ(bassChorus[i].velocity, 96);
    }
}

TEST(DemoArrangementTest, MelodyRunsWithoutGapsToTheEndOfEachBlock) {
    const Arrangement a = DemoProjectFactory::makeArrangement("X", 4.0);
    const Track& lead = trackNamed(a, "主旋律");
    struct Expect {
        std::size_t count;
        std::vector<uint8_t> firstPitches;
        uint8_t lastPitch;
    };
    // One row for the verse, then one for the chorus, in the order of the lead track's blocks:
    // note count, opening pitches, closing pitch.
    const Expect expected[] = {{19, {76, 74, 72, 74}, 72}, {22, {76, 79, 81, 84}, 76}};
    for (std::size_t b = 0; b < 2; ++b) {
        const auto& notes = lead.blocks[b].notes;
        ASSERT_EQ(notes.size(), expected[b].count);
        uint32_t position = 0;
        for (const MIDINote& n : notes) {
            // Each note must start exactly where the previous one ended. This rules out rests and
            // overlaps, so the final position is the sum of the durations and must equal the
            // block's 15360 ticks.
            EXPECT_EQ(n.startTick, position);
            EXPECT_EQ(n.velocity, 88);
            EXPECT_EQ(n.durationTicks % 480, 0u);
            position = n.endTick();
        }
        EXPECT_EQ(position, 15360u);
        for (std::size_t i = 0; i < expected[b].firstPitches.size(); ++i)
            EXPECT_EQ(notes[i].note, expected[b].firstPitches[i]);
        EXPECT_EQ(notes.back().note, expected[b].lastPitch);
        EXPECT_EQ(notes.back().durationTicks, 1920u);  // four units
    }
}

// A bar holds 2 kicks, 2 snares and 8 hi-hats; eight bars of 12 hits make 96 notes in a block.
TEST(DemoArrangementTest, DrumBlocksHoldTwelveHitsPerBar) {
    const Arrangement a = DemoProjectFactory::makeArrangement("X", 4.0);
    const Track& drums = trackNamed(a, "鼓组");
    // Indexed by block: the hi-hats are softer in the verse than in the chorus, while kick and
    // snare keep one velocity throughout.
    const uint8_t hatVelocity[] = {60, 78};
    for (std::size_t b = 0; b < 2; ++b) {
        const auto& notes = drums.blocks[b].notes;
        ASSERT_EQ(notes.size(), 96u);
        std::map<uint8_t, std::vector<uint32_t>> starts;
        for (const MIDINote& n : notes) {
            // Grouping by pitch keeps the stored order within each drum, so the checks below also
            // require each drum's hits to be in time order.
            starts[n.note].push_back(n.startTick);
            switch (n.note) {
                case 36:
                    EXPECT_EQ(n.velocity, 112);
                    EXPECT_EQ(n.durationTicks, 120u);
                    break;
                case 38:
                    EXPECT_EQ(n.velocity, 100);
                    EXPECT_EQ(n.durationTicks, 120u);
                    break;
                case 42:
                    EXPECT_EQ(n.velocity, hatVelocity[b]);
                    EXPECT_EQ(n.durationTicks, 60u);
                    break;
                default: ADD_FAILURE() << "unexpected pitch " << int(n.note);
            }
        }
        // Looking up a pitch that never occurred creates an empty list, so a missing drum fails
        // these size checks before the loop can index into it.
        ASSERT_EQ(starts[36].size(), 16u);
        ASSERT_EQ(starts[38].size(), 16u);
        ASSERT_EQ(starts[42].size(), 64u);
        for (uint32_t bar = 0; bar < 8; ++bar) {
            // Kicks fall on beats 1 and 3, snares on 2 and 4, hi-hats on each eighth note. In bar
            // 1 that puts kicks at 1920 and 2880, and snares at 2400 and 3360.
            EXPECT_EQ(starts[36][bar * 2], bar * 1920);
            EXPECT_EQ(starts[36][bar * 2 + 1], bar * 1920 + 960);
            EXPECT_EQ(starts[38][bar * 2], bar * 1920 + 480);
            EXPECT_EQ(starts[38][bar * 2 + 1], bar * 1920 + 1440);
            for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(starts[42][bar * 8 + j], bar * 1920 + j * 240);
        }
    }
}

TEST(DemoArrangementTest, EveryIdentifierIsNewAndTheClipLengthIsPassedThrough) {
    const Arrangement a = DemoProjectFactory::makeArrangement("X", 4.0);
    const Arrangement b = DemoProjectFactory::makeArrangement("X", 4.0);
    // The same arguments give unequal arrangements, because the identifiers take part in the
    // comparison.
    EXPECT_FALSE(a == b);
    std::set<UUID> ids{a.id};
    // Starts at 1 for the arrangement's own identifier, already in the set. The counter grows on
    // each add but the set only for new values, so one repeated identifier makes the two differ at
    // the end.
    std::size_t count = 1;
    auto add = [&](const UUID& id) {
        ids.insert(id);
        ++count;
    };
    for (const auto& s : a.sections) {
        add(s.id);
        add(s.plan.id);
    }
    add(a.tempos[0].id);
    add(a.keys[0].id);
    add(a.timeSignatures[0].id);
    for (const auto& t : a.tracks) {
        add(t.id);
        for (const auto& bl : t.blocks) {
            add(bl.id);
            for (const auto& n : bl.notes) add(n.id);
        }
    }
    for (const auto& at : a.audioTracks) {
        add(at.id);
        for (const auto& c : at.clips) add(c.id);
    }
    EXPECT_EQ(ids.size(), count);
    EXPECT_NE(a.tracks[0].id, b.tracks[0].id);

    // A length other than the loop's real four seconds shows that the argument is used and not a
    // built-in constant.
    const Arrangement odd = DemoProjectFactory::makeArrangement("Y", 2.5);
    for (const auto& c : odd.audioTracks[0].clips) EXPECT_EQ(c.durationSec, 2.5);
}

// --- Building the project on disk -----------------------------------------------------------

class DemoProjectTest : public ::testing::Test {
protected:
    // The temporary folder is redirected before the test body runs, so tests can check that
    // nothing is left in it. The two resets concern state shared by the whole process, which an
    // earlier test may have filled with its own paths.
    DemoProjectTest() : home_(true), tmp_(), tmpEnv_("TMPDIR", tmp_.path().c_str()) {
        AppPaths::resetForTesting();
        AssetResolver::invalidateExistenceCache();
    }
    // Tests switch on debugging or fix the UUID generator, and a failed assertion or exception can
    // end them before they undo it. Cleaning up here keeps such global settings out of the next
    // test.
    ~DemoProjectTest() override {
        AIDebug::resetForTesting();
        UUID::setGeneratorForTesting(nullptr);
        AppPaths::resetForTesting();
    }

    // Projects sit one level down in "work", so the search for moved-aside copies beside them does
    // not look through the rest of the home folder. This only forms the path and creates nothing.
    fs::path root(const std::string& name = "Demo") const { return home_.path() / "work" / name; }

    // The project in `folder` loads and is the demo, with its loop asset in place.
    void expectDemo(const fs::path& folder) const {
        // Expects exactly one asset, so it does not suit a folder that already listed others. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        const ProjectDocument::Snapshot snapshot = ProjectDocument::load(folder);
        EXPECT_EQ(snapshot.arrangement.name, "欢迎演示工程");
        ASSERT_EQ(snapshot.arrangement.audioTracks.size(), 1u);
        const auto entries = AssetRepository::loadEntries(folder);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].origName, "demo-loop.wav");
        EXPECT_EQ(entries[0].fileName, entries[0].assetID + ".wav");
        EXPECT_EQ(entries[0].kind, AssetRepository::Kind::audio);
        EXPECT_TRUE(AssetRepository::verify(entries[0], folder));
        for (const AudioClip& clip : snapshot.arrangement.audioTracks[0].clips) {
            // Ties the document to the asset manifest: a clip naming any other identifier would
            // have no loop to play.
            EXPECT_EQ(clip.asset(), ClipAssetRef::project(entries[0].assetID));
            EXPECT_EQ(clip.durationSec, 4.0);
        }
    }

    // The order of these members matters. tmpEnv_ and sounds_ take their paths from the two
    // folders, so the folders must be constructed first; destruction runs in reverse and removes
    // them last.
    TempDir home_;
    TempDir tmp_;
    ScopedEnv tmpEnv_;
    SoundLibraryHome sounds_{home_.path()};
    LogCapture log_;
};

TEST_F(DemoProjectTest, DefaultRootIsDemoProjectInAppSupportAndNothingIsCreatedByAskingForIt) {
    // The path is asked for and its absence checked before the build, since afterwards the folder
    // exists either way.
    EXPECT_EQ(DemoProjectFactory::demoProjectRoot(), home_.path() / "DemoProject");
    EXPECT_FALSE(fs::exists(home_.path() / "DemoProject"));
    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(std::nullopt), home_.path() / "DemoProject");
    expectDemo(home_.path() / "DemoProject");
}

TEST_F(DemoProjectTest, BuildsIntoAFolderWithoutADocumentKeepingItsFiles) {
    // The folder exists but has no document, so there is nothing unloadable to move aside and the
    // demo is built around this file.
    writeAll(root() / "notes.txt", "mine");
    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(root()), root());
    expectDemo(root());
    EXPECT_EQ(readText(root() / "notes.txt"), "mine");
    EXPECT_TRUE(isEmptyFolder(tmp_.path()));  // the temporary WAV is gone
}

TEST_F(DemoProjectTest, ClipsCarryTheLoopsWaveformSummary) {
    DemoProjectFactory::ensureDemoProject(root());
    const auto snapshot = ProjectDocument::load(root());
    const auto expected = WaveformExtractor::peaks(DemoProjectFactory::makeLoopBuffer(), 800, false);
    // Asking for 800 peaks gives 802: 176400 / 800 = 220.5 is cut to a step of 220, and 176400 /
    // 220 = 801.8 needs a last, partly filled step.
    EXPECT_EQ(expected.maxL.size(), 802u);  // 176400 frames in steps of 220
    for (const AudioClip& clip : snapshot.arrangement.audioTracks[0].clips) {
        EXPECT_EQ(clip.waveformMax, expected.maxL);
        EXPECT_EQ(clip.waveformMin, expected.minL);
        EXPECT_EQ(clip.waveformRightMax, expected.maxR);
        EXPECT_EQ(clip.waveformRightMin, expected.minR);
    }
}

TEST_F(DemoProjectTest, LoopAssetHasTheSameBytesOnEveryBuild) {
    DemoProjectFactory::ensureDemoProject(root("A"));
    DemoProjectFactory::ensureDemoProject(root("B"));
    const auto a = AssetRepository::loadEntries(root("A"));
    const auto b = AssetRepository::loadEntries(root("B"));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    const auto encoded = PCMWAVWriter::encode(DemoProjectFactory::makeLoopBuffer(), 32);
    // The expected hash comes from a fresh encoding in memory. It is compared with the hash in the
    // manifest and with that of the stored file, so a wrong entry and a wrong copy both show up.
    const std::string expected = SHA256::hashHex(
        std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    EXPECT_EQ(a[0].sha256, expected);
    EXPECT_EQ(b[0].sha256, expected);
    EXPECT_EQ(SHA256::hashFileHex(*AssetRepository::storedFile(a[0], root("A"))), expected);
    EXPECT_EQ(SHA256::hashFileHex(*AssetRepository::storedFile(b[0], root("B"))), expected);
    // Identical bytes still get different asset identifiers, so an identifier cannot stand in for
    // a comparison of content.
    EXPECT_NE(a[0].assetID, b[0].assetID);
}

TEST_F(DemoProjectTest, ASecondCallFindsTheDemoAndWritesNothing) {
    DemoProjectFactory::ensureDemoProject(root());
    // Sizes and times reveal a file that was rewritten with the same content, which comparing the
    // text alone would miss.
    const auto before = tree(root());
    const std::string document = readText(root() / "arrangement.json");
    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(root()), root());
    EXPECT_EQ(tree(root()), before);
    EXPECT_EQ(readText(root() / "arrangement.json"), document);
    EXPECT_TRUE(isEmptyFolder(tmp_.path()));
    EXPECT_TRUE(keptCopies(root()).empty());
}

TEST_F(DemoProjectTest, UnloadableDocumentIsMovedAsideWholeAndTheDemoRebuilt) {
    Arrangement plain;
    // With a valid arrangement inside, the two version cases can be refused only for their version
    // number.
    const std::string validArrangement = json::write(plain.toJson());
    struct Case {
        const char* label;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"version 2", "{\"projectVersion\": 2, \"arrangement\": " + validArrangement + "}"},
        {"version 9", "{\"projectVersion\": 9, \"arrangement\": " + validArrangement + "}"},
        {"broken JSON", "{\"projectVersion\": 1, \"arrangement\": {"},
        {"legacy absolute paths", "{\"tracks\": [{\"filePath\": \"/old/a.wav\"}]}"},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case's index, found from its address in the vector, gives each case its own folder,
        // P0 to P4, so the copy kept by one case is not counted in the next.
        const fs::path folder = root(std::string("P") + std::to_string(&c - cases.data()));
        writeAll(folder / "arrangement.json", c.bytes);
        writeAll(folder / "mine" / "song.txt", "user work");

        EXPECT_EQ(DemoProjectFactory::ensureDemoProject(folder), folder);
        expectDemo(folder);
        // The folder was moved as a whole and the demo built in a new one, so the user's files are
        // found only in the kept copy.
        EXPECT_FALSE(fs::exists(folder / "mine"));

        const auto kept = keptCopies(folder);
        ASSERT_EQ(kept.size(), 1u);
        // "-unloadable-" has 12 characters and a suffix of 8 follows: "P0-unloadable-0123ABCD" is
        // 2 + 12 + 8 = 22 long.
        EXPECT_EQ(kept[0].filename().string().size(), folder.filename().string().size() + 12 + 8);
        EXPECT_EQ(readText(kept[0] / "arrangement.json"), c.bytes);
        EXPECT_EQ(readText(kept[0] / "mine" / "song.txt"), "user work");
        EXPECT_TRUE(log_.contains(kept[0].string()));  // the user can find it again
    }
    EXPECT_TRUE(isEmptyFolder(tmp_.path()));
}

TEST_F(DemoProjectTest, DocumentPathThatIsAFolderCountsAsUnloadable) {
    // A folder under the document's name exists but cannot be read as a file. It must be kept like
    // a damaged document, not treated as a missing one.
    fs::create_directories(root() / "arrangement.json" / "inside");
    DemoProjectFactory::ensureDemoProject(root());
    expectDemo(root());
    ASSERT_EQ(keptCopies(root()).size(), 1u);
    EXPECT_TRUE(fs::is_directory(keptCopies(root())[0] / "arrangement.json" / "inside"));
}

TEST_F(DemoProjectTest, RebuildIsWrittenToTheAssistantDebugLogOnlyWhileDebugging) {
    const fs::path logFile = AIDebug::logFileURL();  // the test process's own file in the home folder
    writeAll(root("Quiet") / "arrangement.json", "nonsense");
    // The quiet run has to come first: once debugging has written the log file, its absence can no
    // longer be checked.
    DemoProjectFactory::ensureDemoProject(root("Quiet"));
    EXPECT_FALSE(fs::exists(logFile));

    AIDebug::enabled = true;
    writeAll(root("Loud") / "arrangement.json", "nonsense");
    DemoProjectFactory::ensureDemoProject(root("Loud"));
    const std::string log = readText(logFile);
    EXPECT_NE(log.find(rebuildLine + root("Loud").string() + "\n"), std::string::npos) << log;
}

TEST_F(DemoProjectTest, WhenTheFolderCannotBeMovedTheDemoIsBuiltInPlaceKeepingOtherFiles) {
    // Every name the folder could move to is taken.
    const UUID fixed = *UUID::fromString("0123ABCD-0000-4000-8000-000000000000");
    // A generator that returns one value makes each attempt at a new folder name end in the same
    // first eight digits, 0123ABCD.
    UUID::setGeneratorForTesting([fixed] { return fixed; });
    writeAll(root() / "arrangement.json", "{\"projectVersion\": 3}");
    writeAll(root() / "mine.txt", "user work");
    const fs::path taken = root().parent_path() / (root().filename().string() + "-unloadable-0123ABCD");
    // The file inside matters: on POSIX systems a rename may replace an empty folder, but not one
    // that has content.
    writeAll(taken / "other.txt", "someone else's");

    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(root()), root());
    UUID::setGeneratorForTesting(nullptr);

    EXPECT_EQ(ProjectDocument::load(root()).arrangement.name, "欢迎演示工程");
    EXPECT_EQ(readText(root() / "mine.txt"), "user work");
    EXPECT_EQ(readText(taken / "other.txt"), "someone else's");
    // The only folder with the kept-copy prefix is the one placed there by the test, so the move
    // did not succeed under another name.
    EXPECT_EQ(keptCopies(root()), std::vector<fs::path>{taken});
    const auto warnings = log_.messages(LogLevel::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(root().string()), std::string::npos);
}

// A first run killed while it builds the demo (here by the file-size limit inside the write of the
// loop, with nothing cleaned up) leaves the loop in the project folder under the atomic writer's
// naming, not in the temporary folder; the next run's open of the project removes it.
TEST_F(DemoProjectTest, TheLoopOfAKilledBuildIsRemovedWhenTheProjectIsNextOpened) {
    // The loop has 176400 frames of two 4-byte samples, about 1.41 million bytes, so a limit of
    // 1048576 is reached in the middle of writing it.
    ASSERT_TRUE(testing::killedInsideAWrite(1 << 20, [&] { DemoProjectFactory::ensureDemoProject(root()); }));
    EXPECT_TRUE(isEmptyFolder(tmp_.path()));
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root())) {
            // atomicWriteTarget gives a value only for names in the atomic writer's temporary
            // form, and that value is the name of the file being written.
            if (atomicWriteTarget(entry.path().filename().string())) names.push_back(entry.path().filename().string());
        }
        return names;
    };
    const auto left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(atomicWriteTarget(left[0]), "demo-loop.wav");

    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(root()), root());
    // The rebuild alone is not expected to clear the leftover; the check for it comes only after
    // this step.
    ProjectDocument::recoverTmpIfNeeded(root());  // what opening the project does
    expectDemo(root());
    EXPECT_TRUE(leftovers().empty());
}

// A first run killed after the loop was copied into the assets and before the manifest naming it
// was written (here by the file-size limit, which only the manifest exceeds: the folder already
// lists many assets) leaves no stored loop that no entry names once the next run has built the demo
// and opened it.
TEST_F(DemoProjectTest, ABuildKilledBeforeTheManifestIsWrittenLeavesNoUnlistedLoop) {
    std::vector<AssetRepository::Entry> known;
    for (int i = 0; i < 8000; ++i) {
        char id[16];
        // Builds identifiers of 12 characters, such as "0000001F-000" for 31, which fit the
        // 16-byte buffer with the closing zero.
        std::snprintf(id, sizeof id, "%08X-000", i);
        known.emplace_back(id, std::string(64, 'a'), std::string(40, 'o'), AssetRepository::Kind::audio, 1,
                           std::string(id) + ".wav");
    }
    AssetRepository::writeEntries(known, root());
    const std::string manifest = readText(AssetRepository::manifestURL(root()));
    const std::size_t loopBytes = PCMWAVWriter::encode(DemoProjectFactory::makeLoopBuffer(), 32).size();
    // Precondition for the kill below: the limit must let the whole loop through and stop the
    // manifest, so the manifest has to be larger than the loop by more than the 65536 bytes of
    // slack.
    ASSERT_GT(manifest.size(), loopBytes + 65536);

    ASSERT_TRUE(testing::killedInsideAWrite(loopBytes + 65536, [&] { DemoProjectFactory::ensureDemoProject(root()); }));
    // The old manifest survives unchanged although its replacement was cut off, and no document
    // was written, so the next call builds again.
    EXPECT_EQ(readText(AssetRepository::manifestURL(root())), manifest);
    EXPECT_FALSE(fs::exists(root() / "arrangement.json"));

    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(root()), root());
    ProjectDocument::recoverTmpIfNeeded(root());  // what opening the project does
    const auto entries = AssetRepository::loadEntries(root());
    // The earlier entries stay and the new loop is added at the end, which is why the checks below
    // use the last entry.
    ASSERT_EQ(entries.size(), known.size() + 1);
    std::vector<std::string> files;
    for (const auto& item : fs::directory_iterator(AssetRepository::assetsDirectory(root())))
        files.push_back(item.path().filename().string());
    // Directory order is not defined, so the names are sorted first. The 8000 known entries have
    // no files on disk, which leaves just the new loop and the manifest; a second loop would be
    // the killed build's.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{entries.back().fileName, "manifest.json"}));
    EXPECT_TRUE(AssetRepository::verify(entries.back(), root()));
    EXPECT_EQ(ProjectDocument::load(root()).arrangement.audioTracks[0].clips[0].asset(),
              ClipAssetRef::project(entries.back().assetID));
}

// A demo built by an earlier version stored its loop under the name of the temporary file it was
// copied from, with no ".wav"; opening it gives the loop its proper name, manifest and all.
TEST_F(DemoProjectTest, AnEarlierDemosLoopGetsItsProperNameWhenOpened) {
    DemoProjectFactory::ensureDemoProject(root());
    std::vector<AssetRepository::Entry> entries = AssetRepository::loadEntries(root());
    ASSERT_EQ(entries.size(), 1u);
    const fs::path assets = AssetRepository::assetsDirectory(root());
    // File and entry are given the earlier name together, so the project starts out consistent and
    // recovery has to change both. The asset identifier stays the same, and the clips keep
    // pointing at it.
    const std::string earlierName = entries[0].assetID + ".qarn-tmp-9249CBB72653406C90FD7B0A5C897B17";
    fs::rename(assets / entries[0].fileName, assets / earlierName);
    entries[0].fileName = earlierName;
    AssetRepository::writeEntries(entries, root());

    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(root()), root());
    ProjectDocument::recoverTmpIfNeeded(root());
    expectDemo(root());
    EXPECT_FALSE(fs::exists(assets / earlierName));
    // Looks the loop up by its identifier, as a clip refers to it, to show that the renamed file
    // is still found.
    const auto resolved = AssetResolver::resolvedURL(ClipAssetRef::project(entries[0].assetID), root());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, assets / (entries[0].assetID + ".wav"));
}

// A folder whose document is missing while a complete temporary file holds the last save is
// recovered, as opening it would, instead of getting a fresh demo.
TEST_F(DemoProjectTest, ALastSaveWaitingInATemporaryFileIsRecoveredNotReplacedByTheDemo) {
    Arrangement mine("mine");
    ProjectDocument::save(mine, root(), SoundLibraryStore::shared());
    // Moving a finished save to a temporary name recreates the state just before the writer's
    // final rename: complete content, but no arrangement.json.
    fs::rename(root() / "arrangement.json", root() / ".arrangement.json.qarn-tmp-Ab12Cd");

    EXPECT_EQ(DemoProjectFactory::ensureDemoProject(root()), root());
    EXPECT_EQ(ProjectDocument::load(root()).arrangement.name, "mine");
    // An empty asset list shows that no demo loop was imported alongside the recovered song.
    EXPECT_TRUE(AssetRepository::loadEntries(root()).empty());
    EXPECT_FALSE(fs::exists(root() / ".arrangement.json.qarn-tmp-Ab12Cd"));
    EXPECT_TRUE(keptCopies(root()).empty());
}

TEST_F(DemoProjectTest, FailedImportThrowsAndLeavesNoTemporaryFile) {
    // A regular file stands where a parent folder is needed, so the project folder cannot be
    // created.
    writeAll(home_.path() / "blocker", "a file, not a folder");
    EXPECT_ANY_THROW(DemoProjectFactory::ensureDemoProject(home_.path() / "blocker" / "Demo"));
    EXPECT_TRUE(isEmptyFolder(tmp_.path()));
}

TEST_F(DemoProjectTest, UnreadableAssetManifestFailsWithoutLosingIt) {
    writeAll(root() / "assets" / "manifest.json", "not a manifest");
    // The call must fail rather than begin with an empty manifest, because writing that one would
    // drop the entries of assets already stored.
    EXPECT_THROW(DemoProjectFactory::ensureDemoProject(root()), AssetRepository::RepoError);
    EXPECT_EQ(readText(root() / "assets" / "manifest.json"), "not a manifest");
    // Without a document the folder still counts as not built, so a later call can try again once
    // the manifest is readable.
    EXPECT_FALSE(fs::exists(root() / "arrangement.json"));
    EXPECT_TRUE(isEmptyFolder(tmp_.path()));
}

}  // namespace
}  // namespace qarn
