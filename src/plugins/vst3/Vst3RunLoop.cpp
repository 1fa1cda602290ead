/*
 * Implements the object whose function table a plug-in calls to have file descriptors watched and
 * timers run. Registering puts a source or a repeating timer on the main loop and records it with
 * its handler; unregistering finds the records by handler, stops them and erases them. One mutex
 * guards both lists of records.
 */
#include "plugins/vst3/Vst3RunLoop.h"

#include <cstring>

#include "platform/MainLoop.h"

namespace qarn::vst3 {

// The plug-in calls these by position, so their order must match IRunLoopVtbl, with the three base
// entries first.
const IRunLoopVtbl RunLoop::table{{&RunLoop::queryInterface, &RunLoop::addRef, &RunLoop::release},
                                  &RunLoop::registerEventHandler,
                                  &RunLoop::unregisterEventHandler,
                                  &RunLoop::registerTimer,
                                  &RunLoop::unregisterTimer};

RunLoop::RunLoop() : vtbl_(&table) {}

RunLoop& RunLoop::shared() {
    // Plug-ins may hold it until the process ends.
    static RunLoop* loop = new RunLoop();
    return *loop;
}

tresult RunLoop::queryInterface(void* self, const char8* iid, void** object) {
    if (std::memcmp(iid, IRunLoop_iid.data(), 16) == 0 || std::memcmp(iid, FUnknown_iid.data(), 16) == 0) {
        *object = self;
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}

// The handler is kept as a bare pointer and no reference is added, so it has to stay alive until
// it is unregistered. One handler may watch several descriptors; each gets its own record.
tresult RunLoop::registerEventHandler(void* self, void* handler, int fd) {
    if (!handler || fd < 0) return kInvalidArgument;
    auto& loop = *static_cast<RunLoop*>(self);
    FdSource source;
    // The caller is a plug-in behind a plain function table, so a failure to watch the descriptor
    // goes back as a result code.
    try {
        source = MainLoop::shared().addReadSource(fd, [handler, fd] {
            auto* object = static_cast<IEventHandler*>(handler);
            object->vtbl->onFDIsSet(object, fd);
        });
    } catch (const std::exception&) {
        return kInvalidArgument;
    }
    std::lock_guard guard(loop.lock_);
    loop.watches_.push_back({handler, source});
    return kResultOk;
}

tresult RunLoop::unregisterEventHandler(void* self, void* handler) {
    auto& loop = *static_cast<RunLoop*>(self);
    std::lock_guard guard(loop.lock_);
    bool found = false;
    // The predicate also stops each source it matches, so one call ends every descriptor
    // registered for this handler.
    std::erase_if(loop.watches_, [&](const Watch& w) {
        if (w.handler != handler) return false;
        w.source.remove();
        found = true;
        return true;
    });
    return found ? kResultOk : kInvalidArgument;
}

tresult RunLoop::registerTimer(void* self, void* handler, uint64 milliseconds) {
    if (!handler || milliseconds == 0) return kInvalidArgument;
    auto& loop = *static_cast<RunLoop*>(self);
    // The main loop takes seconds: 20 milliseconds become 0.02.
    TimerHandle timer = MainLoop::shared().repeat(static_cast<double>(milliseconds) / 1000.0, [handler] {
        auto* object = static_cast<ITimerHandler*>(handler);
        object->vtbl->onTimer(object);
    });
    std::lock_guard guard(loop.lock_);
    loop.timers_.push_back({handler, timer});
    return kResultOk;
}

tresult RunLoop::unregisterTimer(void* self, void* handler) {
    auto& loop = *static_cast<RunLoop*>(self);
    std::lock_guard guard(loop.lock_);
    bool found = false;
    std::erase_if(loop.timers_, [&](const Timer& t) {
        if (t.handler != handler) return false;
        t.timer.cancel();
        found = true;
        return true;
    });
    return found ? kResultOk : kInvalidArgument;
}

std::size_t RunLoop::eventHandlerCount() const {
    std::lock_guard guard(lock_);
    return watches_.size();
}

std::size_t RunLoop::timerCount() const {
    std::lock_guard guard(lock_);
    return timers_.size();
}

}  // namespace qarn::vst3
