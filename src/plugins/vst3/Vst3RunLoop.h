#pragma once
// The run loop that VST3 plug-ins on Linux ask the host for: their file descriptors and timers
// are served by the main loop, and their handlers are called on it.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/EventLoop.h"
#include "plugins/vst3/Vst3Interfaces.h"

namespace qarn::vst3 {

class RunLoop {
public:
    // The one program-wide instance, on the main loop.
    static RunLoop& shared();
    void* asObject() { return this; }

    // For tests: how many handlers and timers are registered.
    std::size_t eventHandlerCount() const;
    std::size_t timerCount() const;

private:
    RunLoop();
    static tresult queryInterface(void* self, const char8* iid, void** object);
    static uint32 addRef(void*) { return 1000; }
    static uint32 release(void*) { return 1000; }
    static tresult registerEventHandler(void* self, void* handler, int fd);
    static tresult unregisterEventHandler(void* self, void* handler);
    static tresult registerTimer(void* self, void* handler, uint64 milliseconds);
    static tresult unregisterTimer(void* self, void* handler);
    static const IRunLoopVtbl table;

    struct Watch {
        void* handler;
        FdSource source;
    };
    struct Timer {
        void* handler;
        TimerHandle timer;
    };

    // Read by the plug-in only, through the object's address.
    [[maybe_unused]] const IRunLoopVtbl* vtbl_;
    mutable std::mutex lock_;
    std::vector<Watch> watches_;
    std::vector<Timer> timers_;
};

}  // namespace qarn::vst3
