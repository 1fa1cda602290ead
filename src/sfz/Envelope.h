/*
 * Computes one voice's envelope as a state machine that sets up a multiplier and an addend per
 * stage. start() fills in the stage lengths and enters the delay; after that, advance() is to be
 * called whenever the remaining frames are used up, as nothing here counts them down. release()
 * and fade() leave the normal sequence early, from whatever level has been reached. Every change
 * of stage goes through enter(), which keeps stage, remaining, mul and add consistent.
 */
#pragma once
#include <cmath>
#include <cstdint>

#include "sfz/Region.h"

namespace qarn::sfz {

// The delay-attack-hold-decay-sustain-release amplitude envelope of one voice, counted in frames
// so that stage times are exact. Within a stage the level follows level = level * mul + add each
// frame: linear attack, exponential decay and release. The release ends 80 dB down, where
// the voice stops; a steal fades linearly to zero.
struct Envelope {
    enum class Stage : std::uint8_t { delay, attack, hold, decay, sustain, release, fade, done };

    // An envelope that was never started counts as finished, and release() and fade() do nothing
    // to it.
    Stage stage = Stage::done;
    std::uint32_t remaining = 0;  // frames left in the stage
    float level = 0;
    float mul = 1;
    float add = 0;
    float sustainLevel = 1;
    std::uint32_t attackFrames = 0, holdFrames = 0, decayFrames = 0, releaseFrames = 0;
    float startLevel = 0;

    static constexpr float releaseFloor = 1e-4f;  // -80 dB
    static constexpr float decayTarget = 1e-3f;   // -60 dB of the distance to the sustain level
    // Finite in fact: about 24.9 hours at 48 kHz. advance() sets it again when it runs out in
    // sustain.
    static constexpr std::uint32_t forever = 0xFFFFFFFFu;

    static std::uint32_t framesOf(float seconds, double sampleRate) {
        const double frames = static_cast<double>(seconds) * sampleRate;
        // Written as a negation so that NaN gives 0 as well. The cap below keeps the conversion in
        // range and under forever. At 44100 Hz, 0.01 s is 441 frames, while 0.00001 s rounds to 0
        // and the stage is skipped.
        if (!(frames > 0)) return 0;
        return frames >= 4.0e9 ? 4000000000u : static_cast<std::uint32_t>(std::llround(frames));
    }

    void start(const EnvelopeParams& params, double sampleRate) {
        attackFrames = framesOf(params.attack, sampleRate);
        holdFrames = framesOf(params.hold, sampleRate);
        decayFrames = framesOf(params.decay, sampleRate);
        releaseFrames = framesOf(params.release, sampleRate);
        // Sustain and start are percentages: 50 becomes 0.5.
        sustainLevel = params.sustain / 100.0f;
        startLevel = params.start / 100.0f;
        level = 0;
        // Must come last. With no delay, enter() runs straight on into the later stages and reads
        // the lengths and levels set above.
        enter(Stage::delay, framesOf(params.delay, sampleRate));
    }

    // Enters `next` with `frames` frames, skipping stages of no length.
    void enter(Stage next, std::uint32_t frames) {
        // A skipped stage leaves the level it would have ended on, and the loop goes on to its
        // successor. With all times 0 and a sustain of 100, one call passes from delay to sustain
        // at level 1. Stages only move forward, so the loop ends.
        for (;;) {
            stage = next;
            remaining = frames;
            // These values hold the level still, which is what delay, hold and sustain need.
            mul = 1;
            add = 0;
            switch (stage) {
                case Stage::delay:
                    level = 0;
                    if (frames > 0) return;
                    level = startLevel;
                    next = Stage::attack;
                    frames = attackFrames;
                    continue;
                case Stage::attack:
                    if (frames > 0) {
                        // Spreads only the distance still to go: from a start level of 0.2 over 4
                        // frames, each frame adds 0.2.
                        add = (1.0f - level) / static_cast<float>(frames);
                        return;
                    }
                    level = 1;
                    next = Stage::hold;
                    frames = holdFrames;
                    continue;
                case Stage::hold:
                    level = 1;
                    if (frames > 0) return;
                    next = Stage::decay;
                    frames = decayFrames;
                    continue;
                case Stage::decay:
                    if (frames > 0 && level > sustainLevel) {
                        // After all frames the gap to the sustain level has shrunk to a
                        // thousandth. From 1 to 0.5 in 3 frames, mul is 0.1 and add 0.45, giving
                        // 0.55, 0.505 and 0.5005; entering sustain then sets exactly 0.5. With a
                        // sustain of 100 there is no gap and decay is skipped.
                        mul = static_cast<float>(std::pow(double(decayTarget), 1.0 / frames));
                        add = sustainLevel * (1.0f - mul);
                        return;
                    }
                    level = sustainLevel;
                    next = Stage::sustain;
                    frames = forever;
                    continue;
                case Stage::sustain:
                    level = sustainLevel;
                    // A sustain level of 0 ends the voice here instead of holding it silent until
                    // its release.
                    if (level > 0) return;
                    next = Stage::done;
                    frames = 0;
                    continue;
                case Stage::release:
                    if (frames > 0 && level > 0) {
                        // The drop is relative to the level at release: over 4 frames mul is 0.1,
                        // so 0.5 falls to 0.00005 before done sets 0. A release during the delay
                        // starts at level 0 and finishes at once.
                        mul = static_cast<float>(std::pow(double(releaseFloor), 1.0 / frames));
                        return;
                    }
                    next = Stage::done;
                    frames = 0;
                    continue;
                case Stage::fade:
                    if (frames > 0 && level > 0) {
                        // From 0.8 over 4 frames, each frame takes off 0.2.
                        add = -level / static_cast<float>(frames);
                        return;
                    }
                    next = Stage::done;
                    frames = 0;
                    continue;
                case Stage::done:
                    level = 0;
                    remaining = forever;
                    return;
            }
        }
    }

    // After a stage's frames have run out.
    void advance() {
        switch (stage) {
            case Stage::delay:
                // Set outright, as the attack's end is below, so rounding gathered over the frames
                // is not carried into the next stage.
                level = startLevel;
                enter(Stage::attack, attackFrames);
                break;
            case Stage::attack:
                level = 1;
                enter(Stage::hold, holdFrames);
                break;
            case Stage::hold: enter(Stage::decay, decayFrames); break;
            case Stage::decay: enter(Stage::sustain, forever); break;
            case Stage::sustain: remaining = forever; break;
            case Stage::release:
            case Stage::fade:
            case Stage::done: enter(Stage::done, 0); break;
        }
    }

    void release() {
        // A second release must not restart the full release time, and a fade must not be
        // stretched into a release.
        if (stage == Stage::release || stage == Stage::fade || stage == Stage::done) return;
        enter(Stage::release, releaseFrames);
    }

    void fade(std::uint32_t frames) {
        // A release or an earlier fade may be cut short: the new fade starts from the current
        // level.
        if (stage == Stage::done) return;
        enter(Stage::fade, frames);
    }

    bool finished() const { return stage == Stage::done; }
};

}  // namespace qarn::sfz
