// The click: its two sounds, the setters of the playback metronome and the count-in click, and the
// render thread's block of click samples.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/mix/PlaybackLoopMath.h"
#include "audio/playback/PlaybackEngine.h"
#include "platform/RetireQueue.h"

namespace qarn {

namespace {

// Synthesises two decaying sine bursts and lays them on a beat grid, for playback and for a
// count-in. The setters work out sounds and grid first, then swap them into `metronomeBox_` under
// its lock and hand the replaced objects to the retire queue. The render side copies the state and
// references out of the same box once per block, so one block works from one fixed set. Playback
// clicks follow the timeline position and its loop, while the count-in runs on its own sample
// counter. The automation functions at the end look up stored values or pass new ones to the
// engine's setters.
constexpr double twoPi = 6.283185307179586;

// A sine with an exponential decay and a 3 ms linear attack that softens its start. At 48000 Hz
// the plain click lasts 0.04 s, so 1920 samples, and the first 144 ramp up. A rate that is not
// finite or not above 1 counts as 1; both sounds then round to zero samples, and
// renderClickBlock() answers an empty click with silence.
std::vector<float> synthesize(double rate, double seconds, double frequency, double decay, float level) {
    const double r = std::isfinite(rate) && rate > 1 ? rate : 1;
    const auto n = static_cast<std::size_t>(std::round(r * seconds));
    std::vector<float> sound(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / r;
        sound[i] = static_cast<float>(std::sin(twoPi * frequency * t)) * static_cast<float>(std::exp(-decay * t)) *
                   level * static_cast<float>(std::min(t / 0.003, 1.0));
    }
    return sound;
}

// NaN is tested first because std::clamp would hand it back unchanged and it would reach the
// output samples.
float clickVolume(float volume) { return std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 1.0f); }

// Converts a start time to a sample index, for example 1.5 s at 48000 Hz to 72000. Negative, NaN
// and infinite results give 0, and so does anything from 1.8e19 up, since converting a double
// beyond the 64-bit range is undefined.
std::uint64_t anchorSample(double seconds, double rate) {
    const double sample = std::round(seconds * rate);
    if (!std::isfinite(sample) || !(sample > 0)) return 0;
    return sample < 1.8e19 ? static_cast<std::uint64_t>(sample) : 0;
}

}  // namespace

std::vector<float> PlaybackEngine::synthesizeClick(double rate) { return synthesize(rate, 0.04, 1100, 85, 0.35f); }

std::vector<float> PlaybackEngine::synthesizeAccent(double rate) { return synthesize(rate, 0.06, 1800, 55, 0.5f); }

// Frames per beat, where `bpm` counts quarter notes and `beatUnit` is the note value of one beat.
// At 48000 Hz and 120 bpm a unit of 4 gives 24000 frames and a unit of 8 gives 12000. An empty
// result makes the callers store a length of 0, which renders as silence.
std::optional<std::uint64_t> PlaybackEngine::beatLengthFrames(double rate, double bpm, std::int64_t beatUnit) {
    // Refused before any conversion: a length that is not finite has no integer.
    if (!std::isfinite(rate) || !std::isfinite(bpm)) return std::nullopt;
    // Units below 2, zero and negatives included, count as a whole note, which also rules out a
    // division by zero.
    const double unit = beatUnit >= 2 ? static_cast<double>(beatUnit) : 1.0;
    // The tempo has a floor of 20 bpm, so a tempo of 0 or below gives a long beat and not an
    // infinite or negative one.
    const double frames = std::round(rate * 60.0 / std::max(bpm, 20.0) * 4.0 / unit);
    if (!std::isfinite(frames) || frames >= 1.8e19) return std::nullopt;
    // At least one frame, because 0 is what renderClickBlock() reads as "no beat".
    return frames >= 1 ? static_cast<std::uint64_t>(frames) : 1;
}

// Makes the two sounds again only if one is missing or empty or the sample rate has changed. The
// synthesis runs between the two locked sections, so the render thread, which takes the same lock,
// waits for pointer swaps at most.
void PlaybackEngine::prepareClickSounds() {
    const double rate = currentRenderSampleRate();
    const bool current = metronomeBox_.withLock([rate](MetronomeShared& s) {
        return s.click && !s.click->empty() && s.accent && !s.accent->empty() && s.sampleRate == rate;
    });
    if (current) return;
    auto click = std::make_shared<const std::vector<float>>(synthesizeClick(rate));
    auto accent = std::make_shared<const std::vector<float>>(synthesizeAccent(rate));
    metronomeBox_.withLock([&](MetronomeShared& s) {
        // After the swaps the locals hold the previous sounds, which are retired once the lock is
        // released.
        std::swap(s.click, click);
        std::swap(s.accent, accent);
        s.sampleRate = rate;
    });
    // A block that took the old sounds keeps them until it ends.
    services_.retireQueue->retire(std::move(click));
    services_.retireQueue->retire(std::move(accent));
}

// Starts or stops the playback click with one constant tempo, anchored at `beatStartSec`.
// Switching it off changes only the flags and the volume; the stored grid stays, silenced by
// `active`.
void PlaybackEngine::setMetronome(bool enabled, float volume, double beatStartSec, std::int64_t beatInBar, double bpm,
                                  std::int64_t beatsPerBar, std::int64_t beatUnit, std::uint32_t accentMask) {
    if (enabled) prepareClickSounds();
    const double rate = currentRenderSampleRate();
    const std::optional<std::uint64_t> beat = beatLengthFrames(rate, bpm, beatUnit);
    const std::uint64_t anchor = anchorSample(beatStartSec, rate);
    // A negative beat index counts as the first beat, and a bar has at least one beat.
    const auto inBar = static_cast<std::uint64_t>(std::max<std::int64_t>(beatInBar, 0));
    const std::int64_t bars = std::max<std::int64_t>(beatsPerBar, 1);
    std::shared_ptr<const MetronomeGrid> grid;
    if (enabled && beat) {
        if (auto made = MetronomeGrid::single(static_cast<double>(anchor), static_cast<double>(*beat), inBar, bars,
                                              accentMask))
            grid = std::make_shared<const MetronomeGrid>(std::move(*made));
    }
    metronomeBox_.withLock([&](MetronomeShared& s) {
        MetronomeRTState& rt = s.rt;
        const bool wasActive = rt.active;
        rt.countIn = false;
        rt.active = enabled;
        rt.volume = clickVolume(volume);
        if (!enabled) return;
        rt.beatLengthFrames = beat.value_or(0);
        rt.beatsPerBar = bars;
        rt.accentMask = accentMask;
        // A click already running from the same anchor keeps its counter, so a change of volume or
        // tempo does not set it back. With an anchor of 72000 and a counter at 96000, the same
        // anchor leaves 96000, while a new anchor of 48000 sets both to 48000.
        if (!(wasActive && anchor == rt.anchorOwnSample)) rt.ownSample = rt.anchorOwnSample = anchor;
        rt.anchorBeatInBar = inBar;
        std::swap(s.grid, grid);
    });
    services_.retireQueue->retire(std::move(grid));
}

// The variant for tempo and time signature maps. The grid carries every change along the timeline;
// the scalar fields describe its first anchor only.
void PlaybackEngine::setMetronome(bool enabled, float volume, const std::vector<TempoSlot>& tempoSlots,
                                  const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (enabled) prepareClickSounds();
    std::shared_ptr<const MetronomeGrid> grid;
    if (enabled) {
        if (auto made = MetronomeGrid::fromMaps(tempoSlots, timeSignatures, currentRenderSampleRate()))
            grid = std::make_shared<const MetronomeGrid>(std::move(*made));
    }
    metronomeBox_.withLock([&](MetronomeShared& s) {
        MetronomeRTState& rt = s.rt;
        rt.countIn = false;
        rt.active = enabled;
        rt.volume = clickVolume(volume);
        if (!enabled) return;
        const MetronomeGrid::Anchor first = grid ? grid->anchors.front() : MetronomeGrid::Anchor{};
        // The block renderer takes beat positions from the grid and tests this field only for 0,
        // so without a grid it must be 0 and with one at least 1.
        rt.beatLengthFrames = grid ? static_cast<std::uint64_t>(std::max(std::round(first.beatFrames), 1.0)) : 0;
        rt.beatsPerBar = first.beatsPerBar;
        rt.accentMask = first.accentMask;
        rt.ownSample = rt.anchorOwnSample = 0;
        rt.anchorBeatInBar = 0;
        std::swap(s.grid, grid);
    });
    services_.retireQueue->retire(std::move(grid));
}

// Starts a count-in whose grid and counter both begin at 0, so the first rendered frame falls on
// the first beat of a bar. It replaces a running playback click, as both share one state and one
// grid.
void PlaybackEngine::startCountInMetronome(double bpm, std::int64_t beatsPerBar, float volume, std::int64_t beatUnit,
                                           std::uint32_t accentMask) {
    // The click is rendered through a hook of the mix core, so the mix loop has to be in place
    // first.
    installMixLoop();
    prepareClickSounds();
    const std::optional<std::uint64_t> beat = beatLengthFrames(currentRenderSampleRate(), bpm, beatUnit);
    const std::int64_t bars = std::max<std::int64_t>(beatsPerBar, 1);
    std::shared_ptr<const MetronomeGrid> grid;
    if (beat) {
        if (auto made = MetronomeGrid::single(0, static_cast<double>(*beat), 0, bars, accentMask))
            grid = std::make_shared<const MetronomeGrid>(std::move(*made));
    }
    metronomeBox_.withLock([&](MetronomeShared& s) {
        MetronomeRTState& rt = s.rt;
        rt.active = rt.countIn = true;
        rt.volume = clickVolume(volume);
        rt.beatsPerBar = bars;
        rt.beatLengthFrames = beat.value_or(0);
        rt.accentMask = accentMask;
        rt.ownSample = rt.anchorOwnSample = rt.anchorBeatInBar = 0;
        std::swap(s.grid, grid);
    });
    services_.retireQueue->retire(std::move(grid));
}

void PlaybackEngine::stopCountInMetronome() {
    metronomeBox_.withLock([](MetronomeShared& s) {
        // Acts only while the count-in owns the click. Once setMetronome() has taken over it has
        // cleared `countIn`, so a late stop leaves the playback click running.
        if (s.rt.countIn) s.rt.active = s.rt.countIn = false;
    });
}

void PlaybackEngine::setMetronomeVolume(float volume) {
    metronomeBox_.withLock([volume](MetronomeShared& s) { s.rt.volume = clickVolume(volume); });
}

PlaybackEngine::MetronomeRTState PlaybackEngine::metronomeState() {
    return metronomeBox_.withLock([](MetronomeShared& s) { return s.rt; });
}

// Writes the click over both channels, without adding to what they hold. If the click is off, or
// its beat length, sounds or grid are missing, the block is zeroed and the counter stands still.
void PlaybackEngine::renderClickBlock(float* left, float* right, std::int64_t frames) noexcept {
    if (frames <= 0) return;
    MetronomeRTState rt;
    // Copies of the references only: the box, or the retire queue after a swap, keeps its own, so
    // dropping these at the end of the block never frees anything here.
    std::shared_ptr<const std::vector<float>> click, accent;
    std::shared_ptr<const MetronomeGrid> grid;
    metronomeBox_.withLock([&](MetronomeShared& s) {
        rt = s.rt;
        click = s.click;
        accent = s.accent;
        grid = s.grid;
    });
    const auto count = static_cast<std::size_t>(frames);
    if (!rt.active || rt.beatLengthFrames == 0 || !click || click->empty() || !accent || !grid ||
        grid->anchors.empty()) {
        std::memset(left, 0, sizeof(float) * count);
        std::memset(right, 0, sizeof(float) * count);
        return;
    }
    const float volume = rt.volume;
    // `n` frames from `at` on, starting at `musical` on the grid.
    const auto fill = [&](std::uint64_t musical, std::uint64_t at, std::uint64_t n) {
        const std::uint64_t end = at + n;
        // Each pass covers the rest of one beat or of the request, whichever ends first. With
        // 24000-frame beats, 512 frames from grid position 23900 split into 100 frames of the old
        // beat and 412 of the next. The loop advances only if `framesToNextBeat` is at least 1.
        while (at < end) {
            const MetronomeGrid::Phase phase = grid->phaseAt(musical);
            // Bit k of the mask accents beat k of the bar, so a mask of 5 accents the beats 0 and
            // 2. Beats from 32 on use the plain click, as a shift by the full width of the mask
            // would be undefined.
            const bool accented = phase.beatInBar < 32 && ((phase.accentMask >> phase.beatInBar) & 1u) != 0;
            const std::vector<float>& sound = accented ? *accent : *click;
            const std::uint64_t run = std::min(phase.framesToNextBeat, end - at);
            for (std::uint64_t j = 0; j < run; ++j) {
                const std::uint64_t offset = phase.posInBeat + j;
                // Past the end of the sound the rest of the beat is silent; a beat shorter than
                // the sound cuts it off, because the next run starts again at offset 0.
                const float value = offset < sound.size() ? volume * sound[offset] : 0.0f;
                left[at + j] = value;
                right[at + j] = value;
            }
            at += run;
            musical += run;
        }
    };
    if (rt.countIn) {
        fill(rt.ownSample, 0, count);
    } else {
        const std::uint64_t start = blockStartSample_.load(std::memory_order_relaxed);
        const auto [loopStart, loopEnd] = hub_->loopRegion();
        // A loop can split the block, so each segment gives its own grid position and its place in
        // the buffer. For a block starting at 1000, a segment from 1200 to 1512 fills 312 frames
        // from index 200.
        PlaybackLoopMath::forEachWindowSegment(
            start, start + count, loopStart, loopEnd, [&](const PlaybackLoopMath::Segment& segment) {
                fill(segment.musicalStart, segment.absStart - start, segment.absEnd - segment.absStart);
            });
    }
    metronomeBox_.withLock([count](MetronomeShared& s) { s.rt.ownSample += count; });
}

// --- Automation --------------------------------------------------------------------------------------

float PlaybackEngine::currentVolume(const std::string& id) {
    if (id == masterLevelKey) return masterVolumeDb();
    const auto found = storedVolumes_.find(id);
    return found == storedVolumes_.end() ? 0.0f : found->second;
}

float PlaybackEngine::currentPan(const std::string& id) {
    const auto found = storedPans_.find(id);
    return found == storedPans_.end() ? 0.0f : found->second;
}

void PlaybackEngine::applyAutomationVolume(float volumeDb, const std::string& id) {
    // The master is limited to -120 to 6 dB here, with NaN as -120, the quiet end. Track volumes
    // go to setVolume() unchanged.
    if (id == masterLevelKey) setMasterVolumeDb(std::isnan(volumeDb) ? -120.0f : std::clamp(volumeDb, -120.0f, 6.0f));
    else setVolume(volumeDb, id);
}

void PlaybackEngine::applyAutomationPan(float pan, const std::string& id) { setPan(pan, id); }

void PlaybackEngine::applyAutomationEffectParam(const std::string& trackID, std::int64_t moduleIndex,
                                                const std::string& key, float value) {
    pushEffectParam(trackID, moduleIndex, key, value);
}

void PlaybackEngine::applyAutomationEffectMix(const std::string& trackID, std::int64_t moduleIndex, float mix) {
    setEffectMix(trackID, moduleIndex, mix);
}

}  // namespace qarn
