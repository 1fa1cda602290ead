#include <unistd.h>

#include <fstream>
#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "arranger/Arranger.h"
#include "midi/MIDIFileBuilder.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace import_methods_test {

namespace m = testing::midi;
using m::operator+;
using Value = AgentJSONValue;

m::Bytes twoChannelSong() {
    const m::Bytes conductor = m::tempo(400000) + m::meta(0x58, {3, 2, 24, 8}) + m::endOfTrack();
    const m::Bytes notes = m::event(0, {0x90, 60, 100}) + m::event(480, {0x80, 60, 0}) + m::event(0, {0x91, 64, 90}) +
                           m::event(480, {0x81, 64, 0}) + m::endOfTrack();
    return m::smf(1, 480, {conductor, notes});
}

struct ImportMethodsFixture {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::optional<std::filesystem::path> root;
    AgentCommandExecutor executor{arranger, nullptr, [this] { return root; }};
    AgentClient client;

    ImportMethodsFixture() { client.scopes = {AgentAPIScope::importFiles}; }

    std::string write(const m::Bytes& bytes, const std::string& fileName = "song.mid") {
        const auto path = dir / fileName;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    AgentCommandExecutor::Outcome run(AgentAPIMethod method, Value::Object params) {
        return executor.execute(method, Value::object(std::move(params)), client);
    }
    AgentAPIError failure(AgentAPIMethod method, Value::Object params) {
        try {
            run(method, std::move(params));
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError";
        return AgentAPIError::appState("none");
    }
};

TEST(AgentImportMethodsTest, ImportMidiAnswersWithTheNewTracks) {
    ImportMethodsFixture f;
    const std::string path = f.write(twoChannelSong());
    const auto outcome = f.run(AgentAPIMethod::importMidi, {{"path", Value::string(path)}});
    EXPECT_EQ(outcome.auditObject, "file:" + path);
    const Value& result = outcome.result;
    const auto ids = result["track_ids"]->arrayValue();
    ASSERT_EQ(ids->size(), 2u);
    const auto tracks = result["tracks"]->arrayValue();
    ASSERT_EQ(tracks->size(), 2u);
    const Value& second = (*tracks)[1];
    EXPECT_EQ(second["id"]->stringValue(), (*ids)[1].stringValue());
    EXPECT_EQ(second["track_id"]->stringValue(), (*ids)[1].stringValue());
    EXPECT_EQ(second["name"]->stringValue(), "Channel 2");
    EXPECT_EQ(second["sound_id"]->stringValue(), "gm-0");
    EXPECT_EQ(second["is_drum"]->boolValue(), false);
    EXPECT_EQ(second["channel"]->intValue(), 1);
    EXPECT_EQ(second["program"]->intValue(), 0);
    EXPECT_EQ(second["note_count"]->intValue(), 1);
    EXPECT_EQ(second["cc_count"]->intValue(), 0);
    EXPECT_EQ(result["note_count"]->intValue(), 2);
    EXPECT_EQ(result["cc_count"]->intValue(), 0);
    // An empty project takes the file's maps.
    EXPECT_EQ(result["tempo_changes"]->intValue(), 1);
    EXPECT_EQ(result["time_signature_changes"]->intValue(), 1);
    EXPECT_EQ(result["warnings"]->arrayValue()->size(), 0u);
    EXPECT_GT(*result["bars"]->doubleValue(), 0);
    EXPECT_DOUBLE_EQ(f.arranger->arrangement().tempos.at(0).tempo, 150);
    // One undo step under the method's name.
    EXPECT_EQ(f.arranger->undoReportingAction(), std::optional<std::string>("import_midi"));
    EXPECT_TRUE(f.arranger->arrangement().tracks.empty());
}

TEST(AgentImportMethodsTest, ImportMidiDefaultsFollowTheMidiTracks) {
    {
        // A MIDI track already there: the maps stay.
        ImportMethodsFixture f;
        f.arranger->addTrackWithSound("gm-0", "Mine");
        const auto temposBefore = f.arranger->arrangement().tempos;
        const auto outcome = f.run(AgentAPIMethod::importMidi, {{"path", Value::string(f.write(twoChannelSong()))}});
        EXPECT_EQ(outcome.result["tempo_changes"]->intValue(), 0);
        EXPECT_EQ(outcome.result["time_signature_changes"]->intValue(), 0);
        EXPECT_EQ(f.arranger->arrangement().tempos, temposBefore);
    }
    {
        // Audio tracks do not count; explicit flags and per-track grouping are honoured.
        ImportMethodsFixture f;
        AudioTrackItem audio;
        audio.name = "Vox";
        f.arranger->addAudioTrack(audio);
        const auto outcome = f.run(AgentAPIMethod::importMidi, {{"path", Value::string(f.write(twoChannelSong()))},
                                                                {"import_time_signature", Value::bool_(false)},
                                                                {"channel_per_track", Value::bool_(false)}});
        EXPECT_EQ(outcome.result["tempo_changes"]->intValue(), 1);
        EXPECT_EQ(outcome.result["time_signature_changes"]->intValue(), 0);
        const auto tracks = outcome.result["tracks"]->arrayValue();
        ASSERT_EQ(tracks->size(), 1u);
        EXPECT_TRUE((*tracks)[0]["channel"]->kind() == Value::Kind::null);
        EXPECT_EQ((*tracks)[0]["name"]->stringValue(), "Track 2");
    }
}

TEST(AgentImportMethodsTest, ImportMidiAtBar) {
    ImportMethodsFixture f;
    const std::string path = f.write(twoChannelSong());
    const auto depth = f.arranger->undoStack().depth();
    const auto error = f.failure(AgentAPIMethod::importMidi,
                                 {{"path", Value::string(path)}, {"at_bar", Value::number(-1)}});
    EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(error.message(), "'at_bar' must be >= 0.");
    EXPECT_EQ(error.data()["field"]->stringValue(), "at_bar");
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);
    EXPECT_TRUE(f.arranger->arrangement().tracks.empty());

    // true is bar 1: one 4/4 bar of 1920 ticks; the maps are then skipped with a warning.
    const auto outcome = f.run(AgentAPIMethod::importMidi,
                               {{"path", Value::string(path)}, {"at_bar", Value::bool_(true)}});
    const auto& track = f.arranger->arrangement().tracks.at(0);
    EXPECT_EQ(track.blocks.at(0).startTick + track.blocks.at(0).notes.at(0).startTick, 1920);
    EXPECT_EQ(outcome.result["warnings"]->arrayValue()->size(), 1u);
    EXPECT_EQ(outcome.result["tempo_changes"]->intValue(), 0);
}

TEST(AgentImportMethodsTest, ImportMidiRefusesPathsBeforeReading) {
    ImportMethodsFixture f;
    struct Case {
        std::string path;
        AgentAPIErrorCode code;
    };
    const std::string text = f.write(twoChannelSong(), "song.txt");
    const std::string big = (f.dir / "big.mid").string();
    ASSERT_EQ(::truncate(f.write({}, "big.mid").c_str(), AgentAPIProtocolInfo::maxMIDIFileBytes + 1), 0);
    for (const Case& c : std::vector<Case>{{text, AgentAPIErrorCode::invalidPath},
                                           {"relative/song.mid", AgentAPIErrorCode::invalidPath},
                                           {(f.dir / "none.mid").string(), AgentAPIErrorCode::notFound},
                                           {big, AgentAPIErrorCode::fileTooLarge}})
        EXPECT_EQ(f.failure(AgentAPIMethod::importMidi, {{"path", Value::string(c.path)}}).code(), c.code) << c.path;
    EXPECT_EQ(f.failure(AgentAPIMethod::importMidi, {{"path", Value::string(big)}}).data()["limit_bytes"]->intValue(),
              AgentAPIProtocolInfo::maxMIDIFileBytes);
    const auto missing = f.failure(AgentAPIMethod::importMidi, {});
    EXPECT_EQ(missing.message(), "Missing required string parameter 'path'.");
    // A broken file is read and refused by the reader.
    const auto broken = f.failure(AgentAPIMethod::importMidi, {{"path", Value::string(f.write(m::text("junk")))}});
    EXPECT_EQ(broken.code(), AgentAPIErrorCode::ioFailure);
    EXPECT_EQ(f.arranger->undoStack().depth(), 0u);
}

}  // namespace import_methods_test
}  // namespace qarn
