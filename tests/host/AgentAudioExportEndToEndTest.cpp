// The audio exports through a real qarn-host's socket and through qarn-cli, on a small project:
// two MIDI tracks on generator sounds, a sampled instrument, an audio track of a sox-made clip, a
// reverb bus reached by a send and a master limiter. Files are read back with soxi and measured
// with libebur128; the renders they are compared with are made in this process from the saved
// project.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "HostQuit.h"
#include "agent/server/AgentRequestPipeline.h"
#include "analysis/EburPeer.h"
#include "arranger/Arranger.h"
#include "audio/mix/ExportRegion.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/sources/ClipPeer.h"
#include "foundation/AudioFileFace.h"
#include "library/SoundLibraryStore.h"
#include "sfz/SfzTestSupport.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"
#include "support/LockHolder.h"
#include "support/SoundLibraryHome.h"
#include "support/Soxi.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;
using testing::HostProcess;

using testing::Reading;
using testing::resultOf;
using testing::soxi;

void addSound(testing::SoundLibraryHome& home, const std::string& id, const std::string& text,
              const std::vector<std::pair<std::string, double>>& sines = {}) {
    const fs::path folder = home.soundsFolder() / id;
    fs::create_directories(folder);
    for (const auto& [file, hz] : sines)
        ASSERT_TRUE(sfz::testing::writeSound(folder / file, sfz::testing::sineFrames(hz, 48000, 2.0), 1, 48000));
    sfz::testing::writeText(folder / (id + ".sfz"), text);
    ASSERT_TRUE(home.library().upsert(testing::SoundLibraryHome::userSound(id, id)));
}

Track part(const std::string& soundID, const std::string& name, std::vector<MIDINote> notes) {
    Track track;
    track.soundID = soundID;
    track.customName = name;
    track.volumeDb = 6;  // a hot mix, for the limiter to hold
    track.blocks = {Block(0, 1920 * 4, std::move(notes))};
    return track;
}

// The render export_mix makes of the saved project, made here.
MixdownRequest requestFor(const fs::path& project, double rate) {
    Arranger arranger;
    arranger.setArrangement(ProjectDocument::load(project).arrangement);
    MixdownRequest request = arranger.makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f, project);
    request.sampleRate = rate;
    request.respectSolo = true;
    return request;
}

std::string cliOutput(const fs::path& home, const std::string& token, std::vector<std::string> arguments) {
    ProcessOptions options;
    options.arguments = {(HostProcess::program().parent_path() / "qarn-cli").string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = std::vector<std::string>{"QARN_APP_SUPPORT_HOME=" + home.string(), "HOME=" + home.string(),
                                                   "QARN_AGENT_TOKEN=" + token};
    options.endWithParent = true;
    const ProcessResult result = ChildProcess::launch(std::move(options))->wait();
    EXPECT_TRUE(result.succeeded()) << result.describeEnding() << " " << result.errorOutput.text;
    return result.output.text;
}

TEST(AgentAudioExportEndToEndTest, MixStemsAndClipsThroughTheSocketAndTheCommandLine) {
    testing::TempDir dir;
    testing::SoundLibraryHome home(dir.path());
    addSound(home, "user-lead", "<region> sample=*saw ampeg_attack=0.01 ampeg_release=0.05\n");
    addSound(home, "user-bass", "<region> sample=*sine ampeg_release=0.05\n");
    addSound(home, "user-keys",
             "<group> ampeg_release=0.05\n"
             "<region> sample=low.wav pitch_keycenter=57 lokey=0 hikey=63\n"
             "<region> sample=high.wav pitch_keycenter=81 lokey=64 hikey=127\n",
             {{"low.wav", 220}, {"high.wav", 880}});
    const fs::path clipFile = dir / "clip.wav";
    testing::runSox({"-n", "-r", "44100", "-c", "2", clipFile.string(), "synth", "1.5", "sine", "330", "sine", "440",
                     "gain", "-3"});

    Arrangement song("export song");
    Track lead = part("user-lead", "Lead",
                      {MIDINote(60, 120, 0, 480), MIDINote(64, 120, 0, 480), MIDINote(67, 110, 960, 2880)});
    Track bass = part("user-bass", "Bass", {MIDINote(36, 127, 0, 1920), MIDINote(43, 127, 1920, 1920)});
    Track keys = part("user-keys", "Keys", {MIDINote(57, 120, 240, 480), MIDINote(81, 110, 720, 720)});
    MixBus verb("Verb");
    verb.effects = {EffectSlot(EffectType::reverb, {}, 1.0f)};
    lead.sends = {BusSend(verb.id.string(), -6)};
    song.tracks = {lead, bass, keys};
    song.buses = {verb};
    AudioTrackItem audio("Clip", {AudioClip(ClipAssetRef::external(clipFile.string()), 960, 1.5)});
    song.audioTracks = {audio};
    song.masterEffects = {EffectSlot(EffectType::limiter, {}, 1.0f)};
    const fs::path project = dir / "Song";
    fs::create_directory(project);
    ProjectDocument::save(song, project, SoundLibraryStore::shared());

    HostProcess host(dir.path(), {"--project", project.string()});
    const auto access = testing::awaitAccess(host);
    ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();
    const std::string token = access->token;
    AgentSocketTestClient client(access->socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");

    // The whole mix at 48 kHz and 24 bits.
    const fs::path mix = dir / "mix.wav";
    const Reading mixed = resultOf(client, id, "export_mix",
                                   "{\"path\":\"" + mix.string() + R"(","sample_rate":48000,"bit_depth":24})");
    EXPECT_EQ(mixed["bytes"]->intValue(), static_cast<int64_t>(fs::file_size(mix)));
    const MixdownResult direct = MixdownRenderer::render(requestFor(project, 48000));
    EXPECT_EQ(soxi(mix, "-c"), "2");
    EXPECT_EQ(soxi(mix, "-r"), "48000");
    EXPECT_EQ(soxi(mix, "-b"), "24");
    EXPECT_EQ(soxi(mix, "-s"), std::to_string(direct.buffer.frameCount()));
    const auto read = AudioFileFace::readWholeFile(mix);
    ASSERT_TRUE(read);
    testing::loudness::Signal signal{"mix", 48000, read->channels[0], read->channels[1]};
    const auto figures = testing::loudness::measureWithPeer(signal, 4800);
    EXPECT_NEAR(figures.integrated, direct.lufs, 0.05);
    EXPECT_GT(direct.peak, 0.5f) << "the mix is meant to be hot";
    EXPECT_LE(20 * std::log10(figures.truePeak), -1.0 + 0.3);

    // Bars 0.5 to 2.25, inside the rendered length: floor(start · rate) to ceil(end · rate).
    const fs::path part13 = dir / "bars.wav";
    resultOf(client, id, "export_mix",
             "{\"path\":\"" + part13.string() + R"(","sample_rate":48000,"range":[0.5,2.25]})");
    const ExportRegion region{0.5, 2.25};
    const auto frames = static_cast<int64_t>(std::ceil(region.endSec(song.tempos, song.timeSignatures) * 48000) -
                                             std::floor(region.startSec(song.tempos, song.timeSignatures) * 48000));
    EXPECT_EQ(soxi(part13, "-s"), std::to_string(frames));

    // One stem per track, each the project rendered with that track alone soloed.
    const fs::path stems = dir / "stems";
    const Reading stemmed = resultOf(client, id, "export_stems", "{\"directory\":\"" + stems.string() + "\"}");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"01-Lead.wav", "midi"}, {"02-Bass.wav", "midi"}, {"03-Keys.wav", "midi"}, {"04-Clip.wav", "audio"}};
    const std::vector<std::string> ids = {lead.id.string(), bass.id.string(), keys.id.string(), audio.id.string()};
    ASSERT_EQ(stemmed["count"]->intValue(), 4);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Reading stem = stemmed["stems"][i];
        EXPECT_EQ(stem["path"]->stringValue(), (stems / expected[i].first).string());
        EXPECT_EQ(stem["kind"]->stringValue(), expected[i].second);
        MixdownRequest soloed = requestFor(project, 44100);
        for (const Track& track : song.tracks) soloed.trackSolos[track.id.string()] = track.id.string() == ids[i];
        for (AudioTrackItem& item : soloed.audioTracks) item.isSolo = item.id.string() == ids[i];
        const auto stemAudio = AudioFileFace::readWholeFile(stems / expected[i].first);
        ASSERT_TRUE(stemAudio) << expected[i].first;
        EXPECT_EQ(stemAudio->channels, MixdownRenderer::render(soloed).buffer.channels) << expected[i].first;
    }

    // The clip alone, dry, at 44.1 kHz and 16 bits.
    const fs::path dry = dir / "dry.wav";
    const Reading clipped = resultOf(
        client, id, "export_audio_clip",
        "{\"track\":\"" + audio.id.string() + "\",\"path\":\"" + dry.string() + R"(","bit_depth":16})");
    EXPECT_EQ(clipped["duration_sec"]->doubleValue(), 1.5);
    EXPECT_EQ(soxi(dry, "-r"), "44100");
    EXPECT_EQ(soxi(dry, "-b"), "16");
    EXPECT_EQ(soxi(dry, "-s"), "66150");

    // qarn-cli prints each method's summary.
    const fs::path cliMix = dir / "cli-mix.wav";
    const std::string mixSummary = cliOutput(dir.path(), token,
                                             {"export_mix", cliMix.string(), "--bit-depth", "16", "--human"});
    EXPECT_EQ(mixSummary, "wrote " + cliMix.string() + " (" + std::to_string(fs::file_size(cliMix)) + " bytes)\n");
    const fs::path cliStems = dir / "cli-stems";
    EXPECT_EQ(cliOutput(dir.path(), token, {"export_stems", cliStems.string(), "--human"}),
              "wrote 4 stem(s) into " + cliStems.string() + "\n");
    const fs::path cliClip = dir / "cli-clip.wav";
    const std::string clipSummary = cliOutput(
        dir.path(), token, {"export_audio_clip", "--track", audio.id.string(), "--path", cliClip.string(), "--human"});
    EXPECT_EQ(clipSummary, "wrote " + cliClip.string() + " (" + std::to_string(fs::file_size(cliClip)) + " bytes)\n");
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
}

// An instrument put into the SFZ tree of the application-support folder under a General MIDI
// program is what a track of that program plays: the host scans the tree at start.
TEST(AgentAudioExportEndToEndTest, AnInstrumentInTheSFZTreePlaysForItsProgram) {
    struct Case {
        const char* name;
        const char* instrument;  // nullptr: no tree
        bool audible;
    };
    for (const Case& c : {Case{"no tree", nullptr, true}, Case{"a silent bass", "<region> sample=*silence\n", false}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        if (c.instrument) {
            const fs::path bank = dir / "SFZ" / "bass" / "0";
            fs::create_directories(bank);
            sfz::testing::writeText(bank / "033_Silent.sfz", c.instrument);
        }
        Arrangement song("sfz tree");
        Track bass = part("gm-33", "Bass", {MIDINote(40, 120, 0, 1920)});
        song.tracks = {bass};
        const fs::path project = dir / "Song";
        fs::create_directory(project);
        ProjectDocument::save(song, project, SoundLibraryStore::shared());

        HostProcess host(dir.path(), {"--project", project.string()});
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();
        AgentSocketTestClient client(access->socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
        const fs::path mix = dir / "mix.wav";
        resultOf(client, id, "export_mix", "{\"path\":\"" + mix.string() + "\"}");
        const auto read = AudioFileFace::readWholeFile(mix);
        ASSERT_TRUE(read);
        float peak = 0;
        for (const auto& channel : read->channels)
            for (const float sample : channel) peak = std::max(peak, std::fabs(sample));
        EXPECT_EQ(peak > 0.01f, c.audible) << peak;
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    }
}

// A song of four tracks on built-in sounds, saved as the project "Song" in `folder`.
fs::path fourTrackProject(const fs::path& folder) {
    Arrangement song("four stems");
    for (const auto& [sound, name] : std::vector<std::pair<std::string, std::string>>{
             {"gm-0", "Piano"}, {"gm-33", "Bass"}, {"gm-48", "Strings"}, {"gm-73", "Flute"}})
        song.tracks.push_back(part(sound, name, {MIDINote(48, 110, 0, 1920), MIDINote(55, 100, 1920, 3840)}));
    const fs::path project = folder / "Song";
    fs::create_directory(project);
    ProjectDocument::save(song, project, SoundLibraryStore::shared());
    return project;
}

// The names in `folder` and what each file holds (a long one by its size); none when there is no
// folder.
std::optional<std::map<std::string, std::string>> exportFolderContents(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return std::nullopt;
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string text = testing::readText(entry.path());
        contents[entry.path().filename().string()] = text.size() <= 64 ? text : std::to_string(text.size()) + " bytes";
    }
    return contents;
}

// The names of exports' files in `folder` that never took their destination's name.
std::vector<std::string> stagedExportFiles(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (isStagedExportName(it->path().filename().string())) names.push_back(it->path().filename().string());
    return names;
}

// The host's environment on a disk that stops syncing the files exports write into `folder` once
// it has synced `written` of them, and then creates `held`; a file system without unnamed files
// unless `unnamedFiles`.
std::map<std::string, std::optional<std::string>> stoppingDisk(const fs::path& folder, int written,
                                                               const fs::path& held, bool unnamedFiles) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string given = sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "";
    return {{"LD_PRELOAD", QARN_EXPORT_DISK_SHIM},
            {"QARN_SHIM_NO_TMPFILE", unnamedFiles ? "0" : "1"},
            {"QARN_SHIM_HOLD_FOLDER", folder.string()},
            {"QARN_SHIM_HOLD_AFTER", std::to_string(written)},
            {"QARN_SHIM_HELD", held.string()},
            // A sanitizer's runtime that does not come first in the process is no fault here.
            {"ASAN_OPTIONS", given + "verify_asan_link_order=0"}};
}

// A host serving a four-track project, started on a disk that stops in the middle of a stems
// export into `folder`, and its connection once the export has been asked for.
struct StoppedExport {
    testing::TempDir dir;
    fs::path project = fourTrackProject(dir.path());
    fs::path folder;
    fs::path held = dir / "held";
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<AgentSocketTestClient> client;

    void start(int written, bool unnamedFiles) {
        host = std::make_unique<HostProcess>(dir.path(), std::vector<std::string>{"--project", project.string()}, false,
                                             stoppingDisk(folder, written, held, unnamedFiles));
    }
    // Connects and asks for the stems; false, with a test failure, when the host does not serve.
    bool askForStems() {
        const auto access = testing::awaitAccess(*host);
        if (!access) {
            ADD_FAILURE() << "no access: " << host->finish(SIGKILL) << " " << host->errorOutput();
            return false;
        }
        client = std::make_unique<AgentSocketTestClient>(access->socket);
        int id = 0;
        resultOf(*client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
        return client->sendLine(
            testing::requestLine(++id, "export_stems", "{\"directory\":\"" + folder.string() + "\"}"));
    }
    // Whether the export reached the disk's stop.
    bool awaitStop() {
        const bool stopped = MainLoop::shared().runUntil([&] { return fs::exists(held); }, testing::kPatience);
        EXPECT_TRUE(stopped) << "the export never reached the disk's stop";
        return stopped;
    }
};

// A quit (SIGTERM or SIGINT) while a stems export is under way and the disk has stopped: the drain
// gives up on the export, and the host exits leaving the folder as the export found it: none of
// the stems written by then under a temporary name (on a file system without unnamed files) stays,
// and a folder the export made goes. The hosts run side by side: each waits out its drain.
TEST(AgentAudioExportEndToEndTest, AQuitDuringAStemsExportLeavesNoFileAndNoFolderItMade) {
    enum class Folder { users, projectExports, missing };
    struct Case {
        const char* name;
        int signal;
        bool unnamedFiles;
        Folder folder;
        int written;  // stems written when the disk stops
    };
    const std::vector<Case> cases = {
        {"SIGTERM, no unnamed files, a folder of the user's, two stems written", SIGTERM, false, Folder::users, 2},
        {"SIGINT, no unnamed files, a folder to make, one stem written", SIGINT, false, Folder::missing, 1},
        {"SIGTERM, no unnamed files, the project's exports folder, in the first stem", SIGTERM, false,
         Folder::projectExports, 0},
        {"SIGINT, an ordinary disk, a folder to make, three stems written", SIGINT, true, Folder::missing, 3},
    };
    std::vector<std::unique_ptr<StoppedExport>> runs;
    std::vector<std::optional<std::map<std::string, std::string>>> found;
    for (const Case& c : cases) {
        auto& run = *runs.emplace_back(std::make_unique<StoppedExport>());
        run.folder = c.folder == Folder::users            ? run.dir / "mine"
                     : c.folder == Folder::projectExports ? run.project / "exports"
                                                          : run.dir / "new stems";
        if (c.folder != Folder::missing) {
            fs::create_directory(run.folder);
            testing::writeText(run.folder / "notes.txt", "mine");
            testing::writeText(run.folder / "02-Bass.wav", "an earlier export's stem");
        }
        found.push_back(exportFolderContents(run.folder));
        run.start(c.written, c.unnamedFiles);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(runs[i]->askForStems());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(runs[i]->awaitStop());
        if (!cases[i].unnamedFiles) {
            // The stems written, the one whose sync holds, and the next one when its render has begun.
            const size_t staged = stagedExportFiles(runs[i]->folder).size();
            EXPECT_GE(staged, static_cast<size_t>(cases[i].written + 1));
            EXPECT_LE(staged, static_cast<size_t>(cases[i].written + 2));
        }
        runs[i]->host->signal(cases[i].signal);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        const std::optional<std::string> line = run.client->readLine(HostQuit::defaultDrainSeconds +
                                                                     testing::kPatience);
        ASSERT_TRUE(line) << "no answer to the export";
        const V answer = V::decode(*line);
        const V* message = answer["error"] ? (*answer["error"])["message"] : nullptr;
        ASSERT_TRUE(message) << *line;
        EXPECT_EQ(message->stringValue(), AgentRequestPipeline::cancelledMessage);
        EXPECT_EQ(run.host->finish(), 0) << run.host->errorOutput();
        EXPECT_EQ(exportFolderContents(run.folder), found[i]);
    }
}

// A client that closes its connection while its export renders, as qarn-cli and qarn-mcp do once
// their time-out has passed, has not cancelled it: the export runs to its end and places its
// files; the log says that it goes on though its client has gone, where the files will be, and at
// the end how it ended. The host's quit still cancels it, nothing is placed, and the log says that
// it ended so. The disk holds the export's writes until the host has said that it heard the client
// go.
TEST(AgentAudioExportEndToEndTest, AnExportWhoseClientClosesItsConnectionWhileItRendersStillPlacesItsFiles) {
    struct Case {
        const char* name;
        bool stems;
        bool quit;  // the host quits once its client has gone
    };
    for (const Case& c :
         {Case{"stems: the export runs to its end", true, false},
          Case{"a mix: the export runs to its end", false, false}, Case{"stems: the host quits", true, true}}) {
        SCOPED_TRACE(c.name);
        StoppedExport run;
        run.folder = run.dir / "mine";
        fs::create_directory(run.folder);
        testing::writeText(run.folder / "notes.txt", "mine");
        const auto found = exportFolderContents(run.folder);
        const fs::path release = run.dir / "release";
        auto environment = stoppingDisk(run.folder, c.stems ? 1 : 0, run.held, true);
        environment["QARN_SHIM_RELEASE"] = release.string();
        run.host = std::make_unique<HostProcess>(
            run.dir.path(), std::vector<std::string>{"--project", run.project.string()}, false, environment);
        const auto access = testing::awaitAccess(*run.host);
        ASSERT_TRUE(access) << run.host->finish(SIGKILL) << run.host->errorOutput();
        const std::string method = c.stems ? "export_stems" : "export_mix";
        const fs::path mix = run.folder / "mix.wav";
        {
            AgentSocketTestClient client(access->socket);
            int id = 0;
            resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
            ASSERT_TRUE(client.sendLine(testing::requestLine(
                ++id, method,
                c.stems ? "{\"directory\":\"" + run.folder.string() + "\"}" : "{\"path\":\"" + mix.string() + "\"}")));
            ASSERT_TRUE(run.awaitStop());
            client.close();
        }
        const std::string destination = c.stems ? "its stems will be in " + run.folder.string()
                                                : "its file will be at " + mix.string();
        ASSERT_TRUE(run.host->awaitLogLine("[AgentExport] " + method + " goes on though its client has gone; " +
                                           destination + "."))
            << run.host->finish(SIGKILL) << run.host->errorOutput();
        if (c.quit) {
            EXPECT_EQ(run.host->finish(SIGTERM), 0) << run.host->errorOutput();
            EXPECT_EQ(exportFolderContents(run.folder), found);
            // The line that said where its stems would be is followed by one saying they never come.
            EXPECT_NE(
                run.host->errorOutput().find("[AgentAPI] " + method + " ended after its client had gone, failing: " +
                                             AgentRequestPipeline::cancelledMessage),
                std::string::npos)
                << run.host->errorOutput();
            continue;
        }
        testing::writeText(release, "");
        const std::optional<std::string> ended = run.host->awaitLogLine("[AgentAPI] " + method +
                                                                        " ended after its client had gone");
        ASSERT_TRUE(ended) << run.host->finish(SIGKILL) << run.host->errorOutput();
        EXPECT_NE(ended->find("succeeding: " + (c.stems ? "dir:" + run.folder.string() : "file:" + mix.string())),
                  std::string::npos)
            << *ended;
        const std::vector<std::string> placed = c.stems ? std::vector<std::string>{"01-Piano.wav", "02-Bass.wav",
                                                                                   "03-Strings.wav", "04-Flute.wav"}
                                                        : std::vector<std::string>{"mix.wav"};
        const auto contents = exportFolderContents(run.folder);
        ASSERT_TRUE(contents);
        EXPECT_EQ(contents->size(), placed.size() + 1) << ::testing::PrintToString(*contents);
        EXPECT_EQ(contents->count("notes.txt"), 1u);
        for (const std::string& name : placed) EXPECT_TRUE(AudioFileFace::readWholeFile(run.folder / name)) << name;
        EXPECT_EQ(run.host->finish(SIGTERM), 0) << run.host->errorOutput();
    }
}

// The project is saved on its schedule while an export renders: the export holds the write gate,
// so the document cannot change under it, and it changes nothing in it. A marker acknowledged just
// before a mix or stems export (which reaches its disk's stop long before the save is due, and
// renders then for as long as the disk holds it) is on disk while the export still renders, its
// client waiting or gone, and a host killed then keeps it.
TEST(AgentAudioExportEndToEndTest, TheProjectIsSavedOnItsScheduleWhileAnExportRenders) {
    struct Case {
        const char* name;
        bool stems;
        bool clientGoes;
    };
    const std::vector<Case> cases = {
        {"a mix, its client waiting", false, false},
        {"a mix, its client gone", false, true},
        {"stems, their client waiting", true, false},
        {"stems, their client gone", true, true},
    };
    std::vector<std::unique_ptr<StoppedExport>> runs;
    for (const Case& c : cases) {
        auto& run = *runs.emplace_back(std::make_unique<StoppedExport>());
        run.folder = run.dir / "mine";
        fs::create_directory(run.folder);
        run.host = std::make_unique<HostProcess>(run.dir.path(),
                                                 std::vector<std::string>{"--project", run.project.string()}, false,
                                                 stoppingDisk(run.folder, c.stems ? 1 : 0, run.held, true));
    }
    const auto savedMarker = [](const StoppedExport& run) {
        return testing::readText(ProjectDocument::arrangementFileURL(run.project)).find("\"Acknowledged\"") !=
               std::string::npos;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        const auto access = testing::awaitAccess(*run.host);
        ASSERT_TRUE(access) << run.host->finish(SIGKILL) << run.host->errorOutput();
        run.client = std::make_unique<AgentSocketTestClient>(access->socket);
        int id = 0;
        resultOf(*run.client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
        resultOf(*run.client, id, "add_marker", R"({"bar":3,"name":"Acknowledged"})");
        ASSERT_TRUE(run.client->sendLine(
            testing::requestLine(++id, cases[i].stems ? "export_stems" : "export_mix",
                                 cases[i].stems ? "{\"directory\":\"" + run.folder.string() + "\"}"
                                                : "{\"path\":\"" + (run.folder / "mix.wav").string() + "\"}")));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        ASSERT_TRUE(run.awaitStop());
        if (!cases[i].clientGoes) continue;
        run.client->close();
        ASSERT_TRUE(run.host->awaitLogLine(" goes on though its client has gone; "))
            << run.host->finish(SIGKILL) << run.host->errorOutput();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return savedMarker(run); }, testing::kPatience))
            << "the acknowledged marker waited for the export";
        EXPECT_EQ(run.host->finish(SIGKILL), -1);
        EXPECT_TRUE(savedMarker(run));
        EXPECT_EQ(ProjectDocument::load(run.project).arrangement.markers.size(), 1u);
    }
}

// A write sent while an export renders waits behind it at the write gate. A client that stopped
// waiting for it (qarn-cli's --timeout) before it began has it not run: qarn-cli says so, the log
// says so when the client goes and again once the export has let the gate go, and the write sent
// again adds its notes once.
TEST(AgentAudioExportEndToEndTest, AWriteWhoseClientStoppedWaitingBehindAnExportIsNotRun) {
    StoppedExport run;
    run.folder = run.dir / "mine";
    fs::create_directory(run.folder);
    const std::string piano = ProjectDocument::load(run.project).arrangement.tracks.at(0).id.string();
    const fs::path release = run.dir / "release";
    auto environment = stoppingDisk(run.folder, 0, run.held, true);
    environment["QARN_SHIM_RELEASE"] = release.string();
    run.host = std::make_unique<HostProcess>(
        run.dir.path(), std::vector<std::string>{"--project", run.project.string()}, false, environment);
    const auto access = testing::awaitAccess(*run.host);
    ASSERT_TRUE(access) << run.host->finish(SIGKILL) << run.host->errorOutput();
    AgentSocketTestClient client(access->socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
    const fs::path mix = run.folder / "mix.wav";
    ASSERT_TRUE(client.sendLine(testing::requestLine(++id, "export_mix", "{\"path\":\"" + mix.string() + "\"}")));
    ASSERT_TRUE(run.awaitStop());

    const std::string notes = R"({"track":")" + piano + R"(","notes":[{"tick":0,"note":72,"duration":480}]})";
    ProcessOptions options;
    options.arguments = {(HostProcess::program().parent_path() / "qarn-cli").string(),
                         "--timeout",
                         "1",
                         "--human",
                         "add_notes",
                         "--track",
                         piano,
                         "--json",
                         R"([{"tick":0,"note":72,"duration":480}])"};
    options.environment = std::vector<std::string>{"QARN_APP_SUPPORT_HOME=" + run.dir.path().string(),
                                                   "HOME=" + run.dir.path().string(),
                                                   "QARN_AGENT_TOKEN=" + access->token};
    options.endWithParent = true;
    const ProcessResult timedOut = ChildProcess::launch(std::move(options))->wait();
    EXPECT_EQ(timedOut.exitCode, 3) << timedOut.describeEnding();
    EXPECT_EQ(timedOut.errorOutput.text,
              "Timed out waiting for Qarn to answer. A request that had not begun by then (one waiting behind "
              "another write, such as an export) is not run; one that had begun may still be applied: look at the "
              "project (query_state) before sending it again.\n");
    ASSERT_TRUE(run.host->awaitLogLine(
        "[AgentAPI] add_notes will not run: its client went while it waited behind another write."))
        << run.host->finish(SIGKILL) << run.host->errorOutput();

    testing::writeText(release, "");
    ASSERT_TRUE(
        run.host->awaitLogLine("[AgentAPI] add_notes ended after its client had gone, failing: The client "
                               "had gone before the request began; it was not run."))
        << run.host->finish(SIGKILL) << run.host->errorOutput();
    const std::optional<std::string> exported = client.readLine(testing::kAnswerPatience);
    ASSERT_TRUE(exported) << "no answer to the export";
    EXPECT_TRUE(V::decode(*exported)["result"]) << *exported;
    EXPECT_TRUE(AudioFileFace::readWholeFile(mix));
    const std::string track = "{\"track\":\"" + piano + "\"}";
    EXPECT_EQ(resultOf(client, id, "list_notes", track)["total"]->intValue(), 2);
    resultOf(client, id, "add_notes", notes);
    EXPECT_EQ(resultOf(client, id, "list_notes", track)["total"]->intValue(), 3);
    EXPECT_EQ(run.host->finish(SIGTERM), 0) << run.host->errorOutput();
}

// A host killed (SIGKILL) while an export's files have temporary names, on a file system without
// unnamed files, leaves them; the next start, however soon, removes them where the folder is the
// project's (its own folder or its exports folder) or the application's, and leaves a folder of
// the user's as it is. On an ordinary disk the files have no name before they are placed, and
// nothing stays.
TEST(AgentAudioExportEndToEndTest, AKilledExportsFilesGoAtTheNextStartFromTheProjectsAndTheApplicationsFolders) {
    enum class Folder { project, projectExports, application, users };
    struct Case {
        const char* name;
        Folder folder;
        bool unnamedFiles;
        bool swept;
    };
    const std::vector<Case> cases = {
        {"the project's folder", Folder::project, false, true},
        {"the project's exports folder", Folder::projectExports, false, true},
        {"the application's folder", Folder::application, false, true},
        {"a folder of the user's", Folder::users, false, false},
        {"a folder of the user's on an ordinary disk", Folder::users, true, true},
    };
    std::vector<std::unique_ptr<StoppedExport>> runs;
    for (const Case& c : cases) {
        auto& run = *runs.emplace_back(std::make_unique<StoppedExport>());
        run.folder = c.folder == Folder::project          ? run.project
                     : c.folder == Folder::projectExports ? run.project / "exports"
                     : c.folder == Folder::application    ? run.dir.path()
                                                          : run.dir / "mine";
        fs::create_directories(run.folder);
        run.start(1, c.unnamedFiles);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(runs[i]->askForStems());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        ASSERT_TRUE(run.awaitStop());
        EXPECT_EQ(run.host->finish(SIGKILL), -1);
        // One stem written, the one whose sync holds, and the next one when its render has begun.
        const size_t staged = stagedExportFiles(run.folder).size();
        if (cases[i].unnamedFiles) {
            EXPECT_EQ(staged, 0u);
        } else {
            EXPECT_GE(staged, 2u);
            EXPECT_LE(staged, 3u);
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        const std::vector<std::string> left = stagedExportFiles(run.folder);
        HostProcess again(run.dir.path(), {"--project", run.project.string()});
        ASSERT_TRUE(testing::awaitAccess(again)) << again.finish(SIGKILL) << again.errorOutput();
        EXPECT_EQ(stagedExportFiles(run.folder), cases[i].swept ? std::vector<std::string>{} : left);
        EXPECT_EQ(again.finish(SIGTERM), 0) << again.errorOutput();
    }
}

// On a file system without hard links, placing an export's file moves the user's earlier file of
// that name aside first. A host killed in that moment leaves it only there, under a name that
// says where it belongs; the next start puts it back, in the project's exports folder and in a
// folder of the user's alike.
TEST(AgentAudioExportEndToEndTest, AUsersFileAKilledPlacementKeptAsideIsBackAtTheNextStart) {
    enum class Folder { projectExports, users };
    struct Case {
        const char* name;
        Folder folder;
    };
    const std::vector<Case> cases = {
        {"the project's exports folder", Folder::projectExports},
        {"a folder of the user's", Folder::users},
    };
    const std::string earlier = "an earlier export's stem";
    const auto keptFiles = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (keptExportOrigin(entry.path().filename().string())) names.push_back(entry.path().filename().string());
        return names;
    };
    std::vector<std::unique_ptr<StoppedExport>> runs;
    for (const Case& c : cases) {
        auto& run = *runs.emplace_back(std::make_unique<StoppedExport>());
        run.folder = c.folder == Folder::projectExports ? run.project / "exports" : run.dir / "mine";
        fs::create_directories(run.folder);
        testing::writeText(run.folder / "02-Bass.wav", earlier);
        auto environment = stoppingDisk(run.folder, 1 << 20, run.held, false);
        environment["QARN_SHIM_NO_LINK"] = "1";
        environment["QARN_SHIM_HOLD_PLACING"] = "1";
        run.host = std::make_unique<HostProcess>(
            run.dir.path(), std::vector<std::string>{"--project", run.project.string()}, false, environment);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(runs[i]->askForStems());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        ASSERT_TRUE(run.awaitStop());
        EXPECT_EQ(run.host->finish(SIGKILL), -1);
        EXPECT_FALSE(fs::exists(run.folder / "02-Bass.wav"));
        const std::vector<std::string> kept = keptFiles(run.folder);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(testing::readText(run.folder / kept.front()), earlier);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoppedExport& run = *runs[i];
        HostProcess again(run.dir.path(), {"--project", run.project.string()});
        ASSERT_TRUE(testing::awaitAccess(again)) << again.finish(SIGKILL) << again.errorOutput();
        EXPECT_EQ(testing::readText(run.folder / "02-Bass.wav"), earlier);
        EXPECT_TRUE(keptFiles(run.folder).empty());
        EXPECT_EQ(again.finish(SIGTERM), 0) << again.errorOutput();
    }
}

// Runs `run`'s host on a disk that stops its placement of stems into `run.folder` (which holds an
// earlier "02-Bass.wav") where `stop` says, then kills it there. False, with a test failure, when
// the export never got there.
bool killPlacementAt(StoppedExport& run, const char* stop, const std::string& earlier, bool withoutLinks) {
    fs::create_directories(run.folder);
    testing::writeText(run.folder / "02-Bass.wav", earlier);
    auto environment = stoppingDisk(run.folder, 1 << 20, run.held, false);
    if (withoutLinks) environment["QARN_SHIM_NO_LINK"] = "1";
    environment[stop] = "1";
    run.host = std::make_unique<HostProcess>(
        run.dir.path(), std::vector<std::string>{"--project", run.project.string()}, false, environment);
    if (!run.askForStems() || !run.awaitStop()) return false;
    EXPECT_EQ(run.host->finish(SIGKILL), -1);
    return true;
}

// A host killed after its placement's commit into the project's exports folder, before it removed
// the user's earlier file it kept, and the user deleting that stem since: the next start settles
// the record before the project's opening sweeps the folder, so the earlier file goes beside the
// deleted stem's name, said in one line, instead of coming back under it unsaid.
TEST(AgentAudioExportEndToEndTest, AStemDeletedAfterAKilledPlacementsCommitInTheProjectsFolderStaysDeleted) {
    StoppedExport run;
    run.folder = run.project / "exports";
    const std::string earlier = "an earlier export's stem";
    ASSERT_TRUE(killPlacementAt(run, "QARN_SHIM_HOLD_COMMITTED", earlier, false));
    ASSERT_TRUE(fs::exists(run.folder / "02-Bass.wav"));
    ASSERT_NE(testing::readText(run.folder / "02-Bass.wav"), earlier);
    fs::remove(run.folder / "02-Bass.wav");

    HostProcess again(run.dir.path(), {"--project", run.project.string()});
    std::vector<std::string> printed;
    ASSERT_TRUE(again.awaitLine("Agent socket: ", printed)) << again.finish(SIGKILL) << again.errorOutput();
    EXPECT_FALSE(fs::exists(run.folder / "02-Bass.wav")) << "the deleted stem's earlier file came back under its name";
    const fs::path beside = run.folder / "02-Bass (earlier).wav";
    ASSERT_TRUE(fs::exists(beside));
    EXPECT_EQ(testing::readText(beside), earlier);
    const auto said = std::count_if(printed.begin(), printed.end(), [&](const std::string& text) {
        return text.find((run.folder / "02-Bass.wav").string()) != std::string::npos &&
               text.find(beside.string()) != std::string::npos;
    });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(printed);
    EXPECT_EQ(again.finish(SIGTERM), 0) << again.errorOutput();
}

// A host killed before its placement's commit, and another program holding the folder's lock (as
// `flock -x FOLDER sleep 120` does) when it starts again: the start serves at once, says in a line
// that the placement into that folder waits, and leaves the folder as it is. The start after the
// lock is gone gives the user's earlier file back.
TEST(AgentAudioExportEndToEndTest, AStartServesWhileAnotherProgramHoldsTheLockOfAFolderARecordWaitsFor) {
    StoppedExport run;
    run.folder = run.dir / "mine";
    const std::string earlier = "an earlier export's stem";
    ASSERT_TRUE(killPlacementAt(run, "QARN_SHIM_HOLD_PLACING", earlier, true));
    ASSERT_FALSE(fs::exists(run.folder / "02-Bass.wav"));

    // Longer than the test waits for the host's line: a start that waited for it fails.
    testing::LockHolder holder(run.folder, LOCK_EX, 3 * testing::kAnswerPatience);
    ASSERT_TRUE(holder.held());
    {
        HostProcess again(run.dir.path(), {"--project", run.project.string()});
        std::vector<std::string> printed;
        EXPECT_TRUE(again.awaitLine("Agent socket: ", printed)) << "the start waited for the other program's lock";
        EXPECT_TRUE(holder.stillHolds());
        const auto said = std::count_if(printed.begin(), printed.end(), [&](const std::string& text) {
            return text.find(run.folder.string()) != std::string::npos && text.find("lock") != std::string::npos;
        });
        EXPECT_EQ(said, 1) << ::testing::PrintToString(printed);
        EXPECT_FALSE(fs::exists(run.folder / "02-Bass.wav"));
        EXPECT_EQ(again.finish(SIGTERM), 0) << again.errorOutput();
    }
    holder.release();
    HostProcess last(run.dir.path(), {"--project", run.project.string()});
    ASSERT_TRUE(testing::awaitAccess(last)) << last.finish(SIGKILL) << last.errorOutput();
    EXPECT_EQ(testing::readText(run.folder / "02-Bass.wav"), earlier);
    EXPECT_EQ(last.finish(SIGTERM), 0) << last.errorOutput();
}

// Two hosts, each with its own application-support folder, exporting stems into one folder at
// once: the second waits while the first places its stems. The first is killed half-way; the
// second then places all of its stems and answers with the bytes each has on disk. The first's
// next start leaves every one of them, keeps the user's earlier file beside the stem that took its
// name, and says so in one line.
TEST(AgentAudioExportEndToEndTest, TwoHostsExportingStemsIntoOneFolderAtOnceLoseNothing) {
    StoppedExport first;
    testing::TempDir shared;
    first.folder = shared.path();
    const std::string earlier = "an earlier export's stem";
    testing::writeText(shared / "02-Bass.wav", earlier);
    testing::writeText(shared / "notes.txt", "mine");
    auto environment = stoppingDisk(first.folder, 1 << 20, first.held, false);
    environment["QARN_SHIM_NO_LINK"] = "1";
    environment["QARN_SHIM_HOLD_PLACING"] = "1";
    first.host = std::make_unique<HostProcess>(
        first.dir.path(), std::vector<std::string>{"--project", first.project.string()}, false, environment);
    ASSERT_TRUE(first.askForStems());
    ASSERT_TRUE(first.awaitStop());

    testing::TempDir secondDir;
    const fs::path secondProject = fourTrackProject(secondDir.path());
    // The second says when it finds the folder taken, and waits for longer than the test does.
    const fs::path waiting = secondDir / "waiting";
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    HostProcess second(secondDir.path(), {"--project", secondProject.string()}, false,
                       {{"LD_PRELOAD", QARN_EXPORT_DISK_SHIM},
                        {"QARN_SHIM_LOCK_WAIT_MARK", waiting.string()},
                        {"QARN_TEST_PLACEMENT_LOCK_PATIENCE", std::to_string(10 * testing::kPatience)},
                        {"ASAN_OPTIONS", std::string(sanitizer && *sanitizer ? sanitizer : "") +
                                             (sanitizer && *sanitizer ? ":" : "") + "verify_asan_link_order=0"}});
    const auto access = testing::awaitAccess(second);
    ASSERT_TRUE(access) << second.finish(SIGKILL) << second.errorOutput();
    AgentSocketTestClient client(access->socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
    ASSERT_TRUE(client.sendLine(
        testing::requestLine(++id, "export_stems", "{\"directory\":\"" + shared.path().string() + "\"}")));
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return fs::exists(waiting); }, testing::kPatience))
        << "the second export never waited for the first";
    EXPECT_EQ(first.host->finish(SIGKILL), -1);

    const std::optional<std::string> line = client.readLine(testing::kPatience);
    ASSERT_TRUE(line) << "no answer to the second export";
    const V answer = V::decode(*line);
    const V* result = answer["result"];
    ASSERT_TRUE(result) << *line;
    const V* stems = (*result)["stems"];
    ASSERT_TRUE(stems && stems->arrayValue()) << *line;
    ASSERT_EQ(stems->arrayValue()->size(), 4u) << *line;
    std::map<std::string, std::string> placed;
    for (const V& stem : *stems->arrayValue()) {
        ASSERT_TRUE(stem["path"] && stem["bytes"]) << *line;
        const fs::path path = stem["path"]->stringValue().value_or("");
        ASSERT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), stem["bytes"]->intValue()) << path;
        EXPECT_TRUE(AudioFileFace::readWholeFile(path)) << path;
        placed[path.filename().string()] = testing::readText(path);
    }
    ASSERT_TRUE(placed.count("02-Bass.wav"));

    HostProcess again(first.dir.path(), {"--project", first.project.string()});
    std::vector<std::string> printed;
    ASSERT_TRUE(again.awaitLine("Agent socket: ", printed)) << again.finish(SIGKILL) << again.errorOutput();
    const std::map<std::string, std::string> contents = *exportFolderContents(shared.path());
    for (const auto& [name, text] : placed) {
        ASSERT_TRUE(contents.count(name)) << name;
        EXPECT_EQ(testing::readText(shared / name), text) << name << " was replaced";
    }
    EXPECT_EQ(contents.at("notes.txt"), "mine");
    ASSERT_TRUE(contents.count("02-Bass (earlier).wav"));
    EXPECT_EQ(contents.at("02-Bass (earlier).wav"), earlier);
    EXPECT_EQ(contents.size(), placed.size() + 2) << ::testing::PrintToString(contents);
    const auto said = std::count_if(printed.begin(), printed.end(), [&](const std::string& text) {
        return text.find((shared / "02-Bass.wav").string()) != std::string::npos &&
               text.find((shared / "02-Bass (earlier).wav").string()) != std::string::npos;
    });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(printed);
    EXPECT_EQ(again.finish(SIGTERM), 0) << again.errorOutput();
    EXPECT_EQ(second.finish(SIGTERM), 0) << second.errorOutput();
}

}  // namespace
}  // namespace qarn
