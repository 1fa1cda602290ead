#pragma once
// The host-side objects a hosted VST3 unit hands to its plug-in (host application, state stream,
// parameter changes, event list, plug frame) and the rings that carry parameter changes and MIDI
// from other threads to the render thread. The handed-out objects count no references: they live
// exactly as long as their owner.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "plugins/vst3/Vst3Interfaces.h"
#include "plugins/vst3/Vst3RunLoop.h"

namespace qarn::vst3 {

struct ParamEvent {
    uint32 id = 0;
    double value = 0;
};

struct MidiEvent {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    int32 offset = 0;
};

// One slot of each ring: every field atomic, so a racing read is defined (and then discarded).
struct ParamSlot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<uint32> id{0};
    std::atomic<double> value{0};
    void store(const ParamEvent& e) {
        id.store(e.id, std::memory_order_relaxed);
        value.store(e.value, std::memory_order_relaxed);
    }
    ParamEvent load() const { return {id.load(std::memory_order_relaxed), value.load(std::memory_order_relaxed)}; }
};

struct MidiSlot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> packed{0};
    void store(const MidiEvent& e) {
        packed.store(static_cast<std::uint64_t>(e.status) | static_cast<std::uint64_t>(e.data1) << 8 |
                         static_cast<std::uint64_t>(e.data2) << 16 |
                         static_cast<std::uint64_t>(static_cast<uint32>(e.offset)) << 32,
                     std::memory_order_relaxed);
    }
    MidiEvent load() const {
        const std::uint64_t p = packed.load(std::memory_order_relaxed);
        return {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p >> 16),
                static_cast<int32>(static_cast<uint32>(p >> 32))};
    }
};

// A single-producer ring that never blocks its producer: when full, the newest entry overwrites the
// oldest. Only the consumer moves the read position; each slot carries the sequence of the entry it
// holds, so an entry overwritten or half-written while the consumer copies it is skipped, never
// read torn.
template <class Entry, int N, class Slot> class OverwritingRing {
public:
    static constexpr int kSize = N;

    // Producer thread.
    void push(const Entry& entry) {
        const std::uint64_t index = write_.load(std::memory_order_relaxed);
        Slot& slot = slots_[index % N];
        slot.sequence.store(2 * index + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.store(entry);
        slot.sequence.store(2 * index + 2, std::memory_order_release);
        write_.store(index + 1, std::memory_order_release);
    }

    // Consumer thread: copies the pending entries, oldest first, into `out` (room for N) and
    // returns how many. Entries beyond the last N pending ones were overwritten and are lost.
    int drain(Entry* out) {
        const std::uint64_t end = write_.load(std::memory_order_acquire);
        std::uint64_t index = end - read_ > static_cast<std::uint64_t>(N) ? end - N : read_;
        int count = 0;
        for (; index < end; ++index) {
            Slot& slot = slots_[index % N];
            const std::uint64_t expected = 2 * index + 2;
            if (slot.sequence.load(std::memory_order_acquire) != expected) continue;
            Entry entry = slot.load();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) != expected) continue;
            out[count++] = entry;
        }
        read_ = end;
        return count;
    }

private:
    Slot slots_[N];
    std::atomic<std::uint64_t> write_{0};
    std::uint64_t read_ = 0;  // the consumer's own
};

using ParamRing = OverwritingRing<ParamEvent, 64, ParamSlot>;
using MidiRing = OverwritingRing<MidiEvent, 128, MidiSlot>;

// Answers its own interface and the base one (and, when `OffersRunLoop`, the host's run loop), and
// counts no references.
template <class Self, const Uid& Iid, bool OffersRunLoop = false> struct Companion {
    static tresult queryInterface(void* self, const char8* iid, void** object) {
        if (!iid || !object) return kInvalidArgument;
        if (std::memcmp(iid, Iid.data(), 16) == 0 || std::memcmp(iid, FUnknown_iid.data(), 16) == 0) {
            *object = self;
            return kResultOk;
        }
        if (OffersRunLoop && std::memcmp(iid, IRunLoop_iid.data(), 16) == 0) {
            *object = RunLoop::shared().asObject();
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    static uint32 addRef(void*) { return 1000; }
    static uint32 release(void*) { return 1000; }
    static constexpr FUnknownVtbl unknown{&queryInterface, &addRef, &release};
    static Self& of(void* self) { return *static_cast<Self*>(self); }
};

class HostApplication {
public:
    HostApplication() : vtbl_(&table) {}
    FUnknown* asUnknown() { return reinterpret_cast<FUnknown*>(this); }

private:
    using C = Companion<HostApplication, IHostApplication_iid, true>;
    static tresult getName(void*, char16* name) {
        const char16 text[] = u"Qarn";
        std::memcpy(name, text, sizeof text);
        return kResultOk;
    }
    static tresult createInstance(void*, std::uint8_t*, std::uint8_t*, void** object) {
        if (object) *object = nullptr;
        return kNotImplemented;
    }
    static constexpr IHostApplicationVtbl table{C::unknown, &getName, &createInstance};
    // Read by the plug-in only, through the object's address.
    [[maybe_unused]] const IHostApplicationVtbl* vtbl_;
};

class MemStream {
public:
    MemStream() : vtbl_(&table) {}
    explicit MemStream(std::vector<std::uint8_t> bytes) : vtbl_(&table), bytes_(std::move(bytes)) {}
    void* asObject() { return this; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    using C = Companion<MemStream, IBStream_iid>;
    static tresult read(void* self, void* buffer, int32 n, int32* got) {
        MemStream& s = C::of(self);
        int32 count = 0;
        const auto size = static_cast<std::int64_t>(s.bytes_.size());
        if (n >= 1 && buffer && s.cursor_ < size) {
            count = static_cast<int32>(std::min<std::int64_t>(n, size - s.cursor_));
            std::memcpy(buffer, s.bytes_.data() + s.cursor_, static_cast<std::size_t>(count));
            s.cursor_ += count;
        }
        if (got) *got = count;
        return kResultOk;
    }
    static tresult write(void* self, void* buffer, int32 n, int32* written) {
        MemStream& s = C::of(self);
        if (n < 0 || (n > 0 && !buffer)) {
            if (written) *written = 0;
            return kInvalidArgument;
        }
        // The caller learns the size as a 32-bit count: nothing beyond that is kept.
        if (s.bytes_.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(INT32_MAX)) {
            if (written) *written = 0;
            return kOutOfMemory;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        try {
            s.bytes_.insert(s.bytes_.end(), bytes, bytes + n);
        } catch (const std::bad_alloc&) {
            if (written) *written = 0;
            return kOutOfMemory;
        }
        s.cursor_ = static_cast<std::int64_t>(s.bytes_.size());
        if (written) *written = n;
        return kResultOk;
    }
    static tresult seek(void* self, int64 pos, int32 mode, int64* result) {
        MemStream& s = C::of(self);
        int64 base = mode == 0 ? 0 : mode == 1 ? s.cursor_ : static_cast<int64>(s.bytes_.size());
        if (mode < 0 || mode > 2 || base + pos < 0) return kInvalidArgument;
        s.cursor_ = base + pos;
        if (result) *result = s.cursor_;
        return kResultOk;
    }
    static tresult tell(void* self, int64* pos) {
        if (!pos) return kInvalidArgument;
        *pos = C::of(self).cursor_;
        return kResultOk;
    }
    static constexpr IBStreamVtbl table{C::unknown, &read, &write, &seek, &tell};
    // Read by the plug-in only, through the object's address.
    [[maybe_unused]] const IBStreamVtbl* vtbl_;
    std::vector<std::uint8_t> bytes_;
    std::int64_t cursor_ = 0;
};

class BlockQueue {
public:
    static constexpr int kPoints = 64;
    BlockQueue() : vtbl_(&table) {}
    void reset(uint32 id) {
        id_ = id;
        count_ = 0;
    }
    uint32 id() const { return id_; }
    void add(double value) {
        if (count_ < kPoints) values_[count_++] = value;
    }

private:
    using C = Companion<BlockQueue, IParamValueQueue_iid>;
    static ParamID getParameterId(void* self) { return C::of(self).count_ > 0 ? C::of(self).id_ : 0; }
    static int32 getPointCount(void* self) { return C::of(self).count_; }
    static tresult getPoint(void* self, int32 index, int32* offset, ParamValue* value) {
        BlockQueue& q = C::of(self);
        if (index < 0 || index >= q.count_) return kResultFalse;
        if (offset) *offset = 0;
        if (value) *value = q.values_[index];
        return kResultOk;
    }
    static tresult addPoint(void*, int32, ParamValue, int32*) { return kResultFalse; }
    static constexpr IParamValueQueueVtbl table{C::unknown, &getParameterId, &getPointCount, &getPoint, &addPoint};
    // Read by the plug-in only, through the object's address.
    [[maybe_unused]] const IParamValueQueueVtbl* vtbl_;
    uint32 id_ = 0;
    int32 count_ = 0;
    double values_[kPoints]{};
};

class BlockChanges {
public:
    static constexpr int kQueues = 16;
    BlockChanges() : vtbl_(&table) {}
    void* asObject() { return this; }
    void clear() { used_ = 0; }
    // Drops a change for a seventeenth identifier, and points past 64 in one queue.
    void add(const ParamEvent& e) {
        int32 index = -1;
        if (BlockQueue* q = find(e.id, &index)) q->add(e.value);
    }

private:
    BlockQueue* find(uint32 id, int32* index) {
        for (int32 i = 0; i < used_; ++i)
            if (queues_[i].id() == id) {
                *index = i;
                return &queues_[i];
            }
        if (used_ >= kQueues) {
            *index = -1;
            return nullptr;
        }
        queues_[used_].reset(id);
        *index = used_;
        return &queues_[used_++];
    }
    using C = Companion<BlockChanges, IParameterChanges_iid>;
    static int32 getParameterCount(void* self) { return C::of(self).used_; }
    static void* getParameterData(void* self, int32 i) {
        BlockChanges& c = C::of(self);
        return i < 0 || i >= c.used_ ? nullptr : &c.queues_[i];
    }
    static void* addParameterData(void* self, const ParamID* id, int32* index) {
        int32 ignored = 0;
        if (!id) return nullptr;
        return C::of(self).find(*id, index ? index : &ignored);
    }
    static constexpr IParameterChangesVtbl table{C::unknown, &getParameterCount, &getParameterData, &addParameterData};
    // Read by the plug-in only, through the object's address.
    [[maybe_unused]] const IParameterChangesVtbl* vtbl_;
    BlockQueue queues_[kQueues];
    int32 used_ = 0;
};

class BlockEvents {
public:
    static constexpr int kEvents = 128;
    BlockEvents() : vtbl_(&table) {}
    void* asObject() { return this; }
    void clear() { count_ = 0; }
    int32 count() const { return count_; }
    // Notes only; a note-on of velocity 0 is a note-off.
    void addMidi(const MidiEvent& m, int32 offset) {
        if (count_ >= kEvents) return;
        Event e{};
        e.sampleOffset = offset;
        const int kind = m.status & 0xF0;
        if (kind == 0x90 && m.data2 > 0) {
            e.type = kNoteOnEvent;
            e.noteOn = {
                static_cast<int16>(m.status & 0x0F), static_cast<int16>(m.data1), 0.0f, m.data2 / 127.0f, 0, -1};
        } else if (kind == 0x90 || kind == 0x80) {
            e.type = kNoteOffEvent;
            e.noteOff = {static_cast<int16>(m.status & 0x0F), static_cast<int16>(m.data1),
                         kind == 0x80 ? m.data2 / 127.0f : 0.0f, -1, 0.0f};
        } else {
            return;
        }
        events_[count_++] = e;
    }

private:
    using C = Companion<BlockEvents, IEventList_iid>;
    static int32 getEventCount(void* self) { return C::of(self).count_; }
    static tresult getEvent(void* self, int32 i, Event* e) {
        BlockEvents& b = C::of(self);
        if (i < 0 || i >= b.count_ || !e) return kResultFalse;
        *e = b.events_[i];
        return kResultOk;
    }
    static tresult addEvent(void* self, Event* e) {
        BlockEvents& b = C::of(self);
        if (!e || b.count_ >= kEvents) return kResultFalse;
        b.events_[b.count_++] = *e;
        return kResultOk;
    }
    static constexpr IEventListVtbl table{C::unknown, &getEventCount, &getEvent, &addEvent};
    // Read by the plug-in only, through the object's address.
    [[maybe_unused]] const IEventListVtbl* vtbl_;
    Event events_[kEvents]{};
    int32 count_ = 0;
};

class PlugFrame {
public:
    using Callback = void (*)(void* context, int32 width, int32 height);
    PlugFrame() : vtbl_(&table) {}
    void* asObject() { return this; }
    void setCallback(Callback callback, void* context) {
        context_.store(context, std::memory_order_release);
        callback_.store(callback, std::memory_order_release);
    }

private:
    using C = Companion<PlugFrame, IPlugFrame_iid, true>;
    static tresult resizeView(void* self, void*, ViewRect* rect) {
        if (!rect) return kResultFalse;
        PlugFrame& f = C::of(self);
        Callback callback = f.callback_.load(std::memory_order_acquire);
        void* context = f.context_.load(std::memory_order_acquire);
        if (callback && context) callback(context, rect->right - rect->left, rect->bottom - rect->top);
        return kResultOk;
    }
    static constexpr IPlugFrameVtbl table{C::unknown, &resizeView};
    // Read by the plug-in only, through the object's address.
    [[maybe_unused]] const IPlugFrameVtbl* vtbl_;
    std::atomic<Callback> callback_{nullptr};
    std::atomic<void*> context_{nullptr};
};

}  // namespace qarn::vst3
