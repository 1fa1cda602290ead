/*
 * Queues MIDI events from several threads in a ring and plays them through a hosted plug-in one
 * block at a time. The note, controller and bend calls pack their arguments into MIDI bytes and
 * end in enqueue(); renderQuantum() empties the ring, passes the events on and asks the unit for
 * audio. That audio then goes through the analyzer feed, the effect chain, the gain and the pan,
 * in that order. The ring is shared under ringLock_, while the drained copy and the held notes
 * belong to the render thread.
 */
#include "audio/sources/ExternalInstrumentBackend.h"

#include <exception>

#include "audio/sources/EqualPowerPan.h"
#include "model/mixer/ExternalEffectRef.h"
#include "plugins/ExternalHostUnit.h"
#include "plugins/ExternalHostUnitFactory.h"
#include "plugins/Vst3HostUnit.h"

namespace qarn {

namespace {

constexpr std::uint8_t channelBits(std::uint8_t channel) { return channel & 0x0F; }
constexpr std::uint8_t dataBits(std::uint8_t value) { return value & 0x7F; }

}  // namespace

// unit_ stays null here, so renderQuantum() returns before it touches the buffers and
// captureInstrumentState() gives nothing.
ExternalInstrumentBackend::ExternalInstrumentBackend() = default;

ExternalInstrumentBackend::ExternalInstrumentBackend(std::shared_ptr<ExternalHostUnit> unit, double sampleRate,
                                                     std::int64_t maxFrames, RetireQueue& retireQueue)
    : unit_(std::move(unit)), sampleRate_(sampleRate), maxFrames_(maxFrames), chainHolder_(retireQueue),
      analyzer_(retireQueue) {}

ExternalInstrumentBackend::~ExternalInstrumentBackend() = default;

std::shared_ptr<ExternalInstrumentBackend> ExternalInstrumentBackend::make(const ExternalEffectRef& ref,
                                                                           double sampleRate, std::int64_t maxFrames) {
    // A standard exception from the factory or the constructor ends as a null pointer, the same
    // answer as a factory that returns no unit.
    try {
        std::shared_ptr<ExternalHostUnit> unit = ExternalHostUnitFactory::shared()->makeUnit(ref, sampleRate,
                                                                                             maxFrames);
        if (!unit) return nullptr;
        return std::make_shared<ExternalInstrumentBackend>(std::move(unit), sampleRate, maxFrames);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The sound comes from the plug-in, so nothing is loaded and a default result is returned.
SamplerBackend::LoadResult ExternalInstrumentBackend::loadSound(const Sound&, const URLResolver&) { return {}; }

bool ExternalInstrumentBackend::enqueue(MidiEvent event) noexcept {
    std::lock_guard guard(ringLock_);
    const int next = (ringTail_ + 1) % ringSize;
    // One slot stays empty so that equal indices can only mean an empty ring: 128 slots hold at
    // most 127 events. With head 0 and tail 127, next is 0 and the new event is refused, leaving
    // the waiting ones as they were.
    if (next == ringHead_) return false;
    ring_[static_cast<std::size_t>(ringTail_)] = event;
    ringTail_ = next;
    return true;
}

// An event that finds the ring full is dropped silently: this and the other senders ignore
// enqueue()'s result.
void ExternalInstrumentBackend::noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                                       std::uint32_t delay) {
    enqueue({static_cast<std::uint8_t>(0x90 | channelBits(channel)), dataBits(note), dataBits(velocity), delay});
}

void ExternalInstrumentBackend::noteOff(std::uint8_t channel, std::uint8_t note, std::uint32_t delay) {
    enqueue({static_cast<std::uint8_t>(0x80 | channelBits(channel)), dataBits(note), 0, delay});
}

void ExternalInstrumentBackend::cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value,
                                   std::uint32_t delay) {
    enqueue({static_cast<std::uint8_t>(0xB0 | channelBits(channel)), dataBits(controller), dataBits(value), delay});
}

void ExternalInstrumentBackend::pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) {
    // Bends have 14 bits, sent with the low seven first: 8192 becomes the bytes 0 and 64, and
    // values above 16383 become 127 and 127.
    const std::uint16_t bend = value > 16383 ? 16383 : value;
    enqueue({static_cast<std::uint8_t>(0xE0 | channelBits(channel)), static_cast<std::uint8_t>(bend & 0x7F),
             static_cast<std::uint8_t>(bend >> 7), delay});
}

void ExternalInstrumentBackend::setPan(float pan) { pan_.set(pan); }

// Only queues the controllers; the matching note-offs come from renderQuantum(), which keeps the
// record of held notes.
void ExternalInstrumentBackend::allNotesOff() {
    for (std::uint8_t channel = 0; channel < 16; ++channel)
        enqueue({static_cast<std::uint8_t>(0xB0 | channel), 123, 0, 0});
}

// A chain without an owner is ignored here; the overload below is the one that installs a chain.
void ExternalInstrumentBackend::setEffectChain(zfx_chain*) {}

void ExternalInstrumentBackend::setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) {
    chainHolder_.setEffectChain(chain, std::move(owner));
}

void ExternalInstrumentBackend::setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) {
    analyzer_.setAnalyzer(std::move(analyzer));
}

void ExternalInstrumentBackend::setGain(float gain) { gain_.store(gain, std::memory_order_relaxed); }

std::string ExternalInstrumentBackend::debugLabel() const {
    std::lock_guard guard(labelLock_);
    return debugLabel_;
}

void ExternalInstrumentBackend::setDebugLabel(std::string label) {
    std::lock_guard guard(labelLock_);
    debugLabel_ = std::move(label);
}

void ExternalInstrumentBackend::renderQuantum(float* left, float* right, std::int64_t frames) {
    int count = 0;
    {
        std::lock_guard guard(ringLock_);
        // Drained even without a unit, so that the ring does not fill up with events nobody plays.
        // At most 127 events wait, so drained_ has room for them.
        while (ringHead_ != ringTail_) {
            drained_[static_cast<std::size_t>(count++)] = ring_[static_cast<std::size_t>(ringHead_)];
            ringHead_ = (ringHead_ + 1) % ringSize;
        }
    }
    if (!unit_) return;
    for (int i = 0; i < count; ++i) {
        const MidiEvent& event = drained_[static_cast<std::size_t>(i)];
        // Offsets beyond the signed 32-bit range are held at its maximum rather than turning
        // negative.
        const std::int32_t offset = event.offset > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(event.offset);
        const std::uint8_t kind = event.status & 0xF0;
        std::bitset<128>& held = held_[event.status & 0x0F];
        // A note-on with velocity 0 is a release in MIDI, so it falls through to the next branch.
        if (kind == 0x90 && event.data2 > 0) {
            held.set(event.data1);
        } else if (kind == 0x80 || kind == 0x90) {
            held.reset(event.data1);
        } else if (kind == 0xB0 && (event.data1 == 120 || event.data1 == 123) && held.any()) {
            const auto off = static_cast<std::uint8_t>(0x80 | (event.status & 0x0F));
            // These note-offs go out ahead of the controller itself, at the same offset. With
            // notes 60 and 64 held and a channel nibble of 2, the unit gets 0x82 60 0 and 0x82 64
            // 0, then the controller.
            for (std::uint8_t note = 0; note < 128; ++note)
                if (held.test(note)) unit_->midi(off, note, 0, offset);
            held.reset();
        }
        unit_->midi(event.status, event.data1, event.data2, offset);
    }
    unit_->render(left, right, frames);
    // Fed before effects, gain and pan, so those settings do not alter what the analyzer receives.
    analyzer_.feed(left, right, frames);
    chainHolder_.lease().apply(left, right, frames);
    const float gain = gain_.load(std::memory_order_relaxed);
    if (gain != 1.0f)
        for (std::int64_t i = 0; i < frames; ++i) {
            left[i] *= gain;
            right[i] *= gain;
        }
    EqualPowerPan::at(pan_.value()).apply(left, right, frames);
}

std::optional<std::vector<std::uint8_t>> ExternalInstrumentBackend::captureInstrumentState() {
    return unit_ ? unit_->captureState() : std::nullopt;
}

void ExternalInstrumentBackend::restoreInstrumentState(const std::vector<std::uint8_t>& state) {
    if (unit_) unit_->restoreState(state);
}

// Null when there is no unit or when it is of another type.
std::shared_ptr<Vst3HostUnit> ExternalInstrumentBackend::hostVst3Unit() const {
    return std::dynamic_pointer_cast<Vst3HostUnit>(unit_);
}

std::vector<ExternalInstrumentBackend::MidiEvent> ExternalInstrumentBackend::pendingEvents() const {
    std::vector<MidiEvent> events;
    // Room is reserved before the lock is taken, so that no allocation happens while the render
    // thread may be spinning on it.
    events.reserve(ringSize);
    std::lock_guard guard(ringLock_);
    for (int at = ringHead_; at != ringTail_; at = (at + 1) % ringSize)
        events.push_back(ring_[static_cast<std::size_t>(at)]);
    return events;
}

}  // namespace qarn
