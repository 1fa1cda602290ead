#pragma once
// A small song for the mix analysis tests: a bass and a pad on generator sounds, two sections of
// two bars at 120 BPM, in a sound library home of its own. The arranger builds the requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "analysis/MixAnalysisEngine.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "arranger/Arranger.h"
#include "audio/mix/MixdownRequest.h"
#include "platform/MainLoop.h"
#include "support/SoundLibraryHome.h"

namespace qarn::testing {

class MixAnalysisProject {
public:
    MixAnalysisProject() {
        addSound("user-bass", "<region> sample=*sine ampeg_release=0.05\n");
        addSound("user-pad", "<region> sample=*saw ampeg_attack=0.05 ampeg_release=0.2\n");
        Arrangement song("analysis test");
        Track bass("user-bass",
                   {Block(0, 7680,
                          {MIDINote(36, 110, 0, 1900), MIDINote(43, 110, 1920, 1900), MIDINote(38, 110, 3840, 3800)})});
        bass.customName = "Bass";
        Track pad("user-pad", {Block(0, 7680,
                                     {MIDINote(60, 80, 0, 3800), MIDINote(64, 80, 0, 3800),
                                      MIDINote(67, 90, 3840, 3800), MIDINote(72, 90, 3840, 3800)})});
        pad.customName = "Pad";
        bassID = bass.id.string();
        padID = pad.id.string();
        song.tracks.push_back(bass);
        song.tracks.push_back(pad);
        song.sections = {SectionMarker(UUID::random(), 0, 3840, "Verse", {}, 0),
                         SectionMarker(UUID::random(), 3840, 3840, "Chorus", {}, 1)};
        arranger.setArrangement(song);
    }

    // The whole project as the chat session asks for it; solos count, so that a solo changes
    // what is heard.
    MixdownRequest request() const {
        MixdownRequest r = arranger.makeMixdownRequest();
        r.respectSolo = true;
        return r;
    }

    SoundLibraryHome home;
    Arranger arranger;
    std::string bassID;
    std::string padID;

private:
    void addSound(const std::string& id, const std::string& text) {
        const std::filesystem::path folder = home.soundsFolder() / id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (id + ".sfz")) << text;
        home.library().upsert(SoundLibraryHome::userSound(id, id));
    }
};

// A fresh main loop and empty report and matrix caches around every test.
class MixAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    MixAnalysisProject project;

private:
    static void reset() {
        MixAnalysisEngine::resetReportCache();
        TimeFrequencyMatrixCache::shared().clearMemory();
        MainLoop::resetForTesting();
    }
};

}  // namespace qarn::testing
