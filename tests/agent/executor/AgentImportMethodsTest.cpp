/*
 * Drives the import_midi and import_audio methods through a real executor and arranger, with input
 * files made in a temporary folder. A test writes its file, calls run for a reply or failure for a
 * refusal, and then looks at the arranger, the undo stack or the asset repository to see what the
 * call left behind. MIDI imports work here without a project folder, while audio imports need one,
 * which the derived fixture supplies. Several refusal tests also check that the arrangement or the
 * undo depth has not moved, so the order of validation and change matters.
 */
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "arranger/Arranger.h"
#include "foundation/AudioFileFace.h"
#include "midi/MIDIFileBuilder.h"
#include "storage/AssetRepository.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace import_methods_test {

namespace m = testing::midi;
using m::operator+;
using Value = AgentJSONValue;

// A format 1 file with 480 ticks to the quarter: a conductor chunk without notes, then one chunk
// that plays a note on channel 0 and the next on channel 1. The tempo of 400000 microseconds per
// quarter is 60000000 / 400000 = 150 BPM, and the meta bytes 3, 2 mean 3 over 2^2, that is 3/4.
// The tests count on these numbers.
m::Bytes twoChannelSong() {
    const m::Bytes conductor = m::tempo(400000) + m::meta(0x58, {3, 2, 24, 8}) + m::endOfTrack();
    const m::Bytes notes = m::event(0, {0x90, 60, 100}) + m::event(480, {0x80, 60, 0}) + m::event(0, {0x91, 64, 90}) +
                           m::event(480, {0x81, 64, 0}) + m::endOfTrack();
    return m::smf(1, 480, {conductor, notes});
}

// Members are built in the order written and destroyed in reverse, so home and dir outlive the
// arranger and the executor. root stays empty here, which means that no project is open.
struct ImportMethodsFixture {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::optional<std::filesystem::path> root;
    // The lambda returns root as it is at the time of the call, so a derived fixture may set it
    // after the executor exists. Since it captures this, the fixture must not be copied or moved.
    AgentCommandExecutor executor{arranger, nullptr, [this] { return root; }};
    AgentClient client;

    ImportMethodsFixture() { client.scopes = {AgentAPIScope::importFiles}; }

    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before the path is returned. A second call with the same name replaces the content.
    std::string write(const m::Bytes& bytes, const std::string& fileName = "song.mid") {
        const auto path = dir / fileName;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    AgentCommandExecutor::Outcome run(AgentAPIMethod method, Value::Object params) {
        return executor.execute(method, Value::object(std::move(params)), client);
    }
    // Expects the call to throw. If it does not, the test is marked as failed and an error with
    // the text "none" is returned, so that the caller's checks can still run. An exception of
    // another type is not caught here and reaches the test framework.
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
    // Names count channels from one and the channel field from zero, so the note sent with status
    // 0x91 is "Channel 2" here and channel 1 below.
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
        // Grouped by file track, both notes share one track, so there is no single channel to
        // report and the value is null. The name is "Track 2" because the conductor chunk, which
        // has no notes, still counts as the first.
        EXPECT_TRUE((*tracks)[0]["channel"]->kind() == Value::Kind::null);
        EXPECT_EQ((*tracks)[0]["name"]->stringValue(), "Track 2");
    }
}

// The file's track names are taken as a name given by hand is; one with nothing left of it gives
// the name of its channel or place.
TEST(AgentImportMethodsTest, ImportMidiCleansTheFilesTrackNames) {
    // The zero-width space and the soft hyphen vanish, the line separator U+2028 turns into a
    // space, and the escape character and the direction override are dropped while the printable
    // "[31m" stays. A name of invisible characters leaves nothing, so the fallback is "Channel 1"
    // or "Track 1", depending on the grouping.
    const struct {
        std::string given;
        bool channelPerTrack;
        std::string name;
    } cases[] = {
        {"Pi\u200Bano\u2028Left\u00AD", true, "Piano Left"},
        {"Pi\u200Bano\u2028Left\u00AD", false, "Piano Left"},
        {"\x1b[31mBass\u202E", true, "[31mBass"},
        {"\u200B\u2060", true, "Channel 1"},
        {"\u200B\u2060", false, "Track 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ImportMethodsFixture f;
        const m::Bytes notes = m::meta(0x03, m::text(c.given)) + m::event(0, {0x90, 60, 100}) +
                               m::event(480, {0x80, 60, 0}) + m::endOfTrack();
        const auto outcome = f.run(AgentAPIMethod::importMidi,
                                   {{"path", Value::string(f.write(m::smf(0, 480, {notes})))},
                                    {"channel_per_track", Value::bool_(c.channelPerTrack)}});
        const auto& tracks = f.arranger->arrangement().tracks;
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0].customName, c.name);
        const Value* answered = outcome.result["tracks"];
        ASSERT_TRUE(answered && answered->arrayValue() && answered->arrayValue()->size() == 1);
        const Value* name = (*answered->arrayValue())[0]["name"];
        ASSERT_TRUE(name);
        EXPECT_EQ(name->stringValue(), c.name);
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
    // A refused bar leaves no trace, which the import further down relies on: with the project
    // still empty, the maps skipped there are due to the bar and not to a track already present.
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);
    EXPECT_TRUE(f.arranger->arrangement().tracks.empty());

    // A boolean is no bar.
    EXPECT_EQ(f.failure(AgentAPIMethod::importMidi, {{"path", Value::string(path)}, {"at_bar", Value::bool_(true)}})
                  .message(),
              "'at_bar' must be a number.");
    // Bar 1: one 4/4 bar of 1920 ticks; the maps are then skipped with a warning.
    const auto outcome = f.run(AgentAPIMethod::importMidi,
                               {{"path", Value::string(path)}, {"at_bar", Value::number(1)}});
    const auto& track = f.arranger->arrangement().tracks.at(0);
    // A note's start counts from its block, so the sum gives the place in the song; the check
    // accepts an offset carried by either of the two.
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
    // An empty file is stretched to one byte over the limit: the smallest size that is too large,
    // reached without writing that much data.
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

namespace qarn {
namespace import_methods_test {

// A stereo ramp written through libsndfile as 32-bit float WAV.
std::string writeStereoWAV(const std::filesystem::path& path, std::size_t frames = 4800, double rate = 48000) {
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = 0.5f * float(i) / float(frames);
        right[i] = -0.25f;
    }
    AudioFileFace::writeWAV(PCMSampleBuffer({left, right}, rate), path, 32);
    return path.string();
}

// Names a project folder, so that audio imports have a place for the copied asset.
struct AudioImportFixture : ImportMethodsFixture {
    AudioImportFixture() { root = dir / "project"; }
};

TEST(AgentImportMethodsTest, ImportAudioNeedsAnOpenProjectFirst) {
    ImportMethodsFixture f;  // no project folder
    // Both parameter sets are faulty in themselves, one without a path and one with a relative
    // path. The answer about the project shows that its check comes before the path is looked at.
    for (const auto& params : {Value::Object{}, Value::Object{{"path", Value::string("relative.wav")}}}) {
        const auto error = f.failure(AgentAPIMethod::importAudio, params);
        EXPECT_EQ(error.code(), AgentAPIErrorCode::appState);
        EXPECT_EQ(error.message(),
                  "No project is open. Open or create a project first so audio can be copied into its assets.");
    }
}

TEST(AgentImportMethodsTest, ImportAudioMakesATrackWithTheClip) {
    AudioImportFixture f;
    const std::string path = writeStereoWAV(f.dir / "Take 1.wav");
    const auto outcome = f.run(
        AgentAPIMethod::importAudio,
        {{"path", Value::string(path)}, {"at_bar", Value::number(2)}, {"name", Value::string("  ")}});
    const Value& result = outcome.result;
    const auto& tracks = f.arranger->arrangement().audioTracks;
    ASSERT_EQ(tracks.size(), 1u);
    const std::string id = tracks[0].id.string();
    EXPECT_EQ(outcome.auditObject, "audio-track:" + id);
    EXPECT_EQ(result["id"]->stringValue(), id);
    EXPECT_EQ(result["track_id"]->stringValue(), id);
    EXPECT_EQ(result["created_track"]->boolValue(), true);
    EXPECT_DOUBLE_EQ(*result["duration_sec"]->doubleValue(), 0.1);
    // Bars count from zero, so bar 2 starts after 2 bars of 4 * 480 ticks, at 3840.
    EXPECT_EQ(result["start_tick"]->doubleValue(), 3840);
    EXPECT_EQ(result["sample_rate"]->doubleValue(), 48000);
    EXPECT_EQ(result["channels"]->intValue(), 2);
    // A blank name gives the file's name.
    EXPECT_EQ(tracks[0].name, "Take 1");
    ASSERT_EQ(tracks[0].clips.size(), 1u);
    const AudioClip& clip = tracks[0].clips[0];
    EXPECT_EQ(clip.name, "Take 1");
    EXPECT_EQ(clip.startTick, 3840);
    EXPECT_EQ(clip.asset(), ClipAssetRef::project(*result["asset_id"]->stringValue()));
    EXPECT_FALSE(clip.waveformMax.empty());
    EXPECT_EQ(clip.waveformMax.size(), clip.waveformMin.size());
    EXPECT_EQ(clip.waveformRightMin.size(), clip.waveformMax.size());
    // The minimum is kept as a magnitude: samples of -0.25 are expected as +0.25.
    EXPECT_NEAR(clip.waveformRightMin.items().front(), 0.25f, 1e-6);
    const auto entries = AssetRepository::loadEntries(*f.root);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].origName, "Take 1.wav");
    EXPECT_TRUE(AssetRepository::verify(entries[0], *f.root));
    // This undoes the import and changes the arrangement that clip refers to, so the clip checks
    // stand above it. The stored asset is outside the undo: the import that follows finds it and
    // gets the same id.
    EXPECT_EQ(f.arranger->undoReportingAction(), std::optional<std::string>("import_audio"));

    // The same file again, named, reuses the stored asset.
    const auto again = f.run(AgentAPIMethod::importAudio,
                             {{"path", Value::string(path)}, {"name", Value::string(" Vox ")}});
    EXPECT_EQ(again.result["asset_id"]->stringValue(), result["asset_id"]->stringValue());
    EXPECT_EQ(f.arranger->arrangement().audioTracks.back().name, "Vox");
    EXPECT_EQ(AssetRepository::loadEntries(*f.root).size(), 1u);
}

// Without a name the track and its clip take the file's, cleaned as a given name is.
TEST(AgentImportMethodsTest, ImportAudioNamesAfterTheFileAsAGivenNameWould) {
    // Invisible characters go, and line or paragraph separators become spaces, as for track names
    // in MIDI files. When nothing is left, the track falls back to "Audio" while the clip's name
    // stays empty.
    const struct {
        std::string file;
        std::string name;
        std::string clip;
    } cases[] = {
        {"Vox\u200B\u2028Lead.wav", "Vox Lead", "Vox Lead"},
        {"\u202ELine\u2029One\u2060.wav", "Line One", "Line One"},
        {"\u200B\uFEFF.wav", "Audio", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioImportFixture f;
        f.run(AgentAPIMethod::importAudio, {{"path", Value::string(writeStereoWAV(f.dir / c.file))}});
        const auto& tracks = f.arranger->arrangement().audioTracks;
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0].name, c.name);
        ASSERT_EQ(tracks[0].clips.size(), 1u);
        EXPECT_EQ(tracks[0].clips[0].name, c.clip);
    }
}

TEST(AgentImportMethodsTest, ImportAudioOntoAnExistingTrack) {
    AudioImportFixture f;
    const std::string path = writeStereoWAV(f.dir / "a.wav");
    const std::string id =
        *f.run(AgentAPIMethod::importAudio, {{"path", Value::string(path)}}).result["track_id"]->stringValue();
    const auto onto = f.run(
        AgentAPIMethod::importAudio,
        {{"path", Value::string(path)}, {"track", Value::string(id)}, {"name", Value::string("x")}});
    EXPECT_EQ(onto.result["created_track"]->boolValue(), false);
    EXPECT_EQ(onto.result["track_id"]->stringValue(), id);
    ASSERT_EQ(f.arranger->arrangement().audioTracks.size(), 1u);
    EXPECT_EQ(f.arranger->arrangement().audioTracks[0].clips.size(), 2u);
    EXPECT_EQ(f.arranger->arrangement().audioTracks[0].name, "a");

    // Identifiers compare as exact text.
    std::string lower = id;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const auto unknown = f.failure(AgentAPIMethod::importAudio,
                                   {{"path", Value::string(path)}, {"track", Value::string(lower)}});
    EXPECT_EQ(unknown.code(), AgentAPIErrorCode::notFound);
    EXPECT_EQ(unknown.message(), "Unknown audio track id '" + lower + "'.");

    // A MIDI track is refused after the copy: the asset stays.
    const std::string midi = f.arranger->addTrackWithSound("gm-0", "Keys").id.string();
    // Twice the length of a.wav, so the content differs and the copy is a new entry. With equal
    // content the stored asset would be reused, and the count of 2 below could not show that the
    // copy took place.
    const std::string other = writeStereoWAV(f.dir / "b.wav", 9600);
    const auto depth = f.arranger->undoStack().depth();
    const auto notAudio = f.failure(AgentAPIMethod::importAudio,
                                    {{"path", Value::string(other)}, {"track", Value::string(midi)}});
    EXPECT_EQ(notAudio.code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(notAudio.message(), "Track '" + midi + "' is not an audio track.");
    EXPECT_EQ(notAudio.data()["field"]->stringValue(), "track");
    EXPECT_EQ(AssetRepository::loadEntries(*f.root).size(), 2u);
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);
}

TEST(AgentImportMethodsTest, ImportAudioRefusals) {
    AudioImportFixture f;
    const std::string junk = f.write(m::text("not audio at all"), "junk.wav");
    const auto unreadable = f.failure(AgentAPIMethod::importAudio, {{"path", Value::string(junk)}});
    EXPECT_EQ(unreadable.code(), AgentAPIErrorCode::ioFailure);
    EXPECT_EQ(unreadable.message(), "Cannot read audio metadata from '" + junk + "'.");
    const std::string midi = f.write(twoChannelSong(), "song.mid");
    EXPECT_EQ(f.failure(AgentAPIMethod::importAudio, {{"path", Value::string(midi)}}).code(),
              AgentAPIErrorCode::invalidPath);
    const std::string good = writeStereoWAV(f.dir / "c.wav");
    const auto negative = f.failure(AgentAPIMethod::importAudio,
                                    {{"path", Value::string(good)}, {"at_bar", Value::number(-0.5)}});
    EXPECT_EQ(negative.message(), "'at_bar' must be >= 0.");
    // None of the three refusals may leave a track or an asset. For the negative bar this means
    // that the check runs before the file is copied, unlike the check for a MIDI track as target.
    EXPECT_TRUE(f.arranger->arrangement().audioTracks.empty());
    EXPECT_TRUE(AssetRepository::loadEntries(*f.root).empty());
}

TEST(AgentImportMethodsTest, LargeAudioFilesGetNoWaveform) {
    AudioImportFixture f;
    // A 16-bit mono WAV made to hold just over 64 MiB of silence (a sparse file).
    const auto path = f.dir / "long.wav";
    // A small real file supplies a header with the right format fields; the steps below change its
    // two sizes and stretch it.
    AudioFileFace::writeWAV(PCMSampleBuffer({std::vector<float>(16, 0.f)}, 48000), path, 16);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto dataAt = bytes.find("data");
    ASSERT_NE(dataAt, std::string::npos);
    // 67108864 + 4096 = 67112960 bytes, which at two bytes a frame is 33556480 frames, or about
    // 699.09 s.
    const uint32_t dataBytes = (uint32_t(64) << 20) + 4096;
    // RIFF numbers are little-endian: 67112960 is 0x04001000 and is written as 00 10 00 04.
    const auto putLE = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    // The RIFF size at offset 4 leaves out the first 8 bytes of the file, and the data size
    // follows the four letters of the chunk name. Both must agree with the final length, or a
    // reader could see another duration.
    putLE(4, uint32_t(dataAt + 8 + dataBytes - 8));
    putLE(dataAt + 4, dataBytes);
    // Cuts the file to its header. The temporary stream closes with the statement, which has to
    // happen before truncate extends the file with zeros.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(dataAt + 8));
    ASSERT_EQ(::truncate(path.c_str(), off_t(dataAt + 8 + dataBytes)), 0);

    const auto outcome = f.run(AgentAPIMethod::importAudio, {{"path", Value::string(path.string())}});
    EXPECT_NEAR(*outcome.result["duration_sec"]->doubleValue(), double(dataBytes / 2) / 48000, 1e-9);
    const AudioClip& clip = f.arranger->arrangement().audioTracks.at(0).clips.at(0);
    EXPECT_TRUE(clip.waveformMax.empty());
    EXPECT_TRUE(clip.waveformRightMax.empty());
}

}  // namespace import_methods_test
}  // namespace qarn
