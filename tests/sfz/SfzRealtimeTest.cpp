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

// Each run plays a seeded random stream, so a failure repeats with the same events. The render
// thread fills plain locals that the test thread reads only after the join, which makes them safe
// to share without atomics.
TEST(SfzRealtime, EventStormsRenderWithoutAllocating) {
    qarn::testing::TempDir dir;
    ASSERT_TRUE(testing::writeSound(dir / "mono.wav", testing::sineFrames(330, 44100, 0.3), 1, 44100,
                                    SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    std::vector<float> stereo;
    // Frames are interleaved left then right. The right channel is the left one negated, so the
    // two differ wherever the sine is not zero.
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

    // With one voice almost any overlap of notes has to steal, while 64 voices leave room for many
    // at once.
    for (int voices : {1, 4, 64}) {
        SCOPED_TRACE(voices);
        Synth synth;
        synth.setSampleRate(48000);
        synth.setSamplesPerBlock(512);
        synth.setNumVoices(voices);
        // No storm.sfz is written. The path only gives the folder in which mono.wav and stereo.wav
        // are found.
        ASSERT_TRUE(synth.loadString((dir / "storm.sfz").string(), text));
        // Starts at a value that fails the check, so a thread that ended before storing its count
        // could not pass as having allocated nothing.
        std::size_t allocations = 99;
        bool finite = true;
        int most = 0;
        std::thread audio([&] {
            std::mt19937 random(voices);
            // The buffers are allocated before the probe exists, so their own memory is not
            // counted. Their 512 frames match the longest block drawn below.
            std::vector<float> left(512), right(512);
            qarn::testing::AllocationProbe probe;
            for (int block = 0; block < 600; ++block) {
                const int frames = 1 + int(random() % 512);
                // Bursts beyond the event capacity now and then.
                const int events = block % 97 == 0 ? 1500 : int(random() % 24);
                // Blocks 0, 97, 194 and so on up to 582 take the burst, seven in all. The other
                // blocks queue 0 to 23 events.
                for (int e = 0; e < events; ++e) {
                    // Delays run from -50 to 649 while a block has at most 512 frames, so some
                    // events lie before the block and some beyond its end.
                    const int delay = int(random() % 700) - 50;
                    switch (random() % 6) {
                        case 0:
                        // Keys from -6 to 133 and velocities from -20 to 279 go past both ends of
                        // the MIDI range of 0 to 127.
                        case 1: synth.noteOn(delay, int(random() % 140) - 6, int(random() % 300) - 20); break;
                        case 2: synth.noteOff(delay, int(random() % 140) - 6, 0); break;
                        // Wheel values from -10000 to 9999 overshoot the 14-bit range of -8192 to
                        // 8191 on both sides.
                        case 3: synth.pitchWheel(delay, int(random() % 20000) - 10000); break;
                        case 4: synth.cc(delay, int(random() % 140) - 6, int(random() % 300) - 20); break;
                        default: synth.cc(delay, 123, 0); break;
                    }
                }
                synth.render(left.data(), right.data(), frames);
                // Only the first frames values belong to this block; what follows in the buffers
                // is left from longer ones. Once false, the flag stays false to the end of the
                // run.
                for (int i = 0; i < frames; ++i) finite = finite && std::isfinite(left[i]) && std::isfinite(right[i]);
                most = std::max(most, synth.activeVoices());
            }
            // Read after the last block and before the thread's own buffers are released.
            allocations = probe.count();
        });
        audio.join();
        EXPECT_EQ(allocations, 0u);
        EXPECT_TRUE(finite);
        EXPECT_LE(most, voices);
        // Without a voice that sounded, the checks on allocations and finite output would prove
        // nothing.
        EXPECT_GT(most, 0);
        // Shows that the bursts did overflow the queue, so the path that drops events is covered
        // by the allocation check too.
        EXPECT_GT(synth.droppedEvents(), 0u);
    }
}

// Same scheme as the storm above, with three instruments that need controllers, switches and
// releases to reach their branches. Each runs with 2 voices, where stealing is constant, and with
// 48.
TEST(SfzRealtime, ControllerStormsOverEveryPlaybackFeatureRenderWithoutAllocating) {
    qarn::testing::TempDir dir;
    std::vector<float> ramp(9600), stereo;
    // The ramp climbs from -0.5 at frame 0 through 0 at frame 4800 to just under 0.5.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / float(ramp.size()) - 0.5f;
    for (float x : ramp) {
        stereo.push_back(x);
        stereo.push_back(-x);
    }
    // The loop from 100 to 9000 lies inside the region's offset=50 and end=9500, so playback can
    // enter the loop and leave it again.
    ASSERT_TRUE(testing::writeSound(dir / "looped.wav", ramp, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                    std::pair{100, 9000}));
    ASSERT_TRUE(testing::writeSound(dir / "stereo.wav", stereo, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // Several instruments: loops and reverse, triggers, round robins, switches, chokes, polyphony,
    // crossfades and controller-driven gains.
    const std::string instruments[] = {
        "<global> ampeg_release=0.02 bend_smooth=5\n"
        "<group> loop_mode=loop_sustain\n<region> sample=looped.wav lokey=0 hikey=40 offset=50 end=9500\n"
        "<region> sample=stereo.wav lokey=41 hikey=80 direction=reverse width=30 position=-20 tune=-700\n"
        "<region> sample=looped.wav lokey=81 hikey=127 loop_mode=one_shot transpose=36\n"
        "<region> sample=looped.wav trigger=release rt_decay=20 lokey=0 hikey=127\n"
        "<region> sample=stereo.wav trigger=release_key key=60\n",
        "<group> seq_length=3 lokey=0 hikey=127\n<region> sample=looped.wav seq_position=1 lorand=0 hirand=0.3\n"
        "<region> sample=stereo.wav seq_position=2 lorand=0.3\n<region> sample=*saw seq_position=3\n"
        "<region> sample=stereo.wav trigger=first polyphony=3 group=4 off_by=5\n"
        "<region> sample=looped.wav trigger=legato note_polyphony=1 group=5 off_by=4 off_mode=normal\n",
        "<global> sw_lokey=10 sw_hikey=12 sw_default=10\n"
        "<region> sample=looped.wav sw_last=10 xfin_locc1=0 xfin_hicc1=127 amplitude_oncc11=-50 pan_oncc10=-200\n"
        "<region> sample=stereo.wav sw_last=11 xfout_locc1=0 xfout_hicc1=127 volume_oncc7=-40 locc64=64\n"
        "<region> sample=*noise sw_last=12 hicc64=63 amp_velcurve_1=1 amp_velcurve_100=0.1 xfin_lovel=20\n"
        "<region> sample=looped.wav sw_down=20 sw_up=21 bend_up=9600 bend_down=-9600 bend_smooth=0\n",
    };

    int round = 0;
    for (const std::string& text : instruments) {
        for (int voices : {2, 48}) {
            SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(voices));
            Synth synth;
            synth.setSampleRate(48000);
            synth.setNumVoices(voices);
            synth.setRandomSeed(std::uint64_t(round));
            // Off for 2 voices and on for 48, so every instrument is rendered with both settings.
            synth.setCubicInterpolation(voices > 2);
            ASSERT_TRUE(synth.loadString((dir / "storm.sfz").string(), text)) << synth.loadReport().describe();
            std::size_t allocations = 99;
            bool finite = true;
            int most = 0;
            std::thread audio([&] {
                // The six runs get the seeds 2, 48, 102, 148, 202 and 248, so no two share an
                // event stream.
                std::mt19937 random(unsigned(round * 100 + voices));
                std::vector<float> left(512), right(512);
                qarn::testing::AllocationProbe probe;
                for (int block = 0; block < 500; ++block) {
                    const int frames = 1 + int(random() % 512);
                    // Nine of the 500 blocks, 0 to 488 in steps of 61, queue 1200 events at once.
                    const int events = block % 61 == 0 ? 1200 : int(random() % 40);
                    for (int e = 0; e < events; ++e) {
                        const int delay = int(random() % 600) - 20;
                        // Numbers beyond the MIDI range now and then, as live input may send.
                        const int key = int(random() % 150) - 10;
                        // One draw from -10 to 149 serves as velocity, release velocity or
                        // controller value, depending on the case.
                        const int value = int(random() % 160) - 10;
                        // Controller 64 is listed three times, so the pedal comes up in 3 of 11
                        // draws and notes are often held. 200 and -1 are no valid controller
                        // numbers. The modulus below must stay equal to the length of this list.
                        static constexpr int controllers[] = {1, 7, 10, 11, 64, 64, 64, 121, 123, 200, -1};
                        switch (random() % 8) {
                            case 0:
                            case 1: synth.noteOn(delay, key, value); break;
                            case 2:
                            case 3: synth.noteOff(delay, key, value); break;
                            case 4: synth.pitchWheel(delay, int(random() % 20000) - 10000); break;
                            // Keys 10 to 21 cover the switch range 10 to 12 as well as sw_down=20
                            // and sw_up=21, which the wide key draw above would hit only rarely.
                            case 5: synth.noteOn(delay, 10 + int(random() % 12), 100); break;
                            default: synth.cc(delay, controllers[random() % 11], value); break;
                        }
                    }
                    synth.render(left.data(), right.data(), frames);
                    for (int i = 0; i < frames; ++i) {
                        // A gain that runs away can stay finite for a long time, so the level is
                        // bounded as well.
                        finite = finite && std::isfinite(left[i]) && std::isfinite(right[i]) &&
                                 std::abs(left[i]) < 1e4f && std::abs(right[i]) < 1e4f;
                    }
                    most = std::max(most, synth.activeVoices());
                }
                allocations = probe.count();
            });
            audio.join();
            EXPECT_EQ(allocations, 0u);
            EXPECT_TRUE(finite);
            EXPECT_LE(most, voices);
            EXPECT_GT(most, 0);
        }
        // Advances once both voice counts are done, so they share the synth's random seed and
        // differ in the event seed.
        ++round;
    }
}

}  // namespace
}  // namespace qarn::sfz
