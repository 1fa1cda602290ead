// The same small project played live on the stepped null device, captured to a WAV file, and
// rendered offline: the real SFZ engine, effect chains and an audio clip on both paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "arranger/Arranger.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "audio/sources/ClipPeer.h"
#include "foundation/AudioFileFace.h"
#include "sfz/SfzTestSupport.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48000;
// Shared by the offline request and the live stepping, so both paths cut the song at the same
// frames and block-dependent work has the same boundaries.
constexpr std::uint32_t kBlock = 512;

MIDINote note(std::uint8_t pitch, std::uint32_t start, std::uint32_t length, std::uint8_t velocity = 100) {
    return MIDINote(pitch, velocity, start, length);
}

// One block spans 0 to 3840 and must hold all of the track's notes; the latest one here, in the
// bass, ends at 1920 + 960 = 2880. The effect slot is fully wet, so any difference between the
// paths in that effect shows at full strength.
Track midiTrack(const std::string& soundID, std::vector<MIDINote> notes, EffectType effect) {
    Track track(soundID);
    track.blocks = {Block(0, 1920 * 2, std::move(notes))};
    track.effects = {EffectSlot(effect, {}, 1.0f)};
    return track;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves this helper but not
// the calling test, which then runs on without the sound. Samples and text are written before the
// store is told of the sound.
void addSound(const fs::path& sounds, const std::string& id, const std::string& text,
              const std::map<std::string, double>& sines) {
    const fs::path folder = sounds / id;
    fs::create_directories(folder);
    for (const auto& [file, hz] : sines)
        ASSERT_TRUE(sfz::testing::writeSound(folder / file, sfz::testing::sineFrames(hz, 48000, 2.0), 1, 48000));
    sfz::testing::writeText(folder / (id + ".sfz"), text);
    ASSERT_TRUE(SoundLibraryStore::shared().upsert(testing::SoundLibraryHome::userSound(id, id)));
}

// Residual energy of `live` against `offline` in dB, at the lag (within ±`reach` frames) that
// makes it least; offline frames past the live capture count in full.
double residualDb(const std::vector<float>& live, const std::vector<float>& offline, int reach, int* lagOut) {
    // Larger than any real residual, so the first lag tried is accepted and `lagOut` gets a value.
    double best = 1e300, reference = 0;
    for (float v : offline) reference += double(v) * v;
    for (int lag = -reach; lag <= reach; ++lag) {
        double residual = 0;
        for (std::size_t i = 0; i < offline.size(); ++i) {
            const std::int64_t j = std::int64_t(i) + lag;
            const double l = j >= 0 && j < std::int64_t(live.size()) ? live[std::size_t(j)] : 0.0;
            const double d = l - offline[i];
            residual += d * d;
            // The sum can only grow, so this lag has already lost; the check below then rejects it
            // too. A tie keeps the earlier lag, so two silent buffers report -reach, not 0.
            if (residual >= best) break;
        }
        if (residual < best) {
            best = residual;
            *lagOut = lag;
        }
    }
    // A silent reference has no ratio to form: 0 dB if the live side holds sound, -400 if both are
    // silent.
    if (reference <= 0) return best > 0 ? 0 : -400;
    // An exact match would give log10(0), so it is reported as -400. A residual of 1e-10 of the
    // reference energy gives -100 dB.
    return best > 0 ? 10 * std::log10(best / reference) : -400;
}

// Generator sounds, a sampled instrument and an audio clip, each with one effect, at their own
// volumes and pans, without automation, played from bar 0.
TEST(PlaybackLiveAgainstOffline, ASmallProjectPlaysAsItRendersOffline) {
    testing::SoundLibraryHome sounds;
    testing::SteppedDevice rig(kRate);
    const fs::path soundsFolder = sounds.soundsFolder();
    addSound(soundsFolder, "user-lead", "<region> sample=*saw ampeg_attack=0.01 ampeg_release=0.05\n", {});
    addSound(soundsFolder, "user-bass", "<region> sample=*sine ampeg_release=0.05\n", {});
    addSound(soundsFolder, "user-keys",
             "<group> ampeg_release=0.05\n"
             "<region> sample=low.wav pitch_keycenter=57 lokey=0 hikey=63\n"
             "<region> sample=high.wav pitch_keycenter=81 lokey=64 hikey=127\n",
             {{"low.wav", 220}, {"high.wav", 880}});
    const fs::path clip = rig.home / "clip.wav";
    // No dither (-D), so the file adds no random noise. Left carries 330 Hz and right 440 Hz,
    // which makes swapped or merged channels show up in the comparison.
    testing::runSox({"-D", "-n", "-r", "48000", "-c", "2", clip.string(), "synth", "1.5", "sine", "330", "sine", "440",
                     "gain", "-12"});

    Arrangement song("live and offline");
    Track lead = midiTrack("user-lead", {note(60, 0, 480), note(64, 0, 480), note(67, 960, 960)}, EffectType::eq);
    Track bass = midiTrack("user-bass", {note(36, 0, 1920), note(43, 1920, 960)}, EffectType::compressor);
    // Pitches 57 and 60 fall in the lower region and 81 in the upper one. 60 lies three semitones
    // above its key centre of 57, so that sample is also played transposed.
    Track keys = midiTrack("user-keys", {note(57, 240, 480), note(81, 720, 720), note(60, 1440, 480, 127)},
                           EffectType::gain);
    lead.volumeDb = -9;
    lead.panPos = -40;
    bass.volumeDb = -6;
    keys.volumeDb = -8;
    keys.panPos = 30;
    song.tracks = {lead, bass, keys};
    AudioTrackItem audio("clip", {AudioClip(ClipAssetRef::external(clip.string()), 480, 1.5)});
    audio.volumeDb = -3;
    audio.panPos = 20;
    audio.effects = {EffectSlot(EffectType::eq, {}, 1.0f)};
    song.audioTracks = {audio};

    auto arranger = std::make_shared<Arranger>();
    arranger->setArrangement(song);
    // Taken from the same arranger that later starts the live playback, so both paths work from
    // one song.
    MixdownRequest request = arranger->makeMixdownRequest();
    request.sampleRate = kRate;
    request.blockSize = kBlock;
    request.tailSec = 0.5;
    const MixdownResult offline = MixdownRenderer::render(request);
    ASSERT_EQ(offline.buffer.channels.size(), 2u);
    // Any other gain would have scaled the offline mix and made the level comparison below
    // meaningless.
    ASSERT_EQ(offline.ceilingGain, 1.0f);
    ASSERT_GT(offline.peak, 0.05f);
    const std::size_t frames = offline.buffer.channels[0].size();
    ASSERT_GT(frames, std::size_t(kRate * 2));

    const fs::path captured = rig.home / "live.wav";
    // One block of slack, because the loop below rounds up to whole blocks: 100000 frames take 196
    // steps, or 100352 frames, which fits in 100512.
    rig.device->setCapture(captured, static_cast<double>(frames + kBlock) / kRate);
    auto engine = std::make_shared<PlaybackEngine>(rig.services());
    arranger->setMixPlayer(engine);
    ASSERT_TRUE(arranger->performPlay(0, *engine).has_value());
    ASSERT_TRUE(engine->isPlaying());
    // Device and main loop advance by hand on this thread, so the result doesn't depend on
    // wall-clock time.
    for (std::size_t done = 0; done < frames; done += kBlock) {
        ASSERT_FALSE(rig.device->step(kBlock).empty());
        rig.loop.drain();
    }
    engine->stop();
    // The arranger lets go of the engine before the engine and the session are released; the drain
    // then runs what they left on the loop, and the capture is closed last.
    arranger->setMixPlayer(nullptr);
    engine.reset();
    rig.session.reset();
    rig.loop.drain();
    ASSERT_EQ(rig.device->finishCapture().problem, "");

    const auto live = AudioFileFace::readWholeFile(captured);
    ASSERT_TRUE(live.has_value());
    ASSERT_EQ(live->channels.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c == 0 ? "left" : "right");
        int lag = 0;
        // The search reaches 64 frames either way although only lag 0 passes, so a pure timing
        // shift fails the lag check while wrong sound fails this one.
        EXPECT_LT(residualDb(live->channels[c], offline.buffer.channels[c], 64, &lag), -100.0);
        EXPECT_EQ(lag, 0);
    }
}

}  // namespace
}  // namespace qarn
