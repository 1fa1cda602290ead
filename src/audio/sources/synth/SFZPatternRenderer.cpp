/*
 * Turns a drum pattern into mono samples by way of the ordinary mixdown. The pattern becomes a
 * one-track arrangement with its beats repeated over whole bars, the arrangement becomes a mixdown
 * request, and the asynchronous result is mixed to mono and checked for audible sound. Failures at
 * any of these stages reach the caller through the same completion, as exception pointers.
 * Separate helpers wrap mono samples in a buffer, write them as a WAV file and mix a buffer down.
 */
#include "audio/sources/synth/SFZPatternRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "foundation/AudioFileFace.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace SFZPatternRenderer {

// The base class is initialised before the members, so it copies `description` before the last
// initialiser moves it away.
SFZPatternRenderError::SFZPatternRenderError(Kind kind, std::string description)
    : Error(kind == Kind::renderFailed  ? description
            : kind == Kind::notDrumSpec ? "notDrumSpec"
            : kind == Kind::noVoices    ? "noVoices"
                                        : "silentOutput"),
      kind_(kind), description_(std::move(description)) {}

SFZPatternRenderError SFZPatternRenderError::renderFailed(std::string description) {
    return SFZPatternRenderError(Kind::renderFailed, std::move(description));
}
SFZPatternRenderError SFZPatternRenderError::notDrumSpec() { return SFZPatternRenderError(Kind::notDrumSpec, {}); }
SFZPatternRenderError SFZPatternRenderError::noVoices() { return SFZPatternRenderError(Kind::noVoices, {}); }
SFZPatternRenderError SFZPatternRenderError::silentOutput() { return SFZPatternRenderError(Kind::silentOutput, {}); }

std::string SFZPatternRenderError::describe() const {
    switch (kind_) {
        case Kind::renderFailed: return "renderFailed(\"" + description_ + "\")";
        case Kind::notDrumSpec: return "notDrumSpec";
        case Kind::noVoices: return "noVoices";
        case Kind::silentOutput: return "silentOutput";
    }
    // Reached only by a value outside the enumeration, since each named case returns above.
    return "renderFailed";
}

// The numbers agree with the General MIDI percussion map: bass drum, snare, closed hi-hat and low
// tom.
std::uint8_t noteFor(DrumKind kind) {
    switch (kind) {
        case DrumKind::kick: return 36;
        case DrumKind::snare: return 38;
        case DrumKind::hihat: return 42;
        case DrumKind::tom: return 45;
    }
    return 36;
}

// Lifts quiet hits so that a voice at 0 still sounds: 0 gives 31, 0.5 gives 79 and 1 gives 127,
// fractions being cut off. The bounds below come before the cast because converting a float
// outside the target's range is undefined; NaN fails the first test and gives 0.
std::uint8_t velocityFor(float velocity) {
    const double scaled = (static_cast<double>(velocity) * 0.75 + 0.25) * 127.0;
    if (!(scaled > 0)) return 0;
    if (scaled >= 255) return 255;
    return static_cast<std::uint8_t>(scaled);
}

// Throws when the pattern is not a drum style or has no voices. Beats that fall outside the bar
// are dropped quietly instead, so the result may hold a block without notes, which the caller has
// to check for.
Arrangement makeArrangement(const SynthSpec& pattern, double durationTicks, std::int64_t beatsPerBar,
                            const std::vector<TempoSlot>& tempoSlots,
                            const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (pattern.style != SynthStyle::drums) throw SFZPatternRenderError::notDrumSpec();
    if (pattern.voices.empty()) throw SFZPatternRenderError::noVoices();
    // The first bar's length is used for every bar of the pattern, and the floor of 1 keeps the
    // divisions below from dividing by zero.
    const double ticksPerBar = std::max(
        1.0, AppConstants::barToTick(1, timeSignatures, 480) - AppConstants::barToTick(0, timeSignatures, 480));
    // A pattern longer than a tick position can hold is cut where the positions end.
    const double maxBars = static_cast<double>(std::numeric_limits<std::uint32_t>::max()) / ticksPerBar;
    // Only whole bars are filled, with at least one. If a bar is 1920 ticks, a duration of 4800 is
    // 2.5 bars and gets 2, while 1000 gets 1. A NaN duration fails the comparison and also gets 1.
    const double wholeBars = std::floor(durationTicks / ticksPerBar);
    const std::int64_t bars = wholeBars >= 1
                                  ? static_cast<std::int64_t>(std::min(wholeBars, std::max(1.0, std::floor(maxBars))))
                                  : 1;
    // The bar is split evenly by the caller's beat count, whatever the time signature says: 1920
    // ticks make beats of 480 for 4, or 640 for 3.
    const double ticksPerBeat = ticksPerBar / static_cast<double>(beatsPerBar);

    std::vector<MIDINote> notes;
    for (const SynthSpec::DrumVoiceSpec& voice : pattern.voices) {
        const std::uint8_t velocity = velocityFor(voice.velocity);
        const std::uint8_t pitch = noteFor(voice.kind);
        for (std::int64_t bar = 0; bar < bars; ++bar) {
            for (const std::int64_t beat : voice.beats) {
                // Beats count from 0. One past the end is skipped, as it would otherwise land in
                // the following bar.
                if (beat < 0 || beat >= beatsPerBar) continue;
                // Computed from the beat's index in the whole pattern, so rounding does not build
                // up from bar to bar. With 480 ticks per beat and 4 beats, beat 2 of bar 1 is
                // index 6, at tick 2880.
                const double at = std::round(ticksPerBeat * static_cast<double>(bar * beatsPerBar + beat));
                if (!(at < static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) continue;
                const auto tick = at > 0 ? static_cast<std::uint32_t>(at) : 0u;
                notes.emplace_back(pitch, velocity, tick, 120);
            }
        }
    }
    // The block keeps the requested duration, not the length of the filled bars: 4800 ticks stay
    // 4800 although two bars of 1920 end at 3840.
    const double blockLength = std::isfinite(durationTicks) ? std::max(durationTicks, 1.0) : 1.0;
    Track track;
    track.soundID = "drumkit-0";
    track.customName = "drum";
    track.isEnabled = true;
    track.isDrumTrack = true;
    track.volumeDb = 0;
    track.panPos = 0;
    track.blocks = {Block(0, blockLength, std::move(notes))};

    Arrangement arrangement("SFZ Pattern");
    arrangement.tracks.push_back(std::move(track));
    arrangement.mode = "major";
    arrangement.keys = {KeySlot(0, "C")};
    arrangement.tempos = tempoSlots;
    arrangement.timeSignatures = timeSignatures;
    return arrangement;
}

MixdownRequest makeRequest(const Arrangement& arrangement, double sampleRate,
                           MixdownRequest::SFZAssetResolver assetResolver) {
    // The arrangement must have a track, since `front` on an empty list is undefined. Only this
    // first track gets instrument, volume and pan entries, all stored under its id.
    const Track& track = arrangement.tracks.front();
    const std::string key = track.id.string();
    MixdownRequest request;
    request.timeline = PlaybackTimelineBuilder::build(arrangement, {}, true);
    request.trackInstruments[key] = "drum";
    request.trackPrograms[key] = 0;
    request.trackDrumFlags[key] = true;
    request.trackVolumes[key] = 1.0f;
    request.trackPans[key] = 64.0f;
    request.sfzAssetResolver = std::move(assetResolver);
    request.sfizzGain = 1.0f;
    request.tempoSlots = arrangement.tempos;
    request.timeSignatures = arrangement.timeSignatures;
    request.projectRoot = std::nullopt;
    request.voiceLimit = 256;
    request.sampleRate = sampleRate;
    request.blockSize = 512;
    request.tailSec = 0.2;
    request.loudnessStats = true;
    request.respectSolo = false;
    request.masterMuted = false;
    request.masterVolumeDb = 0;
    request.sfzAssetStore = nullptr;
    return request;
}

// Errors found while preparing are delivered on the calling thread before this returns; later
// ones, and the samples, come from the mixdown's callback. An empty `completion` is accepted on
// both paths.
void render(const SynthSpec& pattern, double durationTicks, std::int64_t beatsPerBar,
            const std::vector<TempoSlot>& tempoSlots, const std::vector<TimeSignatureSlot>& timeSignatures,
            double sampleRate, MixdownRequest::SFZAssetResolver assetResolver,
            std::function<void(Outcome)> completion) {
    MixdownRequest request;
    try {
        const Arrangement arrangement = makeArrangement(pattern, durationTicks, beatsPerBar, tempoSlots,
                                                        timeSignatures);
        // No beat inside the bar: nothing can sound, and the renderer would only find no content.
        if (arrangement.tracks.front().blocks.front().notes.empty()) throw SFZPatternRenderError::silentOutput();
        request = makeRequest(arrangement, sampleRate, std::move(assetResolver));
    } catch (...) {
        // Hands over whatever was thrown with its type intact, so a caller can tell a wrong style
        // from a pattern without voices by rethrowing it.
        if (completion) completion(std::current_exception());
        return;
    }
    MixdownRenderer::renderAsync(
        request, MixdownRenderer::RenderPriority::userInitiated, {},
        [completion = std::move(completion)](MixdownRenderer::Outcome outcome) {
            if (!completion) return;
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                try {
                    // Rethrown just to sort it by type: this renderer's own errors pass through
                    // unchanged, and others are wrapped as `renderFailed` with their message, so
                    // callers of this path meet one error type.
                    std::rethrow_exception(*error);
                } catch (const SFZPatternRenderError&) {
                    completion(std::current_exception());
                } catch (const std::exception& e) {
                    completion(std::make_exception_ptr(SFZPatternRenderError::renderFailed(e.what())));
                } catch (...) {
                    completion(std::make_exception_ptr(SFZPatternRenderError::renderFailed("unknown error")));
                }
                return;
            }
            std::vector<float> mono = std::get<MixdownResult>(outcome).buffer.monoMix();
            // A single sample beyond 0.0001 in either direction is enough: -0.0002 counts as
            // sound, 0.00005 does not. An empty mix has no such sample and is reported as silent
            // too.
            const bool audible = std::any_of(mono.begin(), mono.end(), [](float s) { return std::fabs(s) > 0.0001f; });
            if (!audible) completion(std::make_exception_ptr(SFZPatternRenderError::silentOutput()));
            else completion(std::move(mono));
        });
}

}  // namespace SFZPatternRenderer

namespace SynthWAV {

// Throws before anything is written when there are no samples or the rate is not above 0.
void writeMono(const std::vector<float>& samples, double sampleRate, const std::filesystem::path& url) {
    const std::optional<PCMSampleBuffer> mono = buffer(samples, sampleRate);
    if (!mono) throw SynthWAVError();
    AudioFileFace::writeWAV(*mono, url, 32);
}

// Gives nothing for empty samples or a rate that is zero, negative or NaN; otherwise the samples
// become the buffer's only channel.
std::optional<PCMSampleBuffer> buffer(const std::vector<float>& samples, double sampleRate) {
    if (samples.empty() || !(sampleRate > 0)) return std::nullopt;
    return PCMSampleBuffer({samples}, sampleRate);
}

// The same mix that `render` applies to its result, so both reduce channels alike.
std::vector<float> downmix(const PCMSampleBuffer& buffer) { return buffer.monoMix(); }

}  // namespace SynthWAV

}  // namespace qarn
