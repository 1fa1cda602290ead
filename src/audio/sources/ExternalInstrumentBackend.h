#pragma once
// A hosted plug-in instrument as a track's sound source.
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/mix/PanControl.h"
#include "audio/sources/EffectChainHolder.h"
#include "audio/sources/SamplerBackend.h"
#include "audio/sources/SpectrumAnalyzerHolder.h"
#include "platform/SpinLock.h"

namespace qarn {

class ExternalHostUnit;
class Vst3HostUnit;
struct ExternalEffectRef;

// Note and controller events may come from several threads at once (the render thread's dispatch,
// the MIDI input thread while monitoring, the main thread's all-notes-off): each insertion holds a
// short spin lock, and the render thread takes the waiting events under the same lock before it
// hands them to the plug-in. Channels are masked to 0…15 and data bytes to 7 bits on the way in.
// Controllers 120 and 123 also release the notes the channel holds.
class ExternalInstrumentBackend : public SamplerBackend {
public:
    struct MidiEvent {
        std::uint8_t status = 0;
        std::uint8_t data1 = 0;
        std::uint8_t data2 = 0;
        std::uint32_t offset = 0;
        bool operator==(const MidiEvent&) const = default;
    };
    static constexpr int ringSize = 128;

    // Wraps a running unit; the unit is released with the source.
    ExternalInstrumentBackend(std::shared_ptr<ExternalHostUnit> unit, double sampleRate, std::int64_t maxFrames,
                              RetireQueue& retireQueue = RetireQueue::shared());
    ~ExternalInstrumentBackend() override;

    // Hosts the plug-in through the installed unit factory; nothing when it cannot be made (not
    // hosted, unknown, blacklisted, failed to start). Never on a real-time thread.
    static std::shared_ptr<ExternalInstrumentBackend> make(const ExternalEffectRef& ref, double sampleRate,
                                                           std::int64_t maxFrames);

    LoadResult loadSound(const Sound& sound, const URLResolver& urlResolver) override;
    using SamplerBackend::cc;
    using SamplerBackend::noteOff;
    using SamplerBackend::pitchBend;
    void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override;
    void noteOff(std::uint8_t channel, std::uint8_t note, std::uint32_t delay) override;
    void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) override;
    void pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) override;
    void setPan(float pan) override;
    // Controller 123 on channels 0…15, each while the ring has room.
    void allNotesOff() override;
    void setEffectChain(zfx_chain* chain) override;
    void setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) override;
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) override;
    void setGain(float gain) override;
    std::string debugLabel() const override;
    void setDebugLabel(std::string label) override;
    void renderQuantum(float* left, float* right, std::int64_t frames) override;

    // Main thread.
    virtual std::optional<std::vector<std::uint8_t>> captureInstrumentState();
    // Throws the host's error when the plug-in refuses the bytes.
    virtual void restoreInstrumentState(const std::vector<std::uint8_t>& state);

    const std::shared_ptr<ExternalHostUnit>& unit() const { return unit_; }
    // The VST3 unit, when this is a VST3 instrument.
    std::shared_ptr<Vst3HostUnit> hostVst3Unit() const;
    float gain() const { return gain_.load(std::memory_order_relaxed); }
    std::int64_t maxFrames() const { return maxFrames_; }
    // The rate the plug-in was set up for.
    double sampleRate() const { return sampleRate_; }
    // The events waiting for the next block, oldest first (diagnostics and tests).
    std::vector<MidiEvent> pendingEvents() const;

protected:
    // For stand-ins that override every operation.
    ExternalInstrumentBackend();

private:
    bool enqueue(MidiEvent event) noexcept;

    std::shared_ptr<ExternalHostUnit> unit_;
    double sampleRate_ = 0;
    std::int64_t maxFrames_ = 0;
    mutable SpinLock ringLock_;
    std::array<MidiEvent, ringSize> ring_{};
    int ringHead_ = 0;
    int ringTail_ = 0;
    // The render thread's copy of one block's events, so the lock is held only for the copy.
    std::array<MidiEvent, ringSize> drained_{};
    // Render thread: the notes each channel holds, so that all-notes-off also ends them in a
    // plug-in that takes no controllers (a VST3 unit passes only notes on).
    std::array<std::bitset<128>, 16> held_{};
    std::atomic<float> gain_{1.0f};
    PanControl pan_;
    EffectChainHolder chainHolder_;
    SpectrumAnalyzerHolder analyzer_;
    mutable std::mutex labelLock_;
    std::string debugLabel_;
};

}  // namespace qarn
