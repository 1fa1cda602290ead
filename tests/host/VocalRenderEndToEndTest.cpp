/*
 * Runs one vocal render through a host process, from the request to the saved project. A project
 * with a single two-note vocal track is saved to a temporary folder, the host opens it, and a
 * socket client authenticates and asks for the render with new lyrics. The reply says only that
 * rendering is under way, so the test polls the project folder until the render shows up as an
 * asset. It then stops the host and checks what was saved: the track's asset reference, the
 * lyrics, the audio file and the engine's working files.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "HostProcess.h"
#include "arranger/Arranger.h"
#include "library/SoundLibraryStore.h"
#include "model/settings/AppSettings.h"
#include "platform/EventLoop.h"
#include "platform/Json.h"
#include "storage/AssetRepository.h"
#include "storage/ProjectDocument.h"
#include "support/FakeSingingEngine.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;
using testing::HostProcess;
using testing::Reading;

TEST(VocalRenderEndToEndTest, RenderVocalSingsATrackIntoAProjectAsset) {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    const testing::FakeSingingEngine engine(dir / "larkvox");
    AppSettings settings;
    settings.vocalSynth = engine.settings(30);
    // The settings name the fake engine, so they have to be on disk before the host is started on
    // this folder.
    writeFileAtomically(dir / "settings.json", json::write(settings.toJson(), json::Style::pretty));

    Arrangement song;
    Track vocal = Track::vocalSynth("Lead");
    // Two notes for the two characters of the lyrics sent below; the saved project must have one
    // character on each, in order.
    vocal.blocks = {Block(1920, 1920, {MIDINote(60, 100, 0, 480), MIDINote(62, 100, 480, 480)})};
    song.tracks.push_back(vocal);
    const fs::path project = dir / "Song";
    fs::create_directory(project);
    ProjectDocument::save(song, project, SoundLibraryStore::shared());

    HostProcess host(dir.path(), {"--project", project.string()});
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card);
    ASSERT_EQ(host.awaitLine("Project:      "), project.string());
    {
        // The client lives only inside this block. It is destroyed before the wait starts, so the
        // render has to finish without a client object in the test.
        AgentSocketTestClient client(*socket);
        int id = 0;
        testing::answer(client, ++id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
        const Reading response = testing::answer(
            client, ++id, "render_vocal", "{\"track\":\"" + vocal.id.string() + "\",\"lyrics\":\"你好\",\"steps\":8}");
        ASSERT_TRUE(response.has("result")) << response.encodedString();
        EXPECT_EQ((*response["result"])["rendering"]->boolValue(), true);
        EXPECT_EQ((*response["result"])["steps"]->intValue(), 8);
        EXPECT_EQ((*response["result"])["lyrics_provided"]->boolValue(), true);
    }
    // The finished render becomes a project asset; the host saves it with the project.
    EventLoop waiting;
    // The result is kept rather than asserted at once: the host is stopped first, so it is ended
    // on failure too and its error output can be shown.
    const bool stored = waiting.runUntil(
        [&] {
            // The entries are read again from disk on each poll, because the host is another
            // process and shares no memory with the test.
            for (const auto& entry : AssetRepository::loadEntries(project))
                if (entry.kind == AssetRepository::Kind::vocalRender) return true;
            return false;
        },
        6 * testing::kPatience);
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    ASSERT_TRUE(stored) << host.errorOutput();

    const auto entries = AssetRepository::loadEntries(project);
    ASSERT_EQ(entries.size(), 1u);
    const Arrangement saved = ProjectDocument::load(project).arrangement;
    ASSERT_EQ(saved.tracks.size(), 1u);
    EXPECT_EQ(saved.tracks[0].vocalRender, ClipAssetRef::project(entries[0].assetID));
    EXPECT_EQ(saved.tracks[0].blocks[0].notes[0].lyrics, "你");
    EXPECT_EQ(saved.tracks[0].blocks[0].notes[1].lyrics, "好");
    const auto wav = AssetRepository::storedFile(entries[0], project);
    ASSERT_TRUE(wav);
    EXPECT_GT(fs::file_size(*wav), 44u);
    // The engine's input stays for diagnosis; its output was taken over.
    bool midiKept = false;
    for (const auto& file : fs::directory_iterator(project / "assets" / "vocalsynth")) {
        const std::string name = file.path().filename().string();
        // One matching input file is enough, while the check on output files applies to each file
        // in the folder.
        midiKept = midiKept || (name.rfind("input_", 0) == 0 && file.path().extension() == ".mid");
        EXPECT_FALSE(name.rfind("output_", 0) == 0 && file.path().extension() == ".wav") << name;
    }
    EXPECT_TRUE(midiKept);
    EXPECT_NE(host.errorOutput().find("[VocalSynth] 渲染完成 wav="), std::string::npos) << host.errorOutput();
}

}  // namespace
}  // namespace qarn
