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

    // A region ready to play: the region, its sample (null for a generator) and values computed once.
    struct PlayRegion {
        Region region;
        Generator generator = Generator::none;
        std::shared_ptr<const SampleData> sample;
        float baseGain = 1;  // volume and amplitude
        float panLeft = 1, panRight = 1;
    };

    struct Voice {
        enum class Kind : std::uint8_t { mono, stereo, table, noise, silence };
        Kind kind = Kind::silence;
        bool released = false;
        bool counted = false;  // counts towards the voice limit (not yet stolen)
        std::uint8_t key = 0;
        const float* data = nullptr;  // interleaved sample frames, or the generator's table set
        Generator generator = Generator::none;
        std::uint64_t position = 0;  // frames, 32.32 fixed point; phase for tables
        std::uint64_t step = 0;
        std::uint64_t endPosition = 0;
        float gainLeft = 0, gainRight = 0;
        std::uint32_t noise = 1;
        double baseRatio = 1;  // pitch ratio before the bend
        std::int16_t bendUp = 200, bendDown = -200;
        std::uint64_t started = 0;  // note-on order, for stealing the oldest
        Envelope envelope;
    };

private:
    struct Event {
        enum class Type : std::uint8_t { noteOn, noteOff, cc, pitchWheel };
        Type type;
        std::uint8_t a;
        std::int16_t b;
        std::int32_t delay;
    };

    bool install(std::optional<Preprocessor::Result> expanded, const std::filesystem::path& folder);
    void allocateVoices();
    void push(const Event& event);
    void apply(const Event& event) noexcept;
    void startNote(int key, int velocity) noexcept;
    void startVoice(const PlayRegion& play, int key, int velocity) noexcept;
    void releaseKey(int key) noexcept;
    void releaseAll() noexcept;
    Voice* freeVoice() noexcept;
    void steal() noexcept;
    void updateStep(Voice& voice) const noexcept;
    void renderVoices(float* left, float* right, int frames) noexcept;

    double sampleRate_ = 48000;
    int samplesPerBlock_ = maxBlock;
    int voiceLimit_ = 64;
    float volumeGain_ = 1;

    std::vector<Region> regions_;
    std::vector<PlayRegion> play_;
    std::array<std::vector<std::uint32_t>, 128> byKey_;
    LoadReport report_;

    // Twice the voice count, so that a stolen voice can fade while its successor starts.
    std::vector<Voice> voices_;
    std::vector<std::uint32_t> freeList_;
    std::vector<std::uint32_t> active_;  // sounding voices, fading ones included
    int playing_ = 0;                    // active voices that are not fading
    std::atomic<int> activeCount_{0};
    std::uint64_t noteCounter_ = 0;
    std::uint32_t fadeFrames_ = 96;

    std::array<Event, eventCapacity> events_{};
    std::size_t eventCount_ = 0;
    std::uint64_t droppedEvents_ = 0;
    int pitchWheel_ = 0;
    std::array<std::uint8_t, 128> controllers_{};
};

}  // namespace qarn::sfz
