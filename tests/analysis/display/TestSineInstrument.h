/*
 * Plays one sine voice from a queue of timed note events and hands out such voices through a
 * counting registry. Note calls fill the queue, and the next renderQuantum applies them at their
 * frame offsets and then empties it. The sounding note, its amplitude and its phase carry over
 * between quanta, so a note may span several.
 */
#pragma once
// A plug-in instrument for the display analysis tests: a sine per note whose level comes from the
// instrument state, lent to renders through a registry installed for the test. Its phase starts
// at every note, so equal notes render equal samples whichever render plays them.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PluginInstrumentRegistry.h"

namespace qarn::testing {

// There is one voice: a new note replaces the sounding one at once, without a fade.
class TestSineInstrument : public ExternalInstrumentBackend {
public:
    TestSineInstrument(double sampleRate, float level) : sampleRate_(sampleRate), level_(level) {}

    LoadResult loadSound(const Sound&, const URLResolver&) override { return {}; }
    void noteOn(std::uint8_t, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override {
        push({delay, note, velocity, true});
    }
    void noteOff(std::uint8_t, std::uint8_t note, std::uint32_t delay) override { push({delay, note, 0, false}); }
    void cc(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void pitchBend(std::uint8_t, std::uint16_t, std::uint32_t) override {}
    // Pan runs from 0 to 1 with 0.5 as the centre, where both channels get factor 1; at 0 the left
    // gets 2 and the right 0.
    void setPan(float pan) override { pan_ = pan; }
    // Stops the voice at once but leaves queued events in place, so a waiting note-on still
    // sounds.
    void allNotesOff() override { sounding_ = false; }
    void setEffectChain(zfx_chain*) override {}
    void setEffectChain(zfx_chain*, std::shared_ptr<const ZFXProcessor>) override {}
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer>) override {}
    void setGain(float gain) override { gain_ = gain; }
    std::string debugLabel() const override { return "test sine"; }
    void setDebugLabel(std::string) override {}

    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        for (std::int64_t i = 0; i < frames; ++i) {
            for (std::size_t e = 0; e < count_; ++e) {
                // A delay counts frames from the start of this quantum and must be below the frame
                // count to take effect, as the queue is cleared at the end. Events on the same
                // frame apply in the order they were queued.
                if (events_[e].delay != std::uint32_t(i)) continue;
                if (events_[e].on) {
                    sounding_ = true;
                    note_ = events_[e].note;
                    // Level and velocity are fixed at the note's start: level 0.5 with velocity 64
                    // gives about 0.25. Gain and pan are read per sample and also affect a
                    // sounding note.
                    amplitude_ = level_ * float(events_[e].velocity) / 127.0f;
                    phase_ = 0;
                } else if (events_[e].note == note_) {
                    // Reached just for the note that is sounding, so a late note-off for a
                    // replaced note does not cut its successor.
                    sounding_ = false;
                }
            }
            float value = 0;
            if (sounding_) {
                // Equal temperament around note 69 at 440 Hz; note 81 gives 880 Hz.
                const double hz = 440.0 * std::pow(2.0, (double(note_) - 69.0) / 12.0);
                value = amplitude_ * gain_ * float(std::sin(2.0 * M_PI * hz * double(phase_) / sampleRate_));
                ++phase_;
            }
            left[i] = value * (1.0f - pan_) * 2.0f;
            right[i] = value * pan_ * 2.0f;
        }
        count_ = 0;
    }

private:
    struct Event {
        std::uint32_t delay;
        std::uint8_t note;
        std::uint8_t velocity;
        bool on;
    };
    void push(Event event) {
        // At most 64 events fit in one quantum; further ones are dropped.
        if (count_ < events_.size()) events_[count_++] = event;
    }

    double sampleRate_;
    float level_;
    float pan_ = 0.5f;
    float gain_ = 1;
    std::array<Event, 64> events_{};
    std::size_t count_ = 0;
    bool sounding_ = false;
    std::uint8_t note_ = 0;
    float amplitude_ = 0;
    // Samples since the note began, kept as an integer so that the sine's argument gathers no
    // rounding error.
    std::int64_t phase_ = 0;
};

// Lends a fresh test sine for every "ext:" track; the state's first byte is its level in percent.
class TestSineRegistry : public PluginInstrumentRegistry {
public:
    std::shared_ptr<ExternalInstrumentBackend> backend(const std::string&, const std::string&, double sampleRate,
                                                       const std::vector<std::uint8_t>& state) override {
        ++lent;
        // An empty state gives level 0.05, and a first byte of 50 gives 0.5.
        return std::make_shared<TestSineInstrument>(sampleRate, state.empty() ? 0.05f : float(state[0]) / 100.0f);
    }
    // Goes through backend, so the count in lent covers both ways of getting an instrument.
    std::shared_ptr<ExternalInstrumentBackend> renderInstance(const std::string& trackID, const std::string& soundID,
                                                              double sampleRate,
                                                              const std::vector<std::uint8_t>& state) override {
        return backend(trackID, soundID, sampleRate, state);
    }
    int lent = 0;
};

}  // namespace qarn::testing
