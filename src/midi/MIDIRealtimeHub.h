#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/LockedBox.h"

namespace qarn {

class RetireQueue;

// Relays live MIDI to one consumer on the thread that produced it. The handler is kept as an
// immutable shared object, so dispatch only copies a reference (no allocation) and a replaced
// handler is released by the retire queue, never on the input thread.
class MIDIRealtimeHub {
public:
    struct Event {
        std::uint8_t status = 0;
        std::uint8_t data1 = 0;
        std::uint8_t data2 = 0;
        std::uint8_t channel = 0;
        double receivedAt = 0;
        bool operator==(const Event&) const = default;
    };
    using Handler = std::function<void(const Event&)>;

    MIDIRealtimeHub();
    explicit MIDIRealtimeHub(RetireQueue& retireQueue);

    static std::shared_ptr<MIDIRealtimeHub> shared();

    // Callable from any thread but the real-time ones (it allocates and may post to the main loop).
    void setHandler(Handler handler);
    // Real-time safe: one short lock, one reference copy; the handler runs outside the lock.
    void dispatch(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel, double receivedAt);

private:
    RetireQueue& retireQueue_;
    LockedBox<std::shared_ptr<const Handler>> handlerBox_{nullptr};
};

}  // namespace qarn
