/*
 * The hub keeps one handler in a locked slot: setHandler swaps it and passes the old one to the
 * retire queue, while dispatch copies the reference out and calls the handler after the lock is
 * released.
 */
#include "midi/MIDIRealtimeHub.h"

#include <utility>

#include "platform/RetireQueue.h"

namespace qarn {

MIDIRealtimeHub::MIDIRealtimeHub() : retireQueue_(RetireQueue::shared()) {}
MIDIRealtimeHub::MIDIRealtimeHub(RetireQueue& retireQueue) : retireQueue_(retireQueue) {}

std::shared_ptr<MIDIRealtimeHub> MIDIRealtimeHub::shared() {
    static const std::shared_ptr<MIDIRealtimeHub> hub = std::make_shared<MIDIRealtimeHub>();
    return hub;
}

void MIDIRealtimeHub::setHandler(Handler handler) {
    // Stays null for an empty function, so dispatch finds no handler and drops the event.
    std::shared_ptr<const Handler> next;
    if (handler) next = std::make_shared<const Handler>(std::move(handler));
    // After the swap `next` holds the old handler, so the lock covers only pointer moves.
    auto previous = handlerBox_.withLock([&](std::shared_ptr<const Handler>& slot) {
        std::swap(slot, next);
        return std::move(next);
    });
    retireQueue_.retire(std::move(previous));
}

void MIDIRealtimeHub::dispatch(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t channel,
                               double receivedAt) {
    auto handler = handlerBox_.withLock([](const std::shared_ptr<const Handler>& slot) { return slot; });
    if (handler) (*handler)(Event{status, data1, data2, channel, receivedAt});
}

}  // namespace qarn
