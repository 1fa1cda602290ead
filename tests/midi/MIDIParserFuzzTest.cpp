// The reader on damaged files: cut at every byte, bytes overwritten, inserted and removed with a
// fixed-seed generator. Every result must be bounded by the input, and nothing may be allocated
// from a size the file declares.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "MIDIFileBuilder.h"
#include "MidoPeer.h"
#include "midi/MIDIParser.h"
#include "support/AllocationProbe.h"
#include "support/TempDir.h"

namespace qarn::MIDIParser {
namespace {

using namespace qarn::testing::midi;
using qarn::testing::AllocationProbe;

// The largest single allocation a parse of `size` bytes may make: the open-note table plus a
// constant factor of the input (each event of the result needs at least two input bytes).
std::size_t allocationLimit(std::size_t size) { return 64 * 1024 + 64 * size; }

::testing::AssertionResult bounded(const Output& output, std::size_t size) {
    // A chunk header alone takes eight bytes, so the input cannot hold more tracks than this.
    if (output.tracks.size() > size / 8)
        return ::testing::AssertionFailure() << output.tracks.size() << " tracks from " << size << " bytes";
    std::size_t events = 0;
    for (const auto& track : output.tracks) {
        for (const NoteEvent& note : track.notes) {
            if (note.channel > 15) return ::testing::AssertionFailure() << "channel " << int(note.channel);
            // Velocity 0 is a note-off in MIDI, so a finished note that carries it means the
            // pairing went wrong.
            if (note.note > 127 || note.velocity == 0 || note.velocity > 127)
                return ::testing::AssertionFailure() << "note " << int(note.note) << " velocity " << int(note.velocity);
            // Widened first: near the top of the tick range a 32-bit sum would wrap and pass the
            // test.
            if (std::uint64_t(note.startTick) + note.duration > track.totalTicks)
                return ::testing::AssertionFailure() << "note past the end of its track";
        }
        // Equal ticks are allowed, since several events may share one; only a step backwards
        // fails.
        std::uint32_t previous = 0;
        for (const ControlEvent& control : track.controls) {
            if (control.channel > 15) return ::testing::AssertionFailure() << "channel " << int(control.channel);
            const bool inRange = std::visit(
                [](const auto& kind) {
                    using Kind = std::decay_t<decltype(kind)>;
                    // What is left for the last branch is the pitch bend, whose two 7-bit bytes
                    // reach 127 * 128 + 127 = 16383.
                    if constexpr (std::is_same_v<Kind, ControlEvent::CC>)
                        return kind.controller < 128 && kind.value < 128;
                    else if constexpr (std::is_same_v<Kind, ControlEvent::ProgramChange>) return kind.program < 128;
                    else return kind.value < 16384;
                },
                control.kind);
            if (!inRange) return ::testing::AssertionFailure() << "control value out of range at " << control.tick;
            if (control.tick < previous || control.tick > track.totalTicks)
                return ::testing::AssertionFailure() << "control out of order at " << control.tick;
            previous = control.tick;
        }
        events += track.notes.size() + track.controls.size();
    }
    // The shortest event is a delta and one data byte: a program change in running status.
    if (events > size / 2) return ::testing::AssertionFailure() << events << " events from " << size << " bytes";
    // A loose bound: even without its status byte a tempo event takes six bytes, for delta, type,
    // length and three of data.
    if (output.tempoMap.size() + output.timeSignatureMap.size() > size / 4)
        return ::testing::AssertionFailure() << "map entries exceed the input";
    // Comparing NaN with 0 gives false, so the sign test alone would let it through.
    for (const auto& tempo : output.tempoMap)
        if (!std::isfinite(tempo.bpm) || tempo.bpm <= 0) return ::testing::AssertionFailure() << "tempo " << tempo.bpm;
    if (!std::isfinite(output.tempo) || output.tempo <= 0)
        return ::testing::AssertionFailure() << "file tempo " << output.tempo;
    return ::testing::AssertionSuccess();
}

// Parses damaged data: either a header error or a bounded result, within the allocation limit.
::testing::AssertionResult survives(const Bytes& data) {
    // Only ParseError counts as a proper refusal. Another exception, such as a failed allocation,
    // leaves this function and fails the test.
    try {
        // Covers the parse; the largest block is checked before bounded() can build a message of
        // its own.
        AllocationProbe probe;
        Output output = parse(std::span<const std::uint8_t>(data));
        if (probe.largest() > allocationLimit(data.size()))
            return ::testing::AssertionFailure()
                   << "allocated " << probe.largest() << " bytes at once for " << data.size();
        return bounded(output, data.size());
    } catch (const ParseError&) {
        return ::testing::AssertionSuccess();
    }
}

// Where each chunk's declared content ends, for a well-formed file.
std::vector<std::size_t> chunkEnds(const Bytes& file) {
    std::vector<std::size_t> ends;
    // Skips the file header: 8 bytes of id and length, then 6 of content. A chunk of length 4 that
    // starts here ends at 14 + 8 + 4 = 26.
    std::size_t at = 14;
    while (at + 8 <= file.size()) {
        // The top byte is widened before its shift, because 0x80 or more shifted by 24 does not
        // fit a 32-bit int.
        std::size_t length = (std::size_t(file[at + 4]) << 24) | (file[at + 5] << 16) | (file[at + 6] << 8) |
                             file[at + 7];
        at += 8 + length;
        ends.push_back(at);
    }
    return ends;
}

// A valid file with a bit of everything the reader handles.
Bytes richFile() {
    Bytes conductor = meta(0x03, text("Tempo")) + tempo(500000) + meta(0x58, {6, 3, 24, 8}) + meta(0x59, {0xFD, 0}) +
                      tempo(400000, 960) + meta(0x58, {4, 2, 24, 8}, 960);
    // The note-on has to stay last: the loop below adds bare data bytes that rely on its running
    // status.
    Bytes notes = meta(0x03, text("Caf\x8E")) + event(0, {0xF0, 4, 0x7E, 0x7F, 0x09, 0xF7}) + event(0, {0xC0, 5}) +
                  event(0, {0xB0, 7, 100}) + event(0, {0x90, 60, 100});
    // Round 0 has velocity 0 and closes the note opened above; every third round is such a
    // note-off. The deltas run from 0 to 273, so from i = 19 (133) they take two bytes.
    for (int i = 0; i < 40; ++i)
        append(notes, event(std::uint32_t(i * 7), {std::uint8_t(60 + i % 5), std::uint8_t(i % 3 ? 80 : 0)}));
    // The delta of 0x0FFFFF takes three bytes. The two pressure events give no result, but their
    // data must still be stepped over.
    append(notes, event(0, {0xE0, 0x00, 0x40}) + event(0x0FFFFF, {0xA0, 60, 10}) + event(0, {0xD0, 20}) +
                      event(30, {0x80, 61, 0}));
    // The empty third chunk counts as a track too, which makes the four that the test asks for.
    return smf(1, 480, {conductor + endOfTrack(), notes + endOfTrack(), {}, endOfTrack(7)});
}

// Parses every prefix of the file, from no bytes to the whole. Comparing track i with chunk i
// relies on files in which each chunk is a track; a foreign chunk would shift the indices. ASSERT_
// leaves only this helper, so the calling test goes on after a failure.
void checkEveryCut(const Bytes& file, const std::string& name) {
    const Output full = parse(std::span<const std::uint8_t>(file));
    const std::vector<std::size_t> ends = chunkEnds(file);
    for (std::size_t size = 0; size <= file.size(); ++size) {
        const Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(size));
        ASSERT_TRUE(survives(cut)) << name << " cut to " << size;
        // The header is incomplete below 14 bytes and must be refused. From 14 on it is whole, so
        // the parse after this block may not throw.
        if (size < 14) {
            EXPECT_THROW(parse(std::span<const std::uint8_t>(cut)), ParseError);
            continue;
        }
        const Output output = parse(std::span<const std::uint8_t>(cut));
        ASSERT_LE(output.tracks.size(), full.tracks.size());
        // Chunks that lie wholly before the cut read as in the whole file.
        for (std::size_t i = 0; i < output.tracks.size() && i < ends.size() && ends[i] <= size; ++i)
            ASSERT_EQ(output.tracks[i], full.tracks[i]) << name << " cut to " << size << ", track " << i;
    }
}

// Damages copies of the file, first one byte at a time, then in rounds of one to four random
// edits. The generator's state runs on through both parts, so a failing round is replayed by
// starting again from its seed with the same file.
void checkCorruptions(const Bytes& file, const std::string& name, std::uint32_t seed, int rounds) {
    std::mt19937 random(seed);
    // A plain modulo of mt19937 gives the same sequence with any standard library; the
    // distribution classes do not promise that.
    const auto below = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(random() % n); };
    // Every byte set to 0xFF (the top of a length or a status) and to a random value.
    for (std::size_t at = 0; at < file.size(); ++at) {
        for (std::uint8_t value : {std::uint8_t(0xFF), std::uint8_t(random())}) {
            Bytes damaged = file;
            damaged[at] = value;
            ASSERT_TRUE(survives(damaged)) << name << ": byte " << at << " set to " << int(value);
        }
    }
    for (int round = 0; round < rounds; ++round) {
        Bytes damaged = file;
        const int edits = 1 + int(below(4));
        // A cut at position 0 empties the data, and then there is nowhere left to edit.
        for (int e = 0; e < edits && !damaged.empty(); ++e) {
            const std::size_t at = below(damaged.size());
            switch (below(5)) {
                case 0:  // overwrite a few bytes
                    // The bound is drawn anew on each pass, so one to four bytes change, and
                    // rarely all four.
                    for (std::size_t i = at; i < std::min(damaged.size(), at + 1 + below(4)); ++i)
                        damaged[i] = std::uint8_t(random());
                    break;
                case 1: {  // a huge or random 32-bit length
                    const std::uint32_t value = below(2) ? 0xFFFFFFFFu : std::uint32_t(random());
                    // Big-endian, as MIDI stores its lengths. Near the end of the data only the
                    // leading bytes of the value fit.
                    for (std::size_t i = 0; i < 4 && at + i < damaged.size(); ++i)
                        damaged[at + i] = std::uint8_t(value >> (24 - 8 * i));
                    break;
                }
                case 2:  // cut short
                    damaged.resize(at);
                    break;
                case 3: {  // insert random bytes
                    Bytes extra(1 + below(16));
                    for (auto& b : extra) b = std::uint8_t(random());
                    damaged.insert(damaged.begin() + std::ptrdiff_t(at), extra.begin(), extra.end());
                    break;
                }
                default:  // remove a few bytes
                    damaged.erase(damaged.begin() + std::ptrdiff_t(at),
                                  damaged.begin() + std::ptrdiff_t(std::min(damaged.size(), at + 1 + below(16))));
                    break;
            }
        }
        ASSERT_TRUE(survives(damaged)) << name << ": round " << round << " of seed " << seed;
    }
}

TEST(MIDIParserFuzz, HandMadeFileCutAndCorrupted) {
    const Bytes file = richFile();
    ASSERT_EQ(parse(std::span<const std::uint8_t>(file)).tracks.size(), 4u);
    checkEveryCut(file, "rich file");
    checkCorruptions(file, "rich file", 20261214, 20000);
}

TEST(MIDIParserFuzz, ReferenceFilesCutAndCorrupted) {
    const auto& peer = qarn::testing::MidoPeer::shared();
    qarn::testing::TempDir dir;
    peer.generate(dir.path());
    std::uint32_t seed = 1;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // The directory also receives a JSON manifest, which is no test input.
        if (entry.path().extension() != ".mid") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this line from being taken for a function declaration.
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string name = entry.path().filename().string();
        checkEveryCut(file, name);
        // Directory order is unspecified, so a seed may meet another file on the next run; the
        // name in the failure message tells which one it was.
        checkCorruptions(file, name, seed++, 2000);
    }
    EXPECT_EQ(seed, 5u);  // all four reference files were used
}

TEST(MIDIParserFuzz, DeclaredSizesAllocateNothing) {
    Bytes hostile = header(1, 0xFFFF, 480);
    append(hostile, text("MTrk") + be32(0xFFFFFFF0));
    append(hostile, event(0, {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x7F}));  // a name of 256 MiB
    append(hostile, event(0, {0xF0, 0xFF, 0xFF, 0xFF, 0x7F}));        // a system-exclusive one
    for (int i = 0; i < 100; ++i) append(hostile, text("MTrk") + be32(0xFFFFFFFF));
    AllocationProbe probe;
    const Output output = parse(std::span<const std::uint8_t>(hostile));
    // The input is 835 bytes long, so the limit is 65536 + 64 * 835 = 118976 bytes, far below the
    // 256 MiB that the name claims.
    EXPECT_LE(probe.largest(), allocationLimit(hostile.size()));
    // The first chunk claims more than the rest of the data, so the hundred chunk headers behind
    // it are not visited as chunks.
    EXPECT_EQ(output.tracks.size(), 1u);
    EXPECT_TRUE(bounded(output, hostile.size()));
}

}  // namespace
}  // namespace qarn::MIDIParser
