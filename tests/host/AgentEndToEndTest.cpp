/*
 * Writes a small two-track song to a temporary folder, starts the host process on it and edits it
 * over the agent socket as an authenticated client. The same session then saves a copy, reopens
 * that copy and exports a MIDI file. The results are checked from three sides: the replies on the
 * socket, the copy loaded through the storage layer after the host has exited, and the export read
 * by a separate MIDI reader. Order matters: the song must be on disk before the host starts,
 * authentication comes before the edits, and the edits come before the copy is saved.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "../midi/MidoPeer.h"
#include "HostProcess.h"
#include "arranger/Arranger.h"
#include "library/SoundLibraryStore.h"
#include "storage/ProjectDocument.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;
using testing::HostProcess;
using testing::Reading;
using testing::resultOf;

// A value that is not an integer reads as -1. No count expected below is negative, so such a reply
// fails its expectation instead of passing by accident.
int64_t intAt(const Reading& value, std::string_view key) { return value[key]->intValue().value_or(-1); }

// [start, duration, pitch, velocity] of every note, in one order.
using NoteRow = std::vector<int64_t>;

// Notes are stored relative to their block, so the block's start is added to get song positions.
// The Bass note sits at 0 in a block at 1920 and becomes {1920, 960, 36, 110}.
std::vector<NoteRow> songNotes(const Arrangement& arrangement) {
    std::vector<NoteRow> rows;
    for (const auto& track : arrangement.tracks)
        for (const auto& block : track.blocks)
            for (const auto& note : block.notes)
                rows.push_back({static_cast<int64_t>(block.startTick) + note.startTick, note.durationTicks, note.note,
                                note.velocity});
    // Sorting drops the track order, so the comparison with the export does not depend on how the
    // MIDI file arranges its tracks. It also means that the track a note belongs to is not
    // compared.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The song the agent works on. Tracks and notes are written through the storage layer: the
// agent methods that create tracks and write notes answer unsupported in this host so far.
Arrangement builtSong() {
    Arranger arranger;
    arranger.setTempo(100);
    const auto place = [&](const std::string& name, double startTick, std::vector<MIDINote> notes) {
        // This is a copy of the new track, so changing it would not change the arrangement. The
        // block goes in through mutateTrack, found by the track's id.
        const Track track = arranger.addTrackWithSound("gm-0", name);
        arranger.mutateTrack(track.id.string(), false, [&](Track& t) {
            Block block;
            block.startTick = startTick;
            // Two bars of 4/4 at 480 ticks per quarter: 4 * 480 = 1920 ticks a bar, 3840 in all.
            block.lengthTicks = 1920 * 2;
            // The notes are moved out of the captured parameter, so this closure can fill a block
            // once; a second run would find the vector already given away.
            block.notes = std::move(notes);
            t.blocks = {block};
        });
    };
    place("Piano", 0, {MIDINote(60, 100, 0, 480), MIDINote(64, 90, 960, 240)});
    // The block starts one bar in while its note starts at 0. An export that forgot the block's
    // offset would put this note at tick 0 and fail the comparison.
    place("Bass", 1920, {MIDINote(36, 110, 0, 960)});
    return arranger.arrangement();
}

TEST(AgentEndToEndTest, BuildsSavesReopensAndExportsThroughTheSocket) {
    // Locals are destroyed in reverse order, so the host process declared below goes before the
    // temporary folder it works in, and this home goes last.
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    const Arrangement built = builtSong();
    const fs::path project = dir / "Song";
    fs::create_directory(project);
    ProjectDocument::save(built, project, SoundLibraryStore::shared());

    HostProcess host(dir.path(), {"--project", project.string()});
    // awaitLine returns what follows the prefix on the matching line. The padding spaces belong to
    // the prefix, so the project check further down can compare the bare path.
    const auto socket = host.awaitLine("Agent socket: ");
    // The streamed operands are evaluated when the assertion fails and not otherwise, so the host
    // is killed here just in that case, before its error output is read.
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card);
    ASSERT_EQ(host.awaitLine("Project:      "), project.string());

    const fs::path midi = dir / "song.mid";
    const fs::path copy = dir / "Copy";
    {
        AgentSocketTestClient client(*socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
        EXPECT_EQ(resultOf(client, id, "query_state")["tracks"].size(), 2u);

        // The slots are sent out of bar order (2, 0, 4), and the first two carry no length. After
        // the reload they must stand in bar order, with Am7 reaching to the next chord at bar 2.
        const Reading chords = resultOf(client, id, "set_chords",
                                        R"({"slots":[{"bar":2,"chord":"F"},{"bar":0,"chord":"Am7"},)"
                                        R"({"bar":4,"chord":"C/G","length_bars":2}]})");
        EXPECT_EQ(intAt(chords, "chord_count"), 3);
        resultOf(client, id, "add_section", R"({"name":"Verse","start_bar":0,"length_bars":4})");
        // This call spells its arguments startBar and lengthBars where the one before used
        // start_bar and length_bars. The count of 2 shows that both spellings are accepted.
        EXPECT_EQ(intAt(resultOf(client, id, "add_section", R"({"name":"Chorus","startBar":4,"lengthBars":4})"),
                        "section_count"),
                  2);
        resultOf(client, id, "add_marker", R"({"bar":2,"name":"Drop"})");
        // Placed by tick and added after the marker at bar 2 (tick 3840), though it lies earlier
        // in the song. The reloaded list must have it first.
        resultOf(client, id, "add_marker", R"({"tick":960,"name":"Pickup"})");

        const Reading snapshot = resultOf(client, id, "save_snapshot", R"({"name":"v1"})");
        EXPECT_EQ(snapshot["skipped"]->boolValue(), false);
        EXPECT_EQ(intAt(resultOf(client, id, "list_snapshots"), "count"), 1);

        // A marker added, undone, redone and undone again: the history runs through the socket.
        resultOf(client, id, "add_marker", R"({"bar":6,"name":"Scratch"})");
        EXPECT_EQ(resultOf(client, id, "undo")["action"]->stringValue(), "add_marker");
        EXPECT_EQ(intAt(resultOf(client, id, "list_markers"), "total"), 2);
        EXPECT_EQ(resultOf(client, id, "redo")["action"]->stringValue(), "add_marker");
        EXPECT_EQ(intAt(resultOf(client, id, "list_markers"), "total"), 3);
        // Leaves the Scratch marker undone, so the saved copy must hold two markers, not three.
        resultOf(client, id, "undo");

        // Controller data and an automation lane written through the socket; undo takes the lane back.
        const std::string piano = "\"track\":\"" + built.tracks[0].id.string() + "\",";
        const Reading cc = resultOf(
            client, id, "write_cc",
            "{" + piano + R"("controller":"expression","range":[0,2],"pattern":{"kind":"value","value":90}})");
        EXPECT_GT(intAt(cc, "written"), 0);
        const Reading drawn = resultOf(client, id, "write_automation",
                                       "{" + piano + R"("lane":"volume","range":[0,2],"shape":"linear",)" +
                                           R"("points":[{"bar":0,"value":-12},{"bar":2,"value":0}]})");
        EXPECT_EQ(intAt(drawn, "points_after"), 2);
        EXPECT_EQ(resultOf(client, id, "undo")["action"]->stringValue(), "write_automation");
        // With the lane undone there is nothing left to delete, so an error is the expected
        // answer. It goes through testing::answer, which hands back the error for inspection, and
        // the id is stepped by hand.
        EXPECT_EQ(
            testing::errorCode(testing::answer(client, ++id, "delete_automation", "{" + piano + R"("lane":"volume"})")),
            -32602);

        const Reading played = resultOf(client, id, "transport", R"({"action":"play","bar":1})");
        EXPECT_EQ(played["playing"]->boolValue(), true);
        EXPECT_EQ(resultOf(client, id, "transport", R"({"action":"stop"})")["playing"]->boolValue(), false);
        EXPECT_EQ(resultOf(client, id, "set_metronome", R"({"enabled":true})")["enabled"]->boolValue(), true);

        const Reading exported = resultOf(client, id, "export_midi", "{\"path\":\"" + midi.string() + "\"}");
        // The size is read from disk as soon as the reply arrives, so the whole file must have
        // been written before the host answered.
        EXPECT_EQ(intAt(exported, "bytes"), static_cast<int64_t>(fs::file_size(midi)));

        const Reading saved = resultOf(client, id, "save_project_as", "{\"path\":\"" + copy.string() + "\"}");
        EXPECT_EQ(saved["overwritten"]->boolValue(), false);
        const Reading opened = resultOf(client, id, "open_project", "{\"path\":\"" + copy.string() + "\"}");
        EXPECT_EQ((*opened["project"])["root"]->stringValue(), copy.string());
        EXPECT_EQ(intAt(*opened["project"], "track_count"), 2);
        // The executor now works on the reopened project.
        EXPECT_EQ(intAt(resultOf(client, id, "list_markers"), "total"), 2);
        // The edits made before open_project do not carry over as undo steps: the reopened project
        // has nothing to undo.
        EXPECT_EQ(testing::errorCode(testing::answer(client, ++id, "undo")), -32004);
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();

    // The reopened project holds what was built and what the agent added.
    const Arrangement reopened = ProjectDocument::load(copy).arrangement;
    // The built tracks plus the piano's expression data; the undone volume lane is gone.
    TrackList withoutCC = reopened.tracks;
    size_t expression = 0;
    for (size_t i = 0; i < withoutCC.size(); ++i)
        for (Block& block : withoutCC[i].blocks) {
            // The expression points are counted, then each block's controller events are cleared
            // in this copy. What remains must equal the built tracks exactly, which shows that the
            // agent's edits changed nothing else in them.
            for (const MIDICCEvent& event : block.ccEvents) expression += event.controller == 11 ? 1 : 0;
            block.ccEvents = {};
        }
    EXPECT_GT(expression, 0u);
    EXPECT_EQ(withoutCC, built.tracks);
    // A missing entry and an empty one both count as no automation.
    EXPECT_FALSE(reopened.automation.contains(built.tracks[0].id.string()) &&
                 !reopened.automation.at(built.tracks[0].id.string()).empty());
    EXPECT_EQ(reopened.tempos, built.tempos);
    ASSERT_EQ(reopened.chords.size(), 3u);
    EXPECT_EQ(reopened.chords[0].chord, Chord("A", "m7"));
    // Am7 had no length of its own and ends where F begins at bar 2: 2 * 1920 = 3840 ticks.
    EXPECT_EQ(reopened.chords[0].lengthTicks, 1920 * 2.0);
    EXPECT_EQ(reopened.chords[2].chord, Chord("C", "maj", "G"));
    ASSERT_EQ(reopened.sections.size(), 2u);
    EXPECT_EQ(reopened.sections[1].name, "Chorus");
    EXPECT_EQ(reopened.sections[1].startTick, 1920 * 4.0);
    ASSERT_EQ(reopened.markers.size(), 2u);
    EXPECT_EQ(reopened.markers[0].name, "Pickup");
    EXPECT_EQ(reopened.markers[1].tick, 3840.0);

    // An independent MIDI reader finds the same notes and tempo in the export.
    const nlohmann::json read = testing::MidoPeer::shared().read(midi, dir.path());
    std::vector<NoteRow> exportedNotes;
    for (const auto& track : read["tracks"])
        for (const auto& note : track["notes"])
            exportedNotes.push_back(
                {note[0].get<int64_t>(), note[1].get<int64_t>(), note[2].get<int64_t>(), note[3].get<int64_t>()});
    std::sort(exportedNotes.begin(), exportedNotes.end());
    // Both sides should hold three rows: {0, 480, 60, 100}, {960, 240, 64, 90} and {1920, 960, 36,
    // 110}. Ticks compare directly because the export keeps 480 ticks per quarter, checked below.
    EXPECT_EQ(exportedNotes, songNotes(built));
    EXPECT_DOUBLE_EQ(read["tempo"].get<double>(), 100.0);
    EXPECT_EQ(read["ticksPerQuarter"].get<int>(), 480);
}

}  // namespace
}  // namespace qarn
