// Our reader against an independent one: files written and read by python3-mido.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "MIDIFileBuilder.h"
#include "MidoPeer.h"
#include "midi/MIDIParser.h"
#include "support/TempDir.h"

namespace qarn::testing {
namespace {

using namespace qarn::testing::midi;
using nlohmann::json;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// reader opens it.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The manifest pairs each file name with the reading expected of it, and describe() puts our
// result into the same JSON form. A key that is absent makes at() throw, so a changed manifest
// fails the test instead of slipping by.
TEST(MIDIParserPeer, ReadsFilesWrittenByMido) {
    const MidoPeer& peer = MidoPeer::shared();
    TempDir dir;
    peer.generate(dir.path());
    std::ifstream manifestFile(dir / "fixtures.json");
    const json manifest = json::parse(manifestFile);

    // Collected from the expected side, so that a mistake in our reader cannot hide a gap in the
    // reference files.
    std::set<int> formats, divisions;
    std::size_t notes = 0, longestRun = 0;
    std::set<std::string> controlKinds;
    for (const json& entry : manifest.at("files")) {
        const std::string name = entry.at("file");
        const json& expected = entry.at("expected");
        const json actual = describe(MIDIParser::parse(dir / name));
        EXPECT_TRUE(actual == expected) << name << ": " << differences(expected, actual);

        // The reference files must exercise what they claim to, or the comparison proves little.
        formats.insert(expected.at("format").get<int>());
        divisions.insert(expected.at("ticksPerQuarter").get<int>());
        for (const json& track : expected.at("tracks")) {
            notes += track.at("notes").size();
            // The highest number of controls in one track, not a count of consecutive events.
            longestRun = std::max(longestRun, track.at("controls").size());
            for (const json& control : track.at("controls")) controlKinds.insert(control.at(1));
        }
    }
    EXPECT_EQ(formats, (std::set<int>{0, 1, 2}));
    EXPECT_GE(divisions.size(), 3u);
    EXPECT_GT(notes, 1000u);
    EXPECT_GT(longestRun, 256u);
    EXPECT_EQ(controlKinds, (std::set<std::string>{"cc", "pitchBend", "program"}));
}

// Hand-made files that are strictly valid: mido must accept them and agree with us. This also
// keeps the strict read used for files we write honest.
TEST(MIDIParserPeer, AgreesOnHandMadeFiles) {
    const MidoPeer& peer = MidoPeer::shared();
    TempDir dir;

    // One status byte, then 399 events of a delta and two data bytes, the last of them at tick 2 *
    // 399 = 798.
    Bytes longRun = event(0, {0xB5, 1, 0});
    for (int i = 1; i < 400; ++i) append(longRun, event(2, {1, std::uint8_t(i % 128)}));

    // The cases are ones where two readers could well differ: overlapping notes on one pitch and a
    // note of no length; a blank name before the real one; a tempo of 0, and one of 333333, which
    // gives a fractional 180.00018 beats per minute.
    const std::pair<std::string, Bytes> files[] = {
        {"overlap.mid",
         smf(0, 480,
             {event(0, {0x90, 60, 100}) + event(10, {0x90, 60, 90}) + event(20, {0x80, 60, 0}) +
              event(20, {0x90, 60, 0}) + event(0, {0x99, 36, 127}) + event(0, {0x89, 36, 0}) + endOfTrack(5)})},
        {"running.mid", smf(1, 960, {tempo(500000) + endOfTrack(), longRun + endOfTrack()})},
        {"names.mid", smf(1, 120,
                          {meta(0x03, text("  ")) + meta(0x03, text("Caf\x8E \n")) + endOfTrack(),
                           meta(0x03, text("\xE3\x80\x80\xE9\x92\xA2\xE7\x90\xB4")) + endOfTrack(),
                           meta(0x04, text("Instrument")) + endOfTrack()})},
        {"tempos.mid", smf(1, 96,
                           {tempo(500000) + meta(0x58, {6, 3, 24, 8}) + tempo(0, 96) + endOfTrack(),
                            tempo(400000) + meta(0x58, {3, 2, 24, 8}, 48) + tempo(333333, 48) +
                                event(0, {0xE3, 0x00, 0x40}) + event(1, {0xC3, 127}) + endOfTrack()})},
    };
    for (const auto& [name, bytes] : files) {
        writeFile(dir / name, bytes);
        const json expected = peer.read(dir / name, dir.path());
        const json actual = describe(MIDIParser::parse(dir / name));
        EXPECT_TRUE(actual == expected) << name << ": " << differences(expected, actual);
    }
}

TEST(MIDIParserPeer, StrictReadRefusesMalformedFiles) {
    const MidoPeer& peer = MidoPeer::shared();
    TempDir dir;
    const Bytes good = smf(0, 480, {event(0, {0xB0, 0, 1}) + endOfTrack()});
    Bytes truncated(good.begin(), good.end() - 2);
    // The delta 0x10000000 needs five bytes, as four hold only 28 bits. The overrun file declares
    // 4 bytes, just its controller event, which leaves the end of track outside the chunk. The
    // truncated one lacks the last two bytes of its end-of-track event.
    const std::pair<std::string, Bytes> files[] = {
        {"wide-data-byte.mid", smf(0, 480, {event(0, {0xB0, 0x00, 0x80}) + endOfTrack()})},
        {"truncated.mid", truncated},
        {"no-end.mid", smf(0, 480, {event(0, {0xB0, 0, 1})})},
        {"early-end.mid", smf(0, 480, {endOfTrack() + event(0, {0xB0, 0, 1})})},
        {"trailing.mid", good + Bytes{0, 0, 0}},
        {"long-delta.mid", smf(0, 480, {vlq(0x10000000) + Bytes{0xB0, 0, 1} + endOfTrack()})},
        {"overrun.mid", header(0, 1, 480) + text("MTrk") + be32(4) + event(0, {0xB0, 0, 1}) + endOfTrack()},
    };
    // Read first as a control: if the peer refused this file as well, the refusals below would
    // prove nothing.
    writeFile(dir / "good.mid", good);
    EXPECT_NO_THROW(peer.read(dir / "good.mid", dir.path()));
    for (const auto& [name, bytes] : files) {
        writeFile(dir / name, bytes);
        EXPECT_THROW(peer.read(dir / name, dir.path()), std::runtime_error) << name;
    }
}

}  // namespace
}  // namespace qarn::testing
