/*
 * Binds one backend stream to an output device and passes its blocks to a render source and a list
 * of input consumers. The control side opens, starts and closes the stream and publishes sources
 * and consumer tables through slots, which the stream's callbacks load afresh for each block. Each
 * create builds a new Glue whose address the callbacks hold, while the slots stay, so
 * registrations carry over to the next stream. The device queries at the end reduce the backend's
 * answers to optionals and lists, with one empty result for nothing found.
 */
#include "audio/devices/AudioIOUnit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "platform/EventLoop.h"
#include "platform/RetireQueue.h"

namespace qarn {

// Code -1 with message x reads as AudioIOUnit(-1, "x").
std::string AudioIOUnitError::describe() const {
    std::string text = domain;
    text.append("(").append(std::to_string(code_)).append(", \"").append(what()).append("\")");
    return text;
}

namespace io_unit {

// A published table is not edited: adding or removing a consumer builds a copy and swaps it in, so
// the render thread can walk the table it loaded. Copies share the consumers through their
// pointers.
struct ConsumerTable {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const AudioInputConsumer>>> entries;
};

}  // namespace io_unit

// Outlives every stream: a source or consumer registered before an activation keeps being called
// after the next `create`.
struct AudioIOUnit::Slots {
    explicit Slots(RetireQueue& retireQueue) : source(retireQueue), consumers(retireQueue) {}
    RenderSlot<const AudioRenderSource> source;
    RenderSlot<const io_unit::ConsumerTable> consumers;
    std::atomic<std::uint64_t> lastInputHostTime{0};
};

// One stream's real-time side: plane tables sized once per `create`.
struct AudioIOUnit::Glue {
    Slots* slots = nullptr;
    double nanosPerFrame = 0;
    std::vector<const float*> inputPieces;
    std::vector<float*> outputPieces;

    // Moves the block's time on by the frames already handed out. At 48000 Hz a frame lasts about
    // 20833.33 ns, so offset 4096 adds 85333333 ns. With an unknown rate nanosPerFrame is 0 and
    // all pieces carry the block's own time.
    std::uint64_t pieceTime(std::uint64_t hostTime, std::uint32_t offset) const noexcept {
        return hostTime + static_cast<std::uint64_t>(std::llround(static_cast<double>(offset) * nanosPerFrame));
    }

    void input(const float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) noexcept {
        // Stored before the early return, so the time advances even while no consumer is
        // registered.
        slots->lastInputHostTime.store(hostTime, std::memory_order_relaxed);
        auto table = slots->consumers.load();
        if (!table || table->entries.empty() || channels < 1) return;
        // The piece table has one entry per channel of the opened format; the smaller count keeps
        // the writes below inside it without allocating on the render thread.
        int usable = std::min(channels, static_cast<int>(inputPieces.size()));
        // A block of 10000 frames goes out as pieces of 4096, 4096 and 1808. A null plane stays
        // null instead of being offset.
        for (std::uint32_t offset = 0; offset < frames; offset += maxBlockFrames) {
            std::uint32_t n = std::min(maxBlockFrames, frames - offset);
            for (int c = 0; c < usable; ++c) inputPieces[c] = planes[c] ? planes[c] + offset : nullptr;
            std::uint64_t time = pieceTime(hostTime, offset);
            for (const auto& entry : table->entries) (*entry.second)(inputPieces.data(), usable, n, time);
        }
    }

    void render(float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) noexcept {
        // Loaded once per block, so all pieces of a block come from the same source even if
        // setRenderSource swaps it meanwhile.
        auto source = slots->source.load();
        // Without a source the block stays as the backend handed it over.
        if (!source || !*source || channels < 1) return;
        int usable = std::min(channels, static_cast<int>(outputPieces.size()));
        for (std::uint32_t offset = 0; offset < frames; offset += maxBlockFrames) {
            std::uint32_t n = std::min(maxBlockFrames, frames - offset);
            for (int c = 0; c < usable; ++c) outputPieces[c] = planes[c] ? planes[c] + offset : nullptr;
            (*source)(outputPieces.data(), usable, n, pieceTime(hostTime, offset));
        }
    }
};

AudioIOUnit::AudioIOUnit(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop, RetireQueue& retireQueue)
    : backend_(std::move(backend)), loop_(loop), slots_(std::make_shared<Slots>(retireQueue)) {}

AudioIOUnit::~AudioIOUnit() { teardown(); }

// The stream goes before the glue because its callbacks hold a raw pointer into the glue. Without
// a stream this does nothing harmful, so create and the destructor can call it unconditionally.
void AudioIOUnit::teardown() {
    if (stream_) {
        stream_->stop();
        stream_->close();
    }
    stream_.reset();
    glue_.reset();
}

void AudioIOUnit::create(const AudioUnitBinding& binding) {
    teardown();
    AudioStreamRequest request;
    request.outputDevice = binding.outputUID;
    request.wantsInput = binding.wantsInput;
    // An input on the output device itself is not a pairing: inputDevice stays unset and
    // wantsInput alone asks for it.
    if (binding.wantsInput && binding.inputUID && *binding.inputUID != binding.outputUID)
        request.inputDevice = binding.inputUID;
    request.sampleRate = binding.sampleRate;
    if (binding.bufferFrames) request.bufferFrames = static_cast<double>(*binding.bufferFrames);

    auto glue = std::make_unique<Glue>();
    glue->slots = slots_.get();
    // Moving the unique_ptr into glue_ later does not move the object, so this address holds until
    // teardown.
    Glue* raw = glue.get();
    AudioStreamCallbacks callbacks;
    callbacks.input = [raw](const float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) {
        raw->input(planes, channels, frames, hostTime);
    };
    callbacks.render = [raw](float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) {
        raw->render(planes, channels, frames, hostTime);
    };
    callbacks.died = [this, alive = std::weak_ptr<int>(alive_)](const std::string& reason) {
        // Expires with the unit, so a late report does not touch a destroyed object.
        if (alive.expired()) return;
        if (onStreamDied) onStreamDied(reason);
    };
    auto opened = backend_->open(request, std::move(callbacks), loop_);
    // The old stream is already gone here, so a failed create leaves the unit without an instance.
    if (!opened.stream) throw AudioIOUnitError(-1, "CurrentDevice 绑定失败 (" + opened.error + ")");
    const auto& format = opened.stream->format();
    glue->nanosPerFrame = format.sampleRate > 0 ? 1e9 / format.sampleRate : 0;
    // Sized from the format the stream really opened with, and before start, so the callbacks find
    // tables of their final size.
    glue->inputPieces.assign(static_cast<std::size_t>(std::max(format.inputChannels, 0)), nullptr);
    glue->outputPieces.assign(static_cast<std::size_t>(std::max(format.outputChannels, 0)), nullptr);
    glue_ = std::move(glue);
    stream_ = std::move(opened.stream);
}

std::optional<std::string> AudioIOUnit::start() {
    if (!stream_) return std::string("no stream");
    return stream_->start();
}

void AudioIOUnit::stop() {
    if (stream_) stream_->stop();
}

void AudioIOUnit::setRenderSource(AudioRenderSource source) {
    std::shared_ptr<const AudioRenderSource> next;
    // An empty function leaves next null, which makes render return early.
    if (source) next = std::make_shared<const AudioRenderSource>(std::move(source));
    slots_->source.store(std::move(next));
}

std::uint64_t AudioIOUnit::addInputConsumer(AudioInputConsumer consumer) {
    // Load, copy and store must be one step: two unguarded writers could start from the same table
    // and one change would be lost.
    std::lock_guard guard(controlLock_);
    auto current = slots_->consumers.load();
    auto next = std::make_shared<io_unit::ConsumerTable>();
    if (current) next->entries = current->entries;
    std::uint64_t token = nextToken_++;
    next->entries.emplace_back(token, std::make_shared<const AudioInputConsumer>(std::move(consumer)));
    slots_->consumers.store(std::move(next));
    return token;
}

void AudioIOUnit::removeInputConsumer(std::uint64_t token) {
    std::lock_guard guard(controlLock_);
    auto current = slots_->consumers.load();
    if (!current) return;
    auto next = std::make_shared<io_unit::ConsumerTable>(*current);
    auto& entries = next->entries;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == token; });
    // An unknown or already removed token publishes nothing.
    if (found == entries.end()) return;
    entries.erase(found);
    slots_->consumers.store(std::move(next));
}

// Reads 0 until the first input block. Relaxed order is enough because no other data is published
// through this value.
std::uint64_t AudioIOUnit::lastInputHostTime() const {
    return slots_->lastInputHostTime.load(std::memory_order_relaxed);
}

namespace AudioHAL {

namespace {
std::optional<std::string> nonEmpty(std::optional<std::string> uid) {
    if (!uid || uid->empty()) return std::nullopt;
    return uid;
}
}  // namespace

std::optional<std::string> defaultOutputUID(AudioDeviceBackend& backend) {
    return nonEmpty(backend.defaultOutputDevice());
}

std::optional<std::string> defaultInputUID(AudioDeviceBackend& backend) {
    return nonEmpty(backend.defaultInputDevice());
}

std::optional<AudioBackendDevice> device(AudioDeviceBackend& backend, const std::string& uid) {
    // An empty uid means no device, so it must not match an entry whose id is empty too.
    if (uid.empty()) return std::nullopt;
    for (auto& each : backend.devices())
        if (each.id == uid) return std::move(each);
    return std::nullopt;
}

std::vector<AudioChannelInfo> channels(const AudioBackendDevice& device, bool input) {
    // A negative count from the backend becomes 0, which keeps the reserve below from turning it
    // into a huge size.
    int count = std::max(input ? device.inputChannels : device.outputChannels, 0);
    std::vector<AudioChannelInfo> list;
    list.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) list.push_back({index, channelName(device, index, input)});
    return list;
}

}  // namespace AudioHAL

}  // namespace qarn
