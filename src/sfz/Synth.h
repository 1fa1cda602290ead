#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sfz/Envelope.h"
#include "sfz/Preprocessor.h"
#include "sfz/Region.h"
#include "sfz/SamplePool.h"

namespace qarn::sfz {

// One instance of the SFZ sampler engine, loaded with one instrument.
//
// Set the sample rate, the largest block, the voice count and the volume first, then load. Events
// (note on and off, controllers, pitch wheel) carry a delay in frames from the start of the next
// rendered block; events at one delay keep their arrival order. Events and `render` come from one
// thread at a time (the render thread); `render` overwrites both buffers and never allocates,
// locks, logs or throws. Everything else, destruction included, happens off the render thread
// while no render runs.
class Synth {
public:
    static constexpr int maxBlock = 512;
    static constexpr int maxVoices = 8192;
    static constexpr std::size_t eventCapacity = 1024;
    // A stolen voice fades out over this long instead of stopping dead.
    static constexpr double stealFadeSeconds = 0.002;

    Synth();
    ~Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    void setSampleRate(double sampleRate);
    void setSamplesPerBlock(int frames);
    void setNumVoices(int voices);
    void setVolume(float decibels);
    double sampleRate() const { return sampleRate_; }
    int numVoices() const { return voiceLimit_; }

    // Loads an instrument file; false when it cannot be read or no region of it can play.
    bool loadFile(const std::filesystem::path& path);
    // Loads instrument text; sample paths and includes resolve from the folder of `virtualPath`
    // (a text of generators only needs none, e.g. "gm-osc://kit-0").
    bool loadString(const std::string& virtualPath, std::string_view text);
    // What the last load read and left out.
    const LoadReport& loadReport() const { return report_; }
    // The regions of the loaded instrument, as read.
    const std::vector<Region>& regions() const { return regions_; }

    void noteOn(int delay, int key, int velocity);
    void noteOff(int delay, int key, int velocity);
    void cc(int delay, int controller, int value);
    // -8192 ... 8191; 0 is the centre.
    void pitchWheel(int delay, int value);

    void render(float* left, float* right, int frames) noexcept;

    // Voices sounding, not counting those fading out after a steal; never above the voice count.
    int activeVoices() const { return activeCount_.load(std::memory_order_relaxed); }
    // Events dropped because more than `eventCapacity` came before one block.
    std::uint64_t droppedEvents() const { return droppedEvents_; }

    // The seed of the instance's random source (lorand/hirand), applied now and at every load, so
    // that two renders of one event stream are identical.
    void setRandomSeed(std::uint64_t seed);
    // Four-point interpolation for samples played at or below their own pitch (on by default);
    // off, every sample voice interpolates linearly.
    void setCubicInterpolation(bool on) { cubic_ = on; }

    // A region ready to play: the region, its sample (null for a generator) and values computed once.
    struct PlayRegion {
        Region region;
        Generator generator = Generator::none;
        std::shared_ptr<const SampleData> sample;
        LoopMode loopMode = LoopMode::noLoop;  // never unset
        std::int64_t startFrame = 0;           // offset
        std::int64_t endFrame = 0;             // exclusive
        std::int64_t loopStart = 0, loopEnd = 0;
        // Controllers the region's gains follow.
        std::array<std::uint64_t, 2> controllerMask{};
    };

    struct Voice {
        enum class Kind : std::uint8_t { mono, stereo, table, noise, silence };
        Kind kind = Kind::silence;
        bool released = false;
        bool sustained = false;  // note-off came while the sustain pedal was down
        bool counted = false;    // counts towards the voice limit (not yet stolen)
        bool oneShot = false;
        bool looping = false;
        bool releaseLoop = false;  // loop_sustain: the loop ends at the release
        std::uint8_t key = 0;      // noKey for release-triggered voices
        const PlayRegion* play = nullptr;
        const float* data = nullptr;  // interleaved sample frames, or the generator's table set
        Generator generator = Generator::none;
        // Frames in 32.32 fixed point (phase for tables); the step is negative for reverse play.
        std::int64_t position = 0;
        std::int64_t step = 0;
        std::int64_t endPosition = 0;  // forward: the first position past the end
        std::int64_t lowPosition = 0;  // reverse: the last position to play
        std::int64_t loopStartPosition = 0, loopEndPosition = 0;
        // Output left = in left * gain[0] + in right * gain[1]; right = in left * gain[2] + in right * gain[3].
        std::array<float, 4> gain{};
        std::array<float, 4> gainStep{};
        std::array<float, 4> gainTarget{};
        std::uint32_t rampRemaining = 0;
        float staticGain = 0;  // engine volume, velocity, velocity crossfade, release decay
        std::uint32_t noise = 1;
        double baseRatio = 1;  // pitch ratio before the bend
        double bendCents = 0;
        double bendTarget = 0;
        double bendSmoothing = 0;  // per-frame factor of the remaining distance; 0: immediate
        std::int16_t bendUp = 200, bendDown = -200;
        std::uint64_t started = 0;  // note-on order, for stealing the oldest
        std::uint64_t note = 0;     // the note-on that started it
        Envelope envelope;
    };
    static constexpr std::uint8_t noKey = 255;

private:
    struct Event {
        enum class Type : std::uint8_t { noteOn, noteOff, cc, pitchWheel };
        Type type;
        std::uint8_t a;
        std::int16_t b;
        std::int32_t delay;
    };

    // What a key's last note-on was, for its release triggers.
    struct KeyState {
        bool held = false;
        bool pedalHeld = false;  // released while the pedal was down
        std::uint8_t velocity = 0;
        std::uint32_t sequence = 0;  // round-robin counter
        std::uint32_t noteSequence = 0;
        double random = 0;
        std::uint64_t onTime = 0;
    };

    bool install(std::optional<Preprocessor::Result> expanded, const std::filesystem::path& folder);
    void allocateVoices();
    void resetPlayState() noexcept;
    void push(const Event& event);
    void apply(const Event& event) noexcept;
    void startNote(int key, int velocity) noexcept;
    void endNote(int key) noexcept;
    bool regionMatches(const PlayRegion& play, int velocity, std::uint32_t sequence, double random) const noexcept;
    void triggerRelease(int key) noexcept;
    void startVoice(const PlayRegion& play, int key, int velocity, float extraGain, bool onRelease) noexcept;
    void limitPolyphony(const PlayRegion& play, int key) noexcept;
    void chokeGroup(std::int64_t group) noexcept;
    void releaseVoice(Voice& voice) noexcept;
    void releaseKey(int key) noexcept;
    void releaseAll() noexcept;
    void setPedal(bool down) noexcept;
    void fadeOut(Voice& voice) noexcept;
    Voice* freeVoice() noexcept;
    void steal() noexcept;
    void updateStep(Voice& voice) const noexcept;
    void updateGains(Voice& voice, bool ramp) const noexcept;
    double nextRandom() noexcept;
    void renderVoices(float* left, float* right, int frames) noexcept;

    double sampleRate_ = 48000;
    int samplesPerBlock_ = maxBlock;
    int voiceLimit_ = 64;
    float volumeGain_ = 1;

    std::vector<Region> regions_;
    std::vector<PlayRegion> play_;
    std::array<std::vector<std::uint32_t>, 128> byKey_;         // attack, first and legato regions
    std::array<std::vector<std::uint32_t>, 128> releaseByKey_;  // release and release_key regions
    std::array<bool, 128> switchKeys_{};
    int defaultSwitch_ = -1;
    LoadReport report_;

    // Twice the voice count, so that a stolen voice can fade while its successor starts.
    std::vector<Voice> voices_;
    std::vector<std::uint32_t> freeList_;
    std::vector<std::uint32_t> active_;  // sounding voices, fading ones included
    int playing_ = 0;                    // active voices that are not fading
    std::atomic<int> activeCount_{0};
    std::uint64_t noteCounter_ = 0;   // note-ons and note-offs applied
    std::uint64_t startCounter_ = 0;  // voices started
    std::uint32_t fadeFrames_ = 96;
    std::uint32_t rampFrames_ = 48;
    bool cubic_ = true;

    std::array<Event, eventCapacity> events_{};
    std::size_t eventCount_ = 0;
    std::uint64_t droppedEvents_ = 0;
    int pitchWheel_ = 0;
    std::array<std::uint8_t, 128> controllers_{};
    std::array<KeyState, 128> keys_{};
    int heldKeys_ = 0;
    int lastSwitch_ = -1;
    bool pedal_ = false;
    std::uint64_t seed_ = 0x5EEDu;
    std::uint64_t random_ = 0x5EEDu;
    std::uint64_t now_ = 0;  // frames since the load, at the event being applied
};

}  // namespace qarn::sfz
