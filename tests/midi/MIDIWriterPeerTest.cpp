// Files our writer makes, read strictly by an independent reader (python3-mido).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "MidoPeer.h"
#include "midi/MIDIParser.h"
#include "midi/MIDIWriter.h"
#include "support/TempDir.h"

namespace qarn::testing {
namespace {

using nlohmann::json;

// Writes the file, has mido read it strictly and checks that our reader agrees; returns mido's
// reading. A refusal by mido fails the test.
json readByBoth(const TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& file) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    json peer;
    try {
        peer = MidoPeer::shared().read(path, dir.path());
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << name << ": " << error.what();
        return json();
    }
    const json ours = describe(MIDIParser::parse(path));
    EXPECT_TRUE(peer == ours) << name << ": " << differences(peer, ours);
    return peer;
}

json oneTrackFile(std::uint16_t tpq, const json& notes, const json& controls, std::uint32_t totalTicks) {
    return {
        {"format", 0},
        {"numTracks", 1},
        {"ticksPerQuarter", tpq},
        {"tempo", 120.0},
        {"timeSignature", {4, 4}},
        {"tracks",
         json::array({{{"trackName", nullptr}, {"notes", notes}, {"controls", controls}, {"totalTicks", totalTicks}}})},
        {"tempoMap", json::array()},
        {"timeSignatureMap", json::array()}};
}

TEST(MIDIWriterPeer, ReadsSmallFilesAsWritten) {
    TempDir dir;
    EXPECT_EQ(readByBoth(dir, "empty.mid", MIDIWriter::encode({}, {}, 0, std::nullopt, 0, std::nullopt, 480)),
              oneTrackFile(480, json::array(), json::array(), 0));

    const std::vector<MIDINote> one{MIDINote(60, 100, 0, 480)};
    EXPECT_EQ(readByBoth(dir, "one-note.mid", MIDIWriter::encode(one, {}, 0, 0, 0, std::nullopt, 480)),
              oneTrackFile(480, {{0, 480, 60, 100, 0}}, {{0, "program", 0, 0}}, 480));
}

// A drum track as the document holds it: the kit's bank 128, which has no MIDI form, a program,
// the pitch-bend controller, values above 127 and a gap longer than a four-byte delta.
TEST(MIDIWriterPeer, ReadsADocumentTrackWithWideValues) {
    TempDir dir;
    const std::uint32_t far = 0x0FFFFFFF;
    const std::vector<MIDINote> notes{
        MIDINote(36, 127, 0, 120),   MIDINote(38, 0, 240, 0),    MIDINote(42, 200, 240, 60),
        MIDINote(200, 100, 300, 10), MIDINote(36, 90, 480, 120), MIDINote(49, 100, 2 * far, 960),
    };
    const std::vector<MIDICCEvent> ccs{
        MIDICCEvent(7, 100, 0),    MIDICCEvent(224, 64, 0),  MIDICCEvent(224, 96, 240),
        MIDICCEvent(10, 255, 240), MIDICCEvent(150, 1, 300), MIDICCEvent(224, 0, 600),
    };
    const std::vector<std::uint8_t> file = MIDIWriter::encode(notes, ccs, 960, 25, 9, 128, 480);
    const json expectedNotes = {
        {960, 120, 36, 127, 9},           {1200, 1, 38, 1, 9}, {1200, 60, 42, 127, 9}, {1440, 120, 36, 90, 9},
        {2 * far + 960, 960, 49, 100, 9},
    };
    const json expectedControls = {
        {0, "program", 9, 25},         {960, "cc", 9, 7, 100},   {960, "pitchBend", 9, 8192},
        {1200, "pitchBend", 9, 12288}, {1200, "cc", 9, 10, 127}, {1560, "pitchBend", 9, 0},
    };
    EXPECT_EQ(readByBoth(dir, "drums.mid", file), oneTrackFile(480, expectedNotes, expectedControls, 2 * far + 1920));
}

// Random tracks with every byte value, overlapping notes of one pitch, coinciding events and
// large offsets: mido takes each file and reads the same events as we do.
TEST(MIDIWriterPeer, AgreesOnRandomTracks) {
    TempDir dir;
    std::mt19937 random(7);
    auto byte = [&] { return std::uint8_t(random() % 256); };
    for (int round = 0; round < 6; ++round) {
        std::vector<MIDINote> notes;
        std::vector<MIDICCEvent> ccs;
        const std::uint32_t span = round % 2 ? 2000 : 0xFFFFFFF0u;
        for (int i = 0; i < 400; ++i)
            notes.emplace_back(std::uint8_t(byte() % 2 ? 60 + byte() % 4 : byte()), byte(),
                               std::uint32_t(random() % span), std::uint32_t(random() % 300));
        for (int i = 0; i < 300; ++i) {
            const std::uint8_t controller = i % 5 == 0 ? 224 : byte();
            ccs.emplace_back(controller, byte(), std::uint32_t(random() % span));
        }
        const std::uint32_t offset = round < 2 ? 0 : std::uint32_t(random());
        const std::optional<std::uint8_t> program = round % 3 ? std::optional<std::uint8_t>(byte()) : std::nullopt;
        const std::optional<std::uint8_t> bank = round % 2 ? std::optional<std::uint8_t>(byte()) : std::nullopt;
        const std::vector<std::uint8_t> file = MIDIWriter::encode(notes, ccs, offset, program, byte(), bank,
                                                                  std::uint16_t(96 + 96 * round));
        const json peer = readByBoth(dir, "random-" + std::to_string(round) + ".mid", file);
        ASSERT_TRUE(peer.is_object());
        EXPECT_GT(peer.at("tracks").at(0).at("notes").size(), 100u) << "round " << round;
    }
}

}  // namespace
}  // namespace qarn::testing
