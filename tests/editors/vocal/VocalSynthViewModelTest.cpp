/*
 * Runs the vocal synthesis view model against a fake singing engine, with an arranger, the main
 * loop and a temporary project folder. A render first passes checks that fail at once and change
 * nothing, then writes bulk lyrics into the notes, starts the engine and returns while it works.
 * The outcome arrives through the main loop, and a good one attaches the WAV to the track. So the
 * tests pump the loop first and then read the track again from the arranger, because their own
 * copy does not follow.
 */
#include "editors/vocal/VocalSynthViewModel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "arranger/Arranger.h"
#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "platform/MainLoop.h"
#include "storage/AssetRepository.h"
#include "support/FakeSingingEngine.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::kPatience;

// Pitch is 60 and velocity 100 throughout; the default length of 480 ticks is one beat.
MIDINote noteAt(uint32_t tick, uint32_t duration = 480, std::optional<std::string> lyrics = std::nullopt) {
    return MIDINote(60, 100, tick, duration, std::move(lyrics));
}

class VocalSynthViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        AppPaths::resetForTesting();
    }
    void TearDown() override {
        MainLoop::resetForTesting();
        AppPaths::resetForTesting();
    }

    // A vocal track named "Lead" with these blocks, added to the arranger; its stored value.
    Track addVocal(std::vector<Block> blocks) {
        Arrangement doc = arranger->arrangement();
        Track track = Track::vocalSynth("Lead");
        track.blocks = std::move(blocks);
        doc.tracks.push_back(track);
        arranger->setArrangement(doc);
        return track;
    }
    // The track must be in the arrangement, since its index is dereferenced. The lookup goes by
    // id, so changes made after addVocal show.
    const Track& stored(const Track& track) const {
        return arranger->arrangement().tracks[*arranger->trackIndex(track.id.string())];
    }
    // False means the time ran out. A render refused by its checks leaves isRendering false, so
    // this returns true at once for it.
    bool awaitEnd(const VocalSynthViewModel& model) const {
        return MainLoop::shared().runUntil([&] { return !model.isRendering.get(); }, 3 * kPatience);
    }

    testing::SoundLibraryHome home;
    testing::TempDir dir;
    // The engine's path lies inside dir, so dir has to be declared first; it is then also
    // destroyed after the engine.
    testing::FakeSingingEngine engine{dir / "larkvox"};
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
};

TEST_F(VocalSynthViewModelTest, ChecksInTheirOrder) {
    const Block empty(0, 1920);
    const VocalSynthSettings off;
    const VocalSynthSettings on = engine.settings();
    // The checks run in this order: a block on the arrangement's own track, configured settings,
    // at least one note, a usable lyric. Cases that fail several show which error wins: the first
    // has neither block nor settings and gets the MIDI error.
    const struct {
        const char* name;
        std::vector<Block> blocks;
        std::string bulk;
        bool configured;
        bool inArrangement;
        const char* key;
    } cases[]{
        {"no block: the MIDI check comes before the settings", {}, "", false, true, "error.vocalNoMIDI"},
        {"not a track of the arrangement",
         {Block(0, 1920, {noteAt(0, 480, "啊")})},
         "",
         true,
         false,
         "error.vocalNoMIDI"},
        {"blocks without notes, settings off", {empty}, "", false, true, "vocal.notConfigured"},
        {"blocks without notes", {empty}, "", true, true, "error.vocalNoNotes"},
        {"blank bulk lyrics, notes without lyrics",
         {Block(0, 1920, {noteAt(0), noteAt(480)})},
         " \n\t",
         true,
         true,
         "error.vocalNoLyrics"},
        {"only the placeholder lyric", {Block(0, 1920, {noteAt(0, 480, "a")})}, "", true, true, "error.vocalNoLyrics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track track = Track::vocalSynth("Lead");
        track.blocks = c.blocks;
        if (c.inArrangement) track = addVocal(c.blocks);
        // Taken after addVocal, which adds to the tracks left by earlier cases, so the comparison
        // sees just what render does.
        const Arrangement before = arranger->arrangement();
        const size_t depth = arranger->undoStack().depth();
        const auto model = VocalSynthViewModel::create();
        model->successMessage.set("earlier");
        model->render(track, c.bulk, c.configured ? on : off, arranger, dir / "Song");
        EXPECT_EQ(model->errorMessage.get(), L10n::shared().t(c.key));
        EXPECT_NE(model->errorMessage.get(), std::optional<std::string>(c.key));  // the pack has a text
        EXPECT_FALSE(model->isRendering.get());
        EXPECT_EQ(model->successMessage.get(), "earlier");
        EXPECT_EQ(arranger->arrangement(), before);
        EXPECT_EQ(arranger->undoStack().depth(), depth);
    }
}

TEST_F(VocalSynthViewModelTest, BulkLyricsAreWrittenBeforeTheEngineStartsAndTheResultIsAttached) {
    testing::LogCapture log;
    const fs::path project = dir / "Song";
    fs::create_directories(project);
    // Three notes; the first block lies later in time than the second.
    const Track track = addVocal(
        {Block(1920, 1920, {noteAt(0, 960, std::nullopt)}), Block(0, 1920, {noteAt(480, 720), noteAt(0, 480, "x")})});
    const auto model = VocalSynthViewModel::create();
    // Subscribing does not deliver the current value, so the list holds the changes alone: true,
    // then false.
    std::vector<bool> renderingStates;
    const auto watch = model->isRendering.subscribe([&](bool value) { renderingStates.push_back(value); });
    // In time order the notes start at 0, 480 and 1920, so the two characters go to the notes of
    // the second block, replacing the x. The note at 1920 is the one long note: 960 / 480 = 2
    // beats, while 720 is exactly 1.5 and does not count.
    model->render(track, "你好", engine.settings(), arranger, project);
    EXPECT_EQ(model->errorMessage.get(), std::nullopt);
    EXPECT_TRUE(model->isRendering.get());
    EXPECT_EQ(model->progress.get(), 0.0);
    // Written in time order before the engine started: the third note keeps none.
    EXPECT_EQ(VocalSynthViewModel::prefillLyrics(stored(track), arranger->arrangement()), "你好");
    EXPECT_TRUE(log.contains("[VocalSynth] 渲染诊断: 音符数=3 歌词字数=3 长音(>1.5拍)=1 [60@4.0拍+2.0拍]"));

    ASSERT_TRUE(awaitEnd(*model));
    EXPECT_EQ(model->errorMessage.get(), std::nullopt) << *model->errorMessage.get();
    EXPECT_EQ(model->successMessage.get(), "已渲染到「Lead」，播放该轨即为人声");
    EXPECT_EQ(model->progress.get(), 1.0);
    EXPECT_EQ(renderingStates, (std::vector<bool>{true, false}));
    const auto& render = stored(track).vocalRender;
    ASSERT_TRUE(render);
    EXPECT_EQ(render->kind, ClipAssetRef::Kind::project);
    const auto entries = AssetRepository::loadEntries(project);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].assetID, render->value);
    EXPECT_EQ(entries[0].kind, AssetRepository::Kind::vocalRender);
}

TEST_F(VocalSynthViewModelTest, TheSuccessNamesTheSoundWithoutACustomName) {
    Track track = addVocal({Block(0, 1920, {noteAt(0, 480, "啦")})});
    // Clears the name on the local copy alone, so the message follows the track passed to render,
    // not the stored one. Without a project folder the result is attached as an external
    // reference.
    track.customName = std::nullopt;
    const auto model = VocalSynthViewModel::create();
    model->render(track, "", engine.settings(), arranger, std::nullopt);
    ASSERT_TRUE(awaitEnd(*model));
    EXPECT_EQ(model->successMessage.get(),
              "已渲染到「" + TrackSoundResolver::name(track, SoundLibraryStore::shared()) + "」，播放该轨即为人声");
    ASSERT_TRUE(stored(track).vocalRender);
    EXPECT_EQ(stored(track).vocalRender->kind, ClipAssetRef::Kind::external);
}

TEST_F(VocalSynthViewModelTest, FailuresKeepThePreviousRender) {
    const fs::path project = dir / "Song";
    fs::create_directories(project / "assets");
    Track track = addVocal({Block(0, 1920, {noteAt(0, 480, "啦")})});
    arranger->setVocalRender(track.id.string(), ClipAssetRef::project("0A1B2C3D-4E5"));
    // A copy, not a reference, so it still holds the earlier render if the arrangement changes.
    const auto previous = stored(track).vocalRender;

    // The engine fails.
    engine.setMode("fail");
    const auto model = VocalSynthViewModel::create();
    model->render(track, "", engine.settings(), arranger, project);
    ASSERT_TRUE(awaitEnd(*model));
    ASSERT_TRUE(model->errorMessage.get());
    EXPECT_EQ(model->errorMessage.get()->rfind("larkvox 合成失败：退出码 2: ", 0), 0u) << *model->errorMessage.get();
    EXPECT_EQ(stored(track).vocalRender, previous);

    // The WAV cannot be stored: the project's asset list is unreadable.
    engine.setMode("");
    // The temporary stream is closed at the end of this statement, so the broken list is on disk
    // before the render starts.
    std::ofstream(project / "assets" / "manifest.json") << "not json";
    model->render(track, "", engine.settings(), arranger, project);
    ASSERT_TRUE(awaitEnd(*model));
    ASSERT_TRUE(model->errorMessage.get());
    const std::string message = model->errorMessage.get().value_or("");
    EXPECT_EQ(message.find("error.vocalSaveFailed"), std::string::npos);
    EXPECT_NE(message.find("output_"), std::string::npos) << message;
    EXPECT_NE(message.find(".wav"), std::string::npos) << message;
    EXPECT_EQ(stored(track).vocalRender, previous);
}

TEST_F(VocalSynthViewModelTest, AReleasedViewModelLeavesTheProjectAlone) {
    const Track track = addVocal({Block(0, 1920, {noteAt(0, 480, "啦")})});
    auto model = VocalSynthViewModel::create();
    const std::weak_ptr<VocalSynthViewModel> weak = model;
    model->render(track, "", engine.settings(), arranger, dir / "Song");
    // Dropping the last owner in mid-render must destroy the model at once, so the running render
    // may hold no strong reference to it.
    model.reset();
    EXPECT_TRUE(weak.expired());
    // The engine runs on; its completion finds nobody. Wait for its output, then for the loop.
    const fs::path folder = dir / "Song" / "assets" / "vocalsynth";
    ASSERT_TRUE(MainLoop::shared().runUntil(
        [&] {
            // The folder may not exist yet. With an error code the iterator then equals end
            // instead of throwing, and the next poll tries again.
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder, error))
                if (entry.path().extension() == ".wav") return true;
            return false;
        },
        3 * kPatience));
    MainLoop::shared().runFor(0.5);
    EXPECT_EQ(stored(track).vocalRender, std::nullopt);
}

TEST_F(VocalSynthViewModelTest, Helpers) {
    Block later(480, 3840, {noteAt(1920, 960, "c"), noteAt(0, 720, "b")});
    Block first(0, 480, {noteAt(0, 100), noteAt(480, 100, "a")});
    Track track = Track::vocalSynth("V");
    track.blocks = {later, first};
    // doc does not contain the track, so these helpers work from the one passed in, unlike render,
    // which refuses such a track.
    const Arrangement doc;
    EXPECT_EQ(VocalSynthViewModel::noteCountFor(track, doc), 4);
    // In time order the starts are 0, 480, 480 and 480 + 1920 = 2400. The note at 0 has no lyric
    // and adds nothing, which leaves b, a, c.
    EXPECT_EQ(VocalSynthViewModel::prefillLyrics(track, doc), "bac");
    const auto sorted = VocalSynthViewModel::sortedNotes(track);
    ASSERT_EQ(sorted.size(), 4u);
    // Block 1's first note at 0, then the tie at 480 in block order: block 0's note before block 1's.
    EXPECT_EQ(sorted[0].startTick, 0u);
    EXPECT_EQ(sorted[1].lyrics, "b");
    EXPECT_EQ(sorted[2].lyrics, "a");
    EXPECT_EQ(sorted[3].startTick, 2400u);
    // A note 960 ticks long at 1920 in a block at 480 is listed as 5.0 beats + 2.0 beats; 720 is not long.
    EXPECT_EQ(VocalSynthViewModel::diagnosticLine(sorted, 7),
              "[VocalSynth] 渲染诊断: 音符数=4 歌词字数=7 长音(>1.5拍)=1 [60@5.0拍+2.0拍]");
    // Long means strictly above 1.5 beats, or 720 ticks: 721 / 480 = 1.502 counts. Notes are
    // listed in the order given, not by time, so the one at 240 with 840 / 480 = 1.75 beats comes
    // first.
    EXPECT_EQ(
        VocalSynthViewModel::diagnosticLine({noteAt(240, 840), noteAt(0, 721)}, 0),
        "[VocalSynth] 渲染诊断: 音符数=2 歌词字数=0 长音(>1.5拍)=2 [60@0.5拍+1.75拍, 60@0.0拍+1.5020833333333334拍]");
}

}  // namespace
}  // namespace qarn
