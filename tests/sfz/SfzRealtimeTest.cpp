// The render path's contract: whatever the instrument and the event stream, rendering and the
// event calls allocate nothing (the probe watches operator new on the render thread) and the
// output stays finite. Run under scripts/sanitize thread and address as well.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "SfzTestSupport.h"
#include "sfz/Synth.h"
#include "support/AllocationProbe.h"
#include "support/TempDir.h"

namespace qarn::sfz {
namespace {

TEST(SfzRealtime, EventStormsRenderWithoutAllocating) {
    qarn::testing::TempDir dir;
    ASSERT_TRUE(testing::writeSound(dir / "mono.wav", testing::sineFrames(330, 44100, 0.3), 1, 44100,
                                    SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    std::vector<float> stereo;
    for (float x : testing::sineFrames(220, 96000, 0.2)) {
        stereo.push_back(x);
        stereo.push_back(-x);
    }
    ASSERT_TRUE(testing::writeSound(dir / "stereo.wav", stereo, 2, 96000));
    const std::string text =
        "<global> ampeg_attack=0.001 ampeg_release=0.05\n"
        "<group> lokey=0 hikey=63\n<region> sample=mono.wav lovel=1 hivel=80 pan=-30 tune=-1200\n"
        "<region> sample=stereo.wav lovel=81 hivel=127 transpose=24 ampeg_decay=0.01 ampeg_sustain=20\n"
        "<group> lokey=64 hikey=127 oscillator=on\n<region> sample=*saw\n<region> sample=*noise volume=-20\n"
        "<region> sample=*square key=100\n<region> sample=*silence key=101 ampeg_delay=0.01\n"
        "<region> sample=*triangle key=127 tune=9600 bend_up=9600\n";

    for (int voices : {1, 4, 64}) {
        SCOPED_TRACE(voices);
        Synth synth;
        synth.setSampleRate(48000);
        synth.setSamplesPerBlock(512);
        synth.setNumVoices(voices);
        ASSERT_TRUE(synth.loadString((dir / "storm.sfz").string(), text));
        std::size_t allocations = 99;
        bool finite = true;
        int most = 0;
        std::thread audio([&] {
            std::mt19937 random(voices);
            std::vector<float> left(512), right(512);
            qarn::testing::AllocationProbe probe;
            for (int block = 0; block < 600; ++block) {
                const int frames = 1 + int(random() % 512);
                // Bursts beyond the event capacity now and then.
                const int events = block % 97 == 0 ? 1500 : int(random() % 24);
                for (int e = 0; e < events; ++e) {
                    const int delay = int(random() % 700) - 50;
                    switch (random() % 6) {
                        case 0:
                        case 1: synth.noteOn(delay, int(random() % 140) - 6, int(random() % 300) - 20); break;
                        case 2: synth.noteOff(delay, int(random() % 140) - 6, 0); break;
                        case 3: synth.pitchWheel(delay, int(random() % 20000) - 10000); break;
                        case 4: synth.cc(delay, int(random() % 140) - 6, int(random() % 300) - 20); break;
                        default: synth.cc(delay, 123, 0); break;
                    }
                }
                synth.render(left.data(), right.data(), frames);
                for (int i = 0; i < frames; ++i) finite = finite && std::isfinite(left[i]) && std::isfinite(right[i]);
                most = std::max(most, synth.activeVoices());
            }
            allocations = probe.count();
        });
        audio.join();
        EXPECT_EQ(allocations, 0u);
        EXPECT_TRUE(finite);
        EXPECT_LE(most, voices);
        EXPECT_GT(most, 0);
        EXPECT_GT(synth.droppedEvents(), 0u);
    }
}

}  // namespace
}  // namespace qarn::sfz
