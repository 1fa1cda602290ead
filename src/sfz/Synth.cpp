/*
 * Plays a parsed instrument: it turns note and controller events into voices and mixes them into
 * two float buffers. Loading goes through install, which resolves and acquires samples, builds
 * play_ and lists region indices per key. The event methods merely queue; render applies each
 * event at its frame and renders the stretches between, with startNote and endNote choosing
 * regions and startVoice filling a slot. Voices point into play_, so install drops them whenever
 * it rebuilds that list. Slots move by index between freeList_ and active_, while playing_ counts
 * the voices that are not fading out after being cut.
 */
#include "sfz/Synth.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "sfz/FileResolver.h"
#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"
#include "sfz/SampleCheck.h"
#include "sfz/Wavetables.h"

namespace qarn::sfz {

namespace fs = std::filesystem;

namespace synth_detail {

// Sample positions and steps are fixed point, with the frame in the upper 32 bits and the fraction
// in the lower 32: frame 1.5 is 1.5 * 2^32. fractionScale brings the lower half back to 0 ... 1.
constexpr double fixedOne = 4294967296.0;  // 2^32
constexpr float fractionScale = 1.0f / 4294967296.0f;
// The fastest a sample position may move: 4096 frames per output frame.
constexpr double maxSampleRatio = 4096.0;

using Voice = Synth::Voice;
constexpr std::int64_t positionOne = std::int64_t{1} << 32;

// The index counts floats, not frames, so the next frame of the same channel lies `stride` further
// on. At the last frame this reads the silent padding.
struct LinearRead {
    static float at(const float* d, std::size_t index, std::size_t stride, float fraction) {
        const float a = d[index];
        return a + fraction * (d[index + stride] - a);
    }
};

// Four-point, third-order Hermite: needs one frame before and two after the position.
struct CubicRead {
    // The curve passes through x0 at fraction 0 and x1 at fraction 1, just like the linear read,
    // so changing between the two at a whole frame makes no jump.
    static float at(const float* d, std::size_t index, std::size_t stride, float fraction) {
        const float xm = d[index - stride], x0 = d[index], x1 = d[index + stride], x2 = d[index + 2 * stride];
        const float c1 = 0.5f * (x1 - xm);
        const float c2 = xm - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
        const float c3 = 0.5f * (x2 - xm) + 1.5f * (x0 - x1);
        return ((c3 * fraction + c2) * fraction + c1) * fraction + x0;
    }
};

// The kernels ramp local copies of the gains, and this brings the voice's own gains up to date. It
// needs n to be at most rampRemaining, which is unsigned; renderVoice cuts its chunks to ensure
// that. At the end of a ramp the exact target replaces the sum, so rounding errors do not build
// up.
template <bool Ramp> void finishGains(Voice& v, std::uint32_t n) {
    if constexpr (Ramp) {
        v.rampRemaining -= n;
        if (v.rampRemaining == 0) {
            v.gain = v.gainTarget;
            v.gainStep = {};
        } else {
            for (std::size_t k = 0; k < 4; ++k) v.gain[k] += v.gainStep[k] * static_cast<float>(n);
        }
    }
}

// The voice kernels: one plain loop per kind, the envelope stepped per frame; gains move only
// while a ramp runs.
template <typename Read, bool Ramp> void renderMono(Voice& v, float* left, float* right, std::uint32_t n) {
    const float* d = v.data;
    std::int64_t position = v.position;
    const std::int64_t step = v.step;
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    // A mono source feeds both inputs of the two-by-two gain matrix, so each output's two gains
    // can be added up front.
    float gl = v.gain[0] + v.gain[1], gr = v.gain[2] + v.gain[3];
    const float dl = v.gainStep[0] + v.gainStep[1], dr = v.gainStep[2] + v.gainStep[3];
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::size_t>(position >> 32);
        // The narrowing cast keeps just the lower 32 bits, the fraction. It holds for backward
        // steps too, since the read still blends from this frame towards the following one.
        const float fraction = static_cast<float>(static_cast<std::uint32_t>(position)) * fractionScale;
        const float s = Read::at(d, index, 1, fraction);
        level = level * mul + add;
        const float x = s * level;
        left[i] += x * gl;
        right[i] += x * gr;
        if constexpr (Ramp) {
            gl += dl;
            gr += dr;
        }
        position += step;
    }
    v.position = position;
    v.envelope.level = level;
    finishGains<Ramp>(v, n);
}

// Does the same as renderMono for interleaved pairs. Gains 0 and 1 carry the left and right source
// into the left output, gains 2 and 3 carry them into the right output.
template <typename Read, bool Ramp> void renderStereo(Voice& v, float* left, float* right, std::uint32_t n) {
    const float* d = v.data;
    std::int64_t position = v.position;
    const std::int64_t step = v.step;
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    float g0 = v.gain[0], g1 = v.gain[1], g2 = v.gain[2], g3 = v.gain[3];
    const float d0 = v.gainStep[0], d1 = v.gainStep[1], d2 = v.gainStep[2], d3 = v.gainStep[3];
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::size_t>(position >> 32) * 2;
        const float fraction = static_cast<float>(static_cast<std::uint32_t>(position)) * fractionScale;
        level = level * mul + add;
        const float l = Read::at(d, index, 2, fraction) * level;
        const float r = Read::at(d, index + 1, 2, fraction) * level;
        left[i] += l * g0 + r * g1;
        right[i] += l * g2 + r * g3;
        if constexpr (Ramp) {
            g0 += d0;
            g1 += d1;
            g2 += d2;
            g3 += d3;
        }
        position += step;
    }
    v.position = position;
    v.envelope.level = level;
    finishGains<Ramp>(v, n);
}

// The phase is an unsigned 32-bit fraction of a cycle, so overflow is the wrap to the next cycle.
// Its top sizeBits select the table entry and the rest blends towards the next one. The table
// level is chosen once per call, which is enough because the step changes between chunks, not
// inside them.
template <bool Ramp> void renderTable(Voice& v, float* left, float* right, std::uint32_t n) {
    const auto phaseStep = static_cast<std::uint32_t>(v.step);
    const float* table = Wavetables::shared().table(v.generator, Wavetables::levelFor(phaseStep));
    constexpr int shift = 32 - Wavetables::sizeBits;
    constexpr std::uint32_t mask = (1u << shift) - 1;
    constexpr float scale = 1.0f / static_cast<float>(1u << shift);
    auto phase = static_cast<std::uint32_t>(v.position);
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    float gl = v.gain[0] + v.gain[1], gr = v.gain[2] + v.gain[3];
    const float dl = v.gainStep[0] + v.gainStep[1], dr = v.gainStep[2] + v.gainStep[3];
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t index = phase >> shift;
        const float fraction = static_cast<float>(phase & mask) * scale;
        const float a = table[index];
        // At the last index this reads one entry beyond the cycle, so a table must hold that extra
        // entry.
        const float s = a + fraction * (table[index + 1] - a);
        level = level * mul + add;
        const float x = s * level;
        left[i] += x * gl;
        right[i] += x * gr;
        if constexpr (Ramp) {
            gl += dl;
            gr += dr;
        }
        phase += phaseStep;
    }
    v.position = phase;
    v.envelope.level = level;
    finishGains<Ramp>(v, n);
}

// A 32-bit xorshift generator supplies one value per frame, scaled by 2^-31 to about -1 ... 1.
// Zero would stay zero for good, so the state must start nonzero, as startVoice ensures.
template <bool Ramp> void renderNoise(Voice& v, float* left, float* right, std::uint32_t n) {
    std::uint32_t x = v.noise;
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    float gl = v.gain[0] + v.gain[1], gr = v.gain[2] + v.gain[3];
    const float dl = v.gainStep[0] + v.gainStep[1], dr = v.gainStep[2] + v.gainStep[3];
    for (std::uint32_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        level = level * mul + add;
        const float s = static_cast<float>(static_cast<std::int32_t>(x)) * (1.0f / 2147483648.0f) * level;
        left[i] += s * gl;
        right[i] += s * gr;
        if constexpr (Ramp) {
            gl += dl;
            gr += dr;
        }
    }
    v.noise = x;
    v.envelope.level = level;
    finishGains<Ramp>(v, n);
}

// Nothing is mixed, but the envelope and any gain ramp still advance, so a silent voice takes the
// same time to end as an audible one.
void renderSilence(Voice& v, std::uint32_t n) {
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    for (std::uint32_t i = 0; i < n; ++i) level = level * mul + add;
    v.envelope.level = level;
    if (v.rampRemaining > 0) finishGains<true>(v, n);
}

template <bool Ramp> void renderSampled(Voice& v, float* left, float* right, std::uint32_t n, bool cubic) {
    if (v.kind == Voice::Kind::stereo) {
        if (cubic) {
            renderStereo<CubicRead, Ramp>(v, left, right, n);
        } else {
            renderStereo<LinearRead, Ramp>(v, left, right, n);
        }
    } else if (cubic) {
        renderMono<CubicRead, Ramp>(v, left, right, n);
    } else {
        renderMono<LinearRead, Ramp>(v, left, right, n);
    }
}

// Frames of a sample voice left before its end or loop seam, at least 1; 0 once it has ended.
// Wraps a looping voice that has passed its seam.
std::uint64_t sampledFramesLeft(Voice& v) {
    if (v.step > 0) {
        if (v.looping && v.position >= v.loopEndPosition) {
            // The remainder handles a step that leaps over several loop lengths: with a loop from
            // 100 to 200, position 350 becomes 100 + 250 % 100 = 150. The length is positive
            // because placeSample turns off empty loops.
            const std::int64_t length = v.loopEndPosition - v.loopStartPosition;
            v.position = v.loopStartPosition + (v.position - v.loopStartPosition) % length;
        }
        const std::int64_t limit = v.looping ? v.loopEndPosition : v.endPosition;
        if (v.position >= limit) return 0;
        // Rounds up, since a frame that starts before the limit still plays: from 7 to a limit of
        // 10 in steps of 2, positions 7 and 9 give two frames.
        return static_cast<std::uint64_t>((limit - v.position + v.step - 1) / v.step);
    }
    // Backward playback includes its lowest frame: from 5 down to 0 in steps of 2 it plays 5, 3
    // and 1, which is 5 / 2 + 1 = 3 frames.
    if (v.position < v.lowPosition) return 0;
    return static_cast<std::uint64_t>((v.position - v.lowPosition) / -v.step) + 1;
}

// Renders up to `n` frames of one voice into the buffers; false once the voice has ended.
// `smooth` applies a bend glide's progress between short chunks.
template <typename Smooth>
bool renderVoice(Voice& v, float* left, float* right, std::uint32_t n, bool cubicWanted, Smooth smooth) {
    std::uint32_t done = 0;
    const bool sampled = v.kind == Voice::Kind::mono || v.kind == Voice::Kind::stereo;
    // Each pass picks a chunk that crosses no boundary: not an envelope stage, the end of a ramp,
    // the sample's end or a loop seam. That is why the kernels can run without any checks inside
    // their loops.
    while (done < n) {
        Envelope& envelope = v.envelope;
        if (envelope.finished()) return false;
        std::uint32_t chunk = std::min(n - done, envelope.remaining);
        if (v.rampRemaining > 0) chunk = std::min(chunk, v.rampRemaining);
        const bool gliding = v.bendCents != v.bendTarget;
        // The step stays fixed within a chunk, so a glide is heard as pitch changes at most 32
        // frames apart.
        if (gliding) chunk = std::min<std::uint32_t>(chunk, 32);
        bool cubic = false;
        if (sampled) {
            const std::uint64_t left_ = sampledFramesLeft(v);
            if (left_ == 0) return false;
            if (left_ < chunk) chunk = static_cast<std::uint32_t>(left_);
            // The four-point read looks one frame back: not at the first frame.
            cubic = cubicWanted && v.step <= positionOne && v.step >= -positionOne;
            // Covers the frames before position 1 with linear reads and then lets the next pass go
            // cubic. From position 0 with a step of one half, the chunk is (1 - 0 + 0.5) / 0.5,
            // rounded down to fixed point, so 2 frames.
            if (cubic && v.step > 0 && v.position < positionOne) {
                chunk = std::min<std::uint32_t>(
                    chunk, static_cast<std::uint32_t>((positionOne - v.position + v.step - 1) / v.step));
                cubic = false;
            } else if (cubic && v.step < 0 && v.lowPosition < positionOne) {
                // A backward voice whose span reaches into frame 0 stays linear throughout, since
                // it could arrive there within a chunk.
                cubic = false;
            }
        }
        float* l = left + done;
        float* r = right + done;
        const bool ramp = v.rampRemaining > 0;
        switch (v.kind) {
            case Voice::Kind::mono:
            case Voice::Kind::stereo:
                if (ramp) {
                    renderSampled<true>(v, l, r, chunk, cubic);
                } else {
                    renderSampled<false>(v, l, r, chunk, cubic);
                }
                break;
            case Voice::Kind::table:
                if (ramp) {
                    renderTable<true>(v, l, r, chunk);
                } else {
                    renderTable<false>(v, l, r, chunk);
                }
                break;
            case Voice::Kind::noise:
                if (ramp) {
                    renderNoise<true>(v, l, r, chunk);
                } else {
                    renderNoise<false>(v, l, r, chunk);
                }
                break;
            case Voice::Kind::silence: renderSilence(v, chunk); break;
        }
        done += chunk;
        // The `forever` count is a marker and must not be decremented, or an open-ended stage
        // would eventually run out.
        if (envelope.remaining != Envelope::forever) envelope.remaining -= chunk;
        if (envelope.remaining == 0) envelope.advance();
        // The glide moves on after the chunk, so the frames just rendered used the earlier step.
        if (gliding) smooth(v, chunk);
    }
    if (v.envelope.finished()) return false;
    // Testing again here reports a sample that ended exactly at the block's last frame, so its
    // slot becomes free now rather than one block later.
    return !sampled || sampledFramesLeft(v) > 0;
}

// Amplitude decibels: 20 dB gives 10 and -20 dB gives 0.1.
float decibelsToGain(double decibels) { return static_cast<float>(std::pow(10.0, decibels / 20.0)); }

}  // namespace synth_detail

Synth::Synth() { allocateVoices(); }
Synth::~Synth() = default;

// An unusable rate keeps the previous one. Both frame counts are at least 1, because updateGains
// divides by rampFrames_. Voices already sounding keep the ratios worked out from the earlier
// rate.
void Synth::setSampleRate(double sampleRate) {
    if (std::isfinite(sampleRate) && sampleRate >= 1000 && sampleRate <= 768000) sampleRate_ = sampleRate;
    fadeFrames_ = std::max<std::uint32_t>(1, Envelope::framesOf(static_cast<float>(stealFadeSeconds), sampleRate_));
    rampFrames_ = std::max<std::uint32_t>(1, Envelope::framesOf(0.001f, sampleRate_));
}

// This bounds the stretch rendered between event checks; render still accepts longer buffers and
// splits them.
void Synth::setSamplesPerBlock(int frames) { samplesPerBlock_ = std::clamp(frames, 1, maxBlock); }

// Changing the limit rebuilds the slots and so silences everything that sounds, without resetting
// keys or controllers.
void Synth::setNumVoices(int voices) {
    voiceLimit_ = std::clamp(voices, 1, maxVoices);
    allocateVoices();
}

// The gain enters a voice's staticGain when it starts, so a change affects later notes and not
// those already sounding. Values that are not finite are ignored.
void Synth::setVolume(float decibels) {
    if (std::isfinite(decibels)) volumeGain_ = synth_detail::decibelsToGain(std::clamp(decibels, -144.0f, 48.0f));
}

// The seed is also stored apart from the running state, so resetPlayState can restart the same
// random sequence.
void Synth::setRandomSeed(std::uint64_t seed) {
    seed_ = seed;
    random_ = seed;
}

void Synth::allocateVoices() {
    // There are twice as many slots as voices allowed, so that cut voices can finish their fades
    // while their replacements already play.
    const auto slots = static_cast<std::size_t>(voiceLimit_) * 2;
    voices_.assign(slots, Voice{});
    freeList_.clear();
    // Both index lists get their full capacity here, so starting and ending voices while rendering
    // does not allocate.
    freeList_.reserve(slots);
    // Filled from the highest index down, so that pop_back hands out slot 0 first.
    for (std::size_t i = slots; i-- > 0;) freeList_.push_back(static_cast<std::uint32_t>(i));
    active_.clear();
    active_.reserve(slots);
    playing_ = 0;
    activeCount_.store(0, std::memory_order_relaxed);
}

// Covers keys, pedal, wheel, controllers and time but neither voices nor queued events; install
// clears those itself.
void Synth::resetPlayState() noexcept {
    keys_ = {};
    heldKeys_ = 0;
    pedal_ = false;
    pitchWheel_ = 0;
    controllers_ = {};
    lastSwitch_ = defaultSwitch_;
    random_ = seed_;
    now_ = 0;
}

bool Synth::loadFile(const fs::path& path) {
    std::error_code error;
    // Includes and samples are found from the parent folder, and the sample pool expects absolute
    // paths. Should this fail, install still runs and clears the previous instrument.
    const fs::path absolute = fs::absolute(path, error);
    if (error) return install(std::nullopt, {});
    return install(Preprocessor::expandFile(absolute), absolute.parent_path());
}

bool Synth::loadString(const std::string& virtualPath, std::string_view text) {
    const fs::path path(virtualPath);
    // Only a real location gives a folder; "gm-osc://kit-0" and the like give none.
    const fs::path folder = path.is_absolute() ? path.parent_path() : fs::path();
    return install(Preprocessor::expand(text, folder, path.is_absolute() ? path : fs::path()), folder);
}

namespace synth_detail {

// The mask spreads 128 controllers over two 64-bit words: controller 70 is bit 6 of word 1.
void markController(Synth::PlayRegion& play, std::uint8_t controller) {
    play.controllerMask[controller >> 6] |= std::uint64_t{1} << (controller & 63);
}

bool hasController(const Synth::PlayRegion& play, std::uint8_t controller) {
    return (play.controllerMask[controller >> 6] >> (controller & 63)) & 1u;
}

// Where a sample region starts, ends and loops, inside the sample.
void placeSample(Synth::PlayRegion& play) {
    const Region& region = play.region;
    const SampleData& sample = *play.sample;
    // The region's end names the last frame played, while endFrame is exclusive: an end of 99
    // gives 100, limited to the sample's length.
    play.endFrame = region.end >= 0 ? std::min(region.end + 1, sample.frames) : sample.frames;
    // An offset past the end yields an empty span, and such a voice ends at its first render.
    play.startFrame = std::min(region.offset, play.endFrame);
    play.loopMode = region.loopMode;
    // With no mode given, the sample's own loop decides. This tests whether a loop is present, so
    // one starting at frame 0 counts.
    if (play.loopMode == LoopMode::unset) {
        play.loopMode = sample.loopStart ? LoopMode::loopContinuous : LoopMode::noLoop;
    }
    play.loopStart = region.loopStart >= 0 ? region.loopStart : sample.loopStart.value_or(0);
    // The region's loop end is inclusive and gets one added; the sample's own is exclusive
    // already.
    play.loopEnd = region.loopEnd >= 0 ? region.loopEnd + 1 : sample.loopEnd.value_or(sample.frames);
    play.loopEnd = std::min(play.loopEnd, play.endFrame);
    // An empty or inverted loop plays as no loop. Without this, sampledFramesLeft could take a
    // remainder by zero.
    if (play.loopStart >= play.loopEnd &&
        (play.loopMode == LoopMode::loopContinuous || play.loopMode == LoopMode::loopSustain)) {
        play.loopMode = LoopMode::noLoop;
    }
}

// The gain of a crossfade in (silent at `low`, full from `high`) or out (full up to `low`, silent
// from `high`). Where the two points meet, the full side wins: the defaults (in 0/0, out 127/127)
// leave every value at full gain.
float crossfade(int value, int low, int high, bool in, CrossfadeCurve curve) {
    float x;  // how far in, 0 ... 1
    // Testing the full side first settles the case of equal points and also avoids a division by
    // zero. Fading in from 20 to 40, value 30 gives x = 0.5.
    if (in) {
        x = value >= high  ? 1.0f
            : value <= low ? 0.0f
                           : static_cast<float>(value - low) / static_cast<float>(high - low);
    } else {
        x = value <= low    ? 1.0f
            : value >= high ? 0.0f
                            : static_cast<float>(high - value) / static_cast<float>(high - low);
    }
    // With the power curve, a fade in and a fade out over the same range have squares that sum to
    // 1; with the gain curve the gains themselves do. At the midpoint that means 0.707 or 0.5
    // each.
    return curve == CrossfadeCurve::power ? std::sqrt(x) : x;
}

float velocityGain(const Region& region, int velocity) {
    const auto& curve = region.ampVelcurve;
    if (!curve.empty()) {
        // The points given, between 0 at velocity 0 and 1 at 127 unless those are given too.
        int lowVelocity = 0, highVelocity = 127;
        float lowGain = 0, highGain = 1;
        // Finds the neighbours on either side and so relies on the points being sorted. With the
        // single point 64 at gain 0.5, velocity 32 lies between 0 and 64 and gets 0.25.
        for (const VelocityPoint& point : curve) {
            if (point.velocity <= velocity) {
                lowVelocity = point.velocity;
                lowGain = point.gain;
            } else {
                highVelocity = point.velocity;
                highGain = point.gain;
                break;
            }
        }
        // Happens at velocity 127 when the curve has a point there; dividing would be 0 / 0.
        if (highVelocity == lowVelocity) return lowGain;
        return lowGain + (highGain - lowGain) * static_cast<float>(velocity - lowVelocity) /
                             static_cast<float>(highVelocity - lowVelocity);
    }
    // Full tracking gives the square of velocity / 127, about 0.25 at 64. Zero tracking gives 1 at
    // every velocity, and negative tracking makes harder notes quieter, down to 0 at -100 and
    // velocity 127.
    const double squared = (velocity / 127.0) * (velocity / 127.0);
    const double track = region.ampVeltrack / 100.0;
    return static_cast<float>(track >= 0 ? 1.0 - track * (1.0 - squared) : 1.0 + track * squared);
}

// An equal-power pan scaled so that the centre gives 1 on both sides; full right gives 0 and about
// 1.414. Because the centre is neutral, updateGains can multiply position and pan together.
void panGains(double pan, double& left, double& right) {
    const double angle = (std::clamp(pan, -100.0, 100.0) / 100.0 + 1.0) * M_PI / 4.0;
    left = std::sqrt(2.0) * std::cos(angle);
    right = std::sqrt(2.0) * std::sin(angle);
}

// The file a region's sample is read from; nothing for a generator and for a name that finds
// no file (a relative one without a folder to start from included).
std::optional<fs::path> sampleFile(FileResolver& resolver, const fs::path& folder, const Region& region) {
    if (generatorNamed(region.sample) != Generator::none || region.sample.empty()) return std::nullopt;
    if (folder.empty() && !fs::path(region.sample).is_absolute()) return std::nullopt;
    return resolver.resolve(folder, region.sample);
}

}  // namespace synth_detail

// Follows the same steps as Synth::install up to resolving the names, without touching the pool. A
// file that exists but cannot be decoded therefore counts as found here, while install counts it
// as missing.
std::optional<LoadReport> checkInstrumentFile(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    std::optional<Preprocessor::Result> expanded = Preprocessor::expandFile(absolute);
    if (!expanded) return std::nullopt;
    ParsedInstrument parsed = Parser::parse(expanded->text);
    LoadReport report = std::move(parsed.report);
    report.skippedDirectives = expanded->skippedDirectives;
    report.regions = parsed.regions.size();
    FileResolver resolver;
    for (const Region& region : parsed.regions) {
        if (generatorNamed(region.sample) != Generator::none ||
            synth_detail::sampleFile(resolver, absolute.parent_path(), region))
            continue;
        ++report.missingSamples;
        const std::string name = region.sample.empty() ? "(no sample)" : region.sample;
        auto& names = report.missingSampleNames;
        if (names.size() < Parser::reportedNames && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return report;
}

// Clears the previous instrument before looking at the new one, so a failed load leaves a silent
// synth that returns false. Nothing here takes a lock, so it must not overlap with render.
bool Synth::install(std::optional<Preprocessor::Result> expanded, const fs::path& folder) {
    regions_.clear();
    // Also lets go of the old samples before new ones are decoded, so both sets need not be in
    // memory together.
    play_.clear();
    for (auto& list : byKey_) list.clear();
    for (auto& list : releaseByKey_) list.clear();
    switchKeys_ = {};
    defaultSwitch_ = -1;
    report_ = {};
    // Voices hold raw pointers into play_ and the sample data released above, so they must go
    // before anything renders again.
    allocateVoices();
    eventCount_ = 0;
    resetPlayState();
    if (!expanded) return false;

    ParsedInstrument parsed = Parser::parse(expanded->text);
    // The parsed regions own their strings, so the expanded text can be freed before the samples
    // take up memory.
    expanded->text = {};
    report_ = std::move(parsed.report);
    report_.skippedDirectives = expanded->skippedDirectives;
    regions_ = std::move(parsed.regions);

    // Look every sample up once, then have the pool decode what it does not hold yet.
    FileResolver resolver;
    std::vector<fs::path> paths;
    std::map<std::string, std::size_t> pathIndex;
    std::vector<std::ptrdiff_t> regionPath(regions_.size(), -1);
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const auto resolved = synth_detail::sampleFile(resolver, folder, regions_[i]);
        if (!resolved) continue;
        // Regions that share a file also share one entry in `paths`; regionPath remembers which,
        // with -1 for none.
        const auto [at, inserted] = pathIndex.try_emplace(resolved->string(), paths.size());
        if (inserted) paths.push_back(*resolved);
        regionPath[i] = static_cast<std::ptrdiff_t>(at->second);
    }
    const auto samples = SamplePool::shared().acquire(paths);

    play_.reserve(regions_.size());
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const Region& region = regions_[i];
        PlayRegion play;
        play.region = region;
        play.generator = generatorNamed(region.sample);
        // Tables are built here, never on the render thread.
        if (play.generator != Generator::none) (void)Wavetables::shared();
        if (play.generator == Generator::none) {
            if (regionPath[i] >= 0) play.sample = samples[static_cast<std::size_t>(regionPath[i])];
            if (!play.sample) {
                ++report_.missingSamples;
                if (report_.missingSampleNames.size() < Parser::reportedNames) {
                    report_.missingSampleNames.push_back(region.sample.empty() ? "(no sample)" : region.sample);
                }
                // A skipped region gets no place in play_ and adds no key switches either.
                continue;
            }
            synth_detail::placeSample(play);
        }
        // The mask holds controllers that affect gain, so apply can pass over voices a change does
        // not concern. The ccRange controllers are absent because they are tested at note start,
        // not while a voice sounds.
        for (const auto* list : {&region.xfinCc, &region.xfoutCc}) {
            for (const ControllerRange& range : *list) synth_detail::markController(play, range.controller);
        }
        for (const auto* list : {&region.amplitudeOncc, &region.volumeOncc, &region.panOncc}) {
            for (const ControllerAmount& amount : *list) synth_detail::markController(play, amount.controller);
        }
        const auto index = static_cast<std::uint32_t>(play_.size());
        play_.push_back(std::move(play));
        // Only the keys an instrument names switch; without a range every key would.
        if (region.swLast >= 0) {
            if (region.swLokey >= 0 && region.swHikey >= 0) {
                for (int key = region.swLokey; key <= region.swHikey; ++key) {
                    switchKeys_[static_cast<std::size_t>(key)] = true;
                }
            }
            switchKeys_[static_cast<std::size_t>(region.swLast)] = true;
        }
        // The first playable region that names a default switch decides; later ones are ignored.
        if (region.swDefault >= 0 && defaultSwitch_ < 0) defaultSwitch_ = region.swDefault;
        // Such a region stays in play_ and is reported, and its switch settings above have
        // counted, but no key can start it.
        if (region.hikey < 0) continue;
        const bool onRelease = region.trigger == Trigger::release || region.trigger == Trigger::releaseKey;
        auto& lists = onRelease ? releaseByKey_ : byKey_;
        // Listing regions per key means a note visits just those that span it, in instrument
        // order. A lokey of -1 starts at key 0.
        for (int key = std::max<int>(0, region.lokey); key <= region.hikey; ++key) {
            lists[static_cast<std::size_t>(key)].push_back(index);
        }
    }
    // resetPlayState ran before the default was known, so the current switch is set again here.
    lastSwitch_ = defaultSwitch_;
    report_.regions = play_.size();
    return !play_.empty();
}

// Keeps the fixed queue sorted by delay without allocating. A full queue drops the new event and
// counts it.
void Synth::push(const Event& event) {
    if (eventCount_ >= eventCapacity) {
        ++droppedEvents_;
        return;
    }
    // Insert after every queued event of the same or an earlier delay.
    std::size_t at = eventCount_;
    // The strict comparison preserves arrival order among equal delays, so a note-off followed by
    // a note-on at the same frame stays in that order.
    while (at > 0 && events_[at - 1].delay > event.delay) {
        events_[at] = events_[at - 1];
        --at;
    }
    events_[at] = event;
    ++eventCount_;
}

namespace {
std::int32_t synthDelay(int delay) { return std::max(0, delay); }
}  // namespace

// Keys outside 0 ... 127 are ignored while velocities are clamped. The note takes effect when
// render reaches its delay.
void Synth::noteOn(int delay, int key, int velocity) {
    if (key < 0 || key > 127) return;
    push({Event::Type::noteOn, static_cast<std::uint8_t>(key), static_cast<std::int16_t>(std::clamp(velocity, 0, 127)),
          synthDelay(delay)});
}

void Synth::noteOff(int delay, int key, int /*velocity*/) {
    if (key < 0 || key > 127) return;
    push({Event::Type::noteOff, static_cast<std::uint8_t>(key), 0, synthDelay(delay)});
}

void Synth::cc(int delay, int controller, int value) {
    if (controller < 0 || controller > 127) return;
    push({Event::Type::cc, static_cast<std::uint8_t>(controller), static_cast<std::int16_t>(std::clamp(value, 0, 127)),
          synthDelay(delay)});
}

void Synth::pitchWheel(int delay, int value) {
    push({Event::Type::pitchWheel, 0, static_cast<std::int16_t>(std::clamp(value, -8192, 8191)), synthDelay(delay)});
}

void Synth::apply(const Event& event) noexcept {
    switch (event.type) {
        case Event::Type::noteOn:
            // A note-on of velocity 0 is a note-off, as on the wire.
            if (event.b <= 0) {
                endNote(event.a);
            } else {
                startNote(event.a, event.b);
            }
            break;
        case Event::Type::noteOff: endNote(event.a); break;
        case Event::Type::cc: {
            const std::uint8_t controller = event.a;
            // Stored before the gains are updated below, since updateGains reads the controllers
            // from this array.
            controllers_[controller] = static_cast<std::uint8_t>(event.b);
            if (controller == 64) setPedal(event.b >= 64);
            // Other controllers keep their values. Voices need a new step here because the wheel
            // is read from shared state, not from the voice.
            if (controller == 121) {
                // Reset controllers: the bend to centre and the pedal up.
                controllers_[64] = 0;
                setPedal(false);
                pitchWheel_ = 0;
                for (const std::uint32_t index : active_) updateStep(voices_[index]);
            }
            if (controller == 123) releaseAll();
            for (const std::uint32_t index : active_) {
                Voice& v = voices_[index];
                // Ramped, so that a controller move does not click.
                if (v.play && synth_detail::hasController(*v.play, controller)) updateGains(v, true);
            }
            break;
        }
        case Event::Type::pitchWheel:
            pitchWheel_ = event.b;
            for (const std::uint32_t index : active_) updateStep(voices_[index]);
            break;
    }
}

double Synth::nextRandom() noexcept {
    // splitmix64
    std::uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits times 2^-53 fill a double exactly and give 0 up to but not including 1.
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

// The caller passes in the note's velocity, sequence and random number, so a release region is
// judged by the same values as the note it follows. Switches and controllers are read as they
// stand now.
bool Synth::regionMatches(const PlayRegion& play, int velocity, std::uint32_t sequence, double random) const noexcept {
    const Region& r = play.region;
    if (velocity < r.lovel || velocity > r.hivel) return false;
    // The sequence counts from 0 and positions from 1: with length 3 and position 2, a region
    // plays on sequence 1, 4, 7 and so on. The length must not be 0.
    if (sequence % r.seqLength != static_cast<std::uint32_t>(r.seqPosition - 1)) return false;
    // Ranges exclude their upper end, so 0 ... 0.5 and 0.5 ... 1 never both match.
    if (random < r.lorand || (random >= r.hirand && r.hirand < 1)) return false;
    if (r.swLast >= 0 && lastSwitch_ != r.swLast) return false;
    if (r.swDown >= 0 && !keys_[static_cast<std::size_t>(r.swDown)].held) return false;
    if (r.swUp >= 0 && keys_[static_cast<std::size_t>(r.swUp)].held) return false;
    for (const ControllerRange& range : r.ccRange) {
        const std::uint8_t value = controllers_[range.controller];
        if (value < range.low || value > range.high) return false;
    }
    return true;
}

void Synth::startNote(int key, int velocity) noexcept {
    const auto k = static_cast<std::size_t>(key);
    KeyState& state = keys_[k];
    // The key's own earlier note is left out, so striking a held key again still counts as a first
    // note when no other key is down.
    const bool othersHeld = heldKeys_ - (state.held ? 1 : 0) > 0;
    // Must come before matching, so that a key which both switches and sounds already uses its own
    // setting.
    if (switchKeys_[k]) lastSwitch_ = key;
    // Advances on every note of this key, whether or not a region matches. The one random number
    // is likewise shared by all regions of the note, so random layers exclude each other.
    const std::uint32_t sequence = state.sequence++;
    const double random = nextRandom();
    // Gives this note's voices a common mark, by which chokeGroup spares voices that start
    // together.
    ++noteCounter_;
    for (const std::uint32_t index : byKey_[k]) {
        const PlayRegion& play = play_[index];
        const Trigger trigger = play.region.trigger;
        if (trigger == Trigger::first && othersHeld) continue;
        if (trigger == Trigger::legato && !othersHeld) continue;
        if (!regionMatches(play, velocity, sequence, random)) continue;
        startVoice(play, key, velocity, 1.0f, false);
    }
    // A repeated note-on without a note-off must not count the key twice, since endNote subtracts
    // once.
    if (!state.held) ++heldKeys_;
    state.held = true;
    // Striking the key again cancels a release trigger that was waiting for the pedal.
    state.pedalHeld = false;
    // Kept for the release regions, which start later but match against this note.
    state.velocity = static_cast<std::uint8_t>(velocity);
    state.noteSequence = sequence;
    state.random = random;
    state.onTime = now_;
}

void Synth::endNote(int key) noexcept {
    KeyState& state = keys_[static_cast<std::size_t>(key)];
    // A note-off for a key that sounds no note (or a velocity-0 note-on) triggers nothing.
    if (!state.held) return;
    state.held = false;
    --heldKeys_;
    ++noteCounter_;
    // release_key regions sound at the key's release whatever the pedal does.
    for (const std::uint32_t index : releaseByKey_[static_cast<std::size_t>(key)]) {
        const PlayRegion& play = play_[index];
        if (play.region.trigger != Trigger::releaseKey) continue;
        if (!regionMatches(play, state.velocity, state.noteSequence, state.random)) continue;
        startVoice(play, key, state.velocity, 1.0f, true);
    }
    // With the pedal down, the voices are marked to ring on and the release regions wait; setPedal
    // later does both parts.
    if (pedal_) {
        state.pedalHeld = true;
        for (const std::uint32_t index : active_) {
            Voice& v = voices_[index];
            if (v.key == key && !v.released) v.sustained = true;
        }
        return;
    }
    releaseKey(key);
    triggerRelease(key);
}

void Synth::triggerRelease(int key) noexcept {
    const KeyState& state = keys_[static_cast<std::size_t>(key)];
    // Counts up to the moment of release, which under the pedal is when the pedal lifts. With an
    // rtDecay of 6 dB per second, a 2 second note starts its release sample at -12 dB, about 0.25.
    const double seconds = static_cast<double>(now_ - state.onTime) / sampleRate_;
    ++noteCounter_;
    for (const std::uint32_t index : releaseByKey_[static_cast<std::size_t>(key)]) {
        const PlayRegion& play = play_[index];
        if (play.region.trigger != Trigger::release) continue;
        if (!regionMatches(play, state.velocity, state.noteSequence, state.random)) continue;
        const float decay = synth_detail::decibelsToGain(-play.region.rtDecay * seconds);
        startVoice(play, key, state.velocity, decay, true);
    }
}

// Repeated values change nothing, and pressing just sets the flag. Lifting first releases the
// sustained voices and then starts the release regions of keys let go meanwhile; keys still held
// are not affected.
void Synth::setPedal(bool down) noexcept {
    if (down == pedal_) return;
    pedal_ = down;
    if (down) return;
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        if (v.sustained) releaseVoice(v);
    }
    for (int key = 0; key < 128; ++key) {
        KeyState& state = keys_[static_cast<std::size_t>(key)];
        if (!state.pedalHeld) continue;
        state.pedalHeld = false;
        triggerRelease(key);
    }
}

// The voice keeps its slot for the short fade but leaves the count at once, making room for its
// successor. The test keeps a second call from lowering playing_ twice.
void Synth::fadeOut(Voice& v) noexcept {
    v.envelope.fade(fadeFrames_);
    if (v.counted) --playing_;
    v.counted = false;
}

// Picks the oldest voice in its release stage, or the oldest of all when none is releasing. Voices
// already fading are passed over, as cutting them would make no room.
void Synth::steal() noexcept {
    Voice* victim = nullptr;
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        if (!v.counted) continue;
        const bool releasing = v.envelope.stage == Envelope::Stage::release;
        const bool victimReleasing = victim && victim->envelope.stage == Envelope::Stage::release;
        if (!victim || (releasing && !victimReleasing) ||
            (releasing == victimReleasing && v.started < victim->started)) {
            victim = &v;
        }
    }
    if (victim) fadeOut(*victim);
}

// Makes room under the region's polyphony (among the voices of its polyphony group, or of the
// region itself outside groups) and note polyphony (the same, on one key).
void Synth::limitPolyphony(const PlayRegion& play, int key) noexcept {
    const Region& region = play.region;
    const auto sameGroup = [&](const Voice& v) {
        return region.group != 0 ? v.play->region.group == region.group : v.play == &play;
    };
    if (region.polyphony > 0) {
        // Repeats until the new voice fits: with a limit of 2 and two voices counted, one is
        // faded. Each fade removes a voice from the next count, so the loop ends.
        for (;;) {
            int count = 0;
            Voice* oldest = nullptr;
            for (const std::uint32_t index : active_) {
                Voice& v = voices_[index];
                if (!v.counted || !sameGroup(v)) continue;
                ++count;
                if (!oldest || v.started < oldest->started) oldest = &v;
            }
            if (count < region.polyphony || !oldest) break;
            fadeOut(*oldest);
        }
    }
    // Counts just the unreleased voices on this key and releases the oldest instead of fading it,
    // so its normal release is heard. Release-triggered voices arrive with noKey and skip this.
    if (region.notePolyphony > 0 && key != noKey) {
        for (;;) {
            int count = 0;
            Voice* oldest = nullptr;
            for (const std::uint32_t index : active_) {
                Voice& v = voices_[index];
                if (!v.counted || v.released || v.key != key || !sameGroup(v)) continue;
                ++count;
                if (!oldest || v.started < oldest->started) oldest = &v;
            }
            if (count < region.notePolyphony || !oldest) break;
            releaseVoice(*oldest);
            oldest->released = true;  // one-shot voices too, so that the count drops
        }
    }
}

void Synth::chokeGroup(std::int64_t group) noexcept {
    if (group == 0) return;
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        // The note mark protects voices begun by the same event, so layers in one group that cut
        // each other can still start together.
        if (!v.play || v.play->region.offBy != group || v.note == noteCounter_ || !v.counted) continue;
        // Releases the envelope directly because releaseVoice would leave a one-shot playing on.
        if (v.play->region.offMode == OffMode::normal) {
            v.released = true;
            v.sustained = false;
            v.looping = v.looping && !v.releaseLoop;
            v.envelope.release();
        } else {
            fadeOut(v);
        }
    }
}

// The returned slot is listed in active_ either way: a free one is added here and a reused fade is
// there already. Its old contents remain until startVoice overwrites them.
Synth::Voice* Synth::freeVoice() noexcept {
    if (!freeList_.empty()) {
        const std::uint32_t index = freeList_.back();
        freeList_.pop_back();
        active_.push_back(index);
        return &voices_[index];
    }
    // Every slot busy with fades: cut the quietest fade short; it is already nearly silent.
    Voice* quietest = nullptr;
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        if (!v.counted && (!quietest || v.envelope.level < quietest->envelope.level)) {
            quietest = &v;
        }
    }
    return quietest;
}

void Synth::updateStep(Voice& v) const noexcept {
    if (v.kind == Voice::Kind::noise || v.kind == Voice::Kind::silence) return;
    // The wheel reaches one step further down than up; clipping makes both extremes a full bend.
    const int wheel = std::max(pitchWheel_, -8191);
    // bendDown is normally negative: -200 at full down gives -(-200) * -1 = -200 cents.
    v.bendTarget = wheel >= 0 ? v.bendUp * (wheel / 8191.0) : -v.bendDown * (wheel / 8191.0);
    // Without smoothing the bend jumps straight to its target, which also keeps renderVoice from
    // treating the voice as gliding.
    if (v.bendSmoothing <= 0) v.bendCents = v.bendTarget;
    double ratio = v.baseRatio * std::exp2(v.bendCents / 1200.0);
    if (v.kind == Voice::Kind::table) {
        // Cycles per frame, kept below the Nyquist frequency.
        ratio = std::min(ratio, 0.4999);
        // A step of 0 would never advance, hence the minimum of 1.
        v.step = std::max<std::int64_t>(1, static_cast<std::int64_t>(ratio * synth_detail::fixedOne));
        return;
    }
    ratio = std::min(ratio, synth_detail::maxSampleRatio);
    // The minimum matters here as well: sampledFramesLeft divides by the step and reads its sign
    // as the direction.
    const auto step = std::max<std::int64_t>(1, static_cast<std::int64_t>(ratio * synth_detail::fixedOne));
    v.step = v.play && v.play->region.direction == Direction::reverse ? -step : step;
}

void Synth::updateGains(Voice& v, bool ramp) const noexcept {
    const Region& r = v.play->region;
    const auto value = [&](std::uint8_t controller) { return controllers_[controller] / 127.0; };
    double amplitude = r.amplitude;
    // A controller at 127 adds its full amount, at 64 about half. The sums are limited afterwards,
    // so several controllers may offset one another first.
    for (const ControllerAmount& a : r.amplitudeOncc) amplitude += a.amount * value(a.controller);
    double volume = r.volume;
    for (const ControllerAmount& a : r.volumeOncc) volume += a.amount * value(a.controller);
    double pan = r.pan;
    for (const ControllerAmount& a : r.panOncc) pan += a.amount * value(a.controller);
    double crossfade = 1;
    for (const ControllerRange& x : r.xfinCc) {
        crossfade *= synth_detail::crossfade(controllers_[x.controller], x.low, x.high, true, r.xfCccurve);
    }
    for (const ControllerRange& x : r.xfoutCc) {
        crossfade *= synth_detail::crossfade(controllers_[x.controller], x.low, x.high, false, r.xfCccurve);
    }
    const double gain = v.staticGain * std::pow(10.0, std::clamp(volume, -144.0, 48.0) / 20.0) *
                        std::clamp(amplitude, 0.0, 100.0) / 100.0 * crossfade;
    double positionLeft, positionRight, panLeft, panRight;
    synth_detail::panGains(r.position, positionLeft, positionRight);
    synth_detail::panGains(pan, panLeft, panRight);
    // Width sets how the source channels spread: 100 keeps them apart, 0 sends half of each to
    // both sides, and -100 swaps them. Each output's two gains add up to the same total at any
    // width, so a mono sample is unaffected.
    const double width = r.width / 100.0;
    const double left = gain * positionLeft * panLeft, right = gain * positionRight * panRight;
    const std::array<float, 4> target{
        static_cast<float>(left * (1 + width) / 2), static_cast<float>(left * (1 - width) / 2),
        static_cast<float>(right * (1 - width) / 2), static_cast<float>(right * (1 + width) / 2)};
    v.gainTarget = target;
    if (!ramp) {
        v.gain = target;
        v.gainStep = {};
        v.rampRemaining = 0;
        return;
    }
    // Starts from the present gain, so a change during a running ramp bends its course without a
    // jump.
    for (std::size_t k = 0; k < 4; ++k) v.gainStep[k] = (target[k] - v.gain[k]) / static_cast<float>(rampFrames_);
    v.rampRemaining = rampFrames_;
}

// Room is made in a set order: choked voices go first, then those over the region's limits, then
// one more if the total is still full. Each step lowers the counts the next one reads, and a slot
// is taken last.
void Synth::startVoice(const PlayRegion& play, int key, int velocity, float extraGain, bool onRelease) noexcept {
    const Region& region = play.region;
    chokeGroup(region.group);
    limitPolyphony(play, onRelease ? noKey : key);
    if (playing_ >= voiceLimit_) steal();
    Voice* v = freeVoice();
    if (!v) return;
    *v = Voice{};
    v->play = &play;
    // Release-triggered voices belong to no key: note-offs and the pedal leave them be.
    v->key = onRelease ? noKey : static_cast<std::uint8_t>(key);
    v->started = ++startCounter_;
    v->note = noteCounter_;
    v->bendUp = region.bendUp;
    v->bendDown = region.bendDown;
    v->counted = true;
    // Counting as released from the start also keeps such voices out of note polyphony.
    v->released = onRelease;
    if (region.bendSmooth > 0) {
        // The share of the bend distance left after one frame. After bendSmooth milliseconds the
        // distance has shrunk to 1/e, about 37 percent.
        v->bendSmoothing = std::exp(-1000.0 / (region.bendSmooth * sampleRate_));
    }

    // Cents become a ratio: key 72 with centre 60 and 100 cents per key is 1200 cents, so the
    // pitch doubles.
    const double pitch = std::exp2(
        ((key - region.pitchKeycenter) * double(region.pitchKeytrack) + region.tune + region.transpose * 100.0) /
        1200.0);
    if (play.sample) {
        const SampleData& sample = *play.sample;
        v->kind = sample.channels == 2 ? Voice::Kind::stereo : Voice::Kind::mono;
        v->data = sample.data.data();
        // Corrects for the sample's own rate as well: 44100 Hz in a 48000 Hz output steps 0.91875
        // frames at the original pitch.
        v->baseRatio = pitch * sample.sampleRate / sampleRate_;
        // A sample has at most 2^28 frames, so the shifted end reaches at most 2^60 and fits in 64
        // bits.
        v->endPosition = play.endFrame << 32;
        v->lowPosition = play.startFrame << 32;
        v->loopStartPosition = play.loopStart << 32;
        v->loopEndPosition = play.loopEnd << 32;
        v->oneShot = play.loopMode == LoopMode::oneShot;
        const bool loops = play.loopMode == LoopMode::loopContinuous || play.loopMode == LoopMode::loopSustain;
        // A reversed region plays its span once; a release-triggered one never waits on a loop.
        v->looping = loops && region.direction == Direction::forward && !onRelease;
        v->releaseLoop = play.loopMode == LoopMode::loopSustain;
        if (region.direction == Direction::reverse) {
            v->position = (play.endFrame - 1) << 32;
            // An empty span is placed below its lower bound, so sampledFramesLeft reports it as
            // ended before anything is read.
            if (play.endFrame <= play.startFrame) v->position = v->lowPosition - 1;
        } else {
            v->position = play.startFrame << 32;
        }
    } else {
        switch (play.generator) {
            case Generator::noise: v->kind = Voice::Kind::noise; break;
            case Generator::silence: v->kind = Voice::Kind::silence; break;
            default: v->kind = Voice::Kind::table; break;
        }
        v->generator = play.generator;
        const double keycenterHz = 440.0 * std::exp2((region.pitchKeycenter - 69) / 12.0);
        // For tables the ratio is in cycles per output frame: 440 Hz at 48000 Hz is about 0.0092.
        v->baseRatio = keycenterHz * pitch / sampleRate_;
        // The start counter gives each voice a different sequence, and the set low bit rules out
        // zero.
        v->noise = static_cast<std::uint32_t>(startCounter_ * 2654435761u) | 1u;
    }
    // A new voice starts at the bend as it stands; only later moves glide.
    const double smoothing = v->bendSmoothing;
    // Zero smoothing makes updateStep copy the target into bendCents; the real value goes back
    // right after.
    v->bendSmoothing = 0;
    updateStep(*v);
    v->bendSmoothing = smoothing;

    const float velocityCrossfade =
        synth_detail::crossfade(velocity, region.xfinLovel, region.xfinHivel, true, region.xfVelcurve) *
        synth_detail::crossfade(velocity, region.xfoutLovel, region.xfoutHivel, false, region.xfVelcurve);
    // These factors are fixed for the voice's life; updateGains multiplies in whatever controllers
    // can change.
    v->staticGain = volumeGain_ * synth_detail::velocityGain(region, velocity) * velocityCrossfade * extraGain;
    // No ramp, since nothing has sounded yet and the envelope shapes the attack.
    updateGains(*v, false);
    v->envelope.start(region.ampeg, sampleRate_);
    ++playing_;
    activeCount_.store(playing_, std::memory_order_relaxed);
}

// Repeated calls do nothing more. A sustain loop is left so the sample can run to its end, while a
// continuous loop goes on under the release stage.
void Synth::releaseVoice(Voice& v) noexcept {
    v.sustained = false;
    if (v.released) return;
    v.released = true;
    if (v.releaseLoop) v.looping = false;
    // A one-shot plays its sample through whatever the key does.
    if (!v.oneShot) v.envelope.release();
}

void Synth::releaseKey(int key) noexcept {
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        if (v.key == key) releaseVoice(v);
    }
}

// Reaches further than releaseVoice: one-shots and release-triggered voices are let go too.
// Clearing pedalHeld keeps a later pedal lift from starting release regions for these notes.
void Synth::releaseAll() noexcept {
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        v.released = true;
        v.sustained = false;
        if (v.releaseLoop) v.looping = false;
        v.envelope.release();
    }
    for (auto& state : keys_) state.pedalHeld = false;
}

void Synth::renderVoices(float* left, float* right, int frames) noexcept {
    const auto smooth = [this](Voice& v, std::uint32_t chunk) {
        // Raising the factor to the chunk length gives the same curve however the frames are
        // divided. Within 0.01 cent the bend snaps to its target, which ends the glide.
        const double remaining = (v.bendCents - v.bendTarget) * std::pow(v.bendSmoothing, double(chunk));
        v.bendCents = std::abs(remaining) < 0.01 ? v.bendTarget : v.bendTarget + remaining;
        updateStep(v);
    };
    for (std::size_t i = 0; i < active_.size();) {
        const std::uint32_t index = active_[i];
        Voice& v = voices_[index];
        if (synth_detail::renderVoice(v, left, right, static_cast<std::uint32_t>(frames), cubic_, smooth)) {
            ++i;
            continue;
        }
        if (v.counted) --playing_;
        v.counted = false;
        v.envelope.enter(Envelope::Stage::done, 0);
        // The last index takes the place of the ended voice, so i stays put to render that one
        // next. The slot itself does not move, and pointers to other voices remain valid.
        active_[i] = active_.back();
        active_.pop_back();
        freeList_.push_back(index);
    }
}

void Synth::render(float* left, float* right, int frames) noexcept {
    // Without a usable buffer the queued events are discarded, not kept for the next call.
    if (frames <= 0 || !left || !right) {
        eventCount_ = 0;
        return;
    }
    // Voices add to the buffers, so these must start at zero.
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    const std::uint64_t blockStart = now_;
    std::size_t next = 0;
    int cursor = 0;
    while (cursor < frames) {
        // Events read now_ as their own time, which note lengths in triggerRelease depend on.
        now_ = blockStart + static_cast<std::uint64_t>(cursor);
        // Events at or before the cursor (those beyond the block count as its last frame).
        while (next < eventCount_ && std::min(events_[next].delay, frames - 1) <= cursor) apply(events_[next++]);
        // Every event up to the cursor has been applied, so the next boundary lies beyond it and
        // each pass moves forward. In a block of 64 frames, an event with delay 100 is applied at
        // frame 63.
        int until = next < eventCount_ ? std::min<int>(events_[next].delay, frames - 1) : frames;
        until = std::min(until, cursor + samplesPerBlock_);
        renderVoices(left + cursor, right + cursor, until - cursor);
        cursor = until;
    }
    now_ = blockStart + static_cast<std::uint64_t>(frames);
    // Late events were pulled in to the last frame, so the whole queue has been applied by now.
    eventCount_ = 0;
    activeCount_.store(playing_, std::memory_order_relaxed);
}

}  // namespace qarn::sfz
