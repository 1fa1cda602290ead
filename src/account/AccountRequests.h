#pragma once
// Requests of the account service leave the main thread: each runs on a small pool of its own (a
// request may wait a minute for an answer, which the shared pool's short jobs should not) and
// hands its outcome back to the main loop, so the main thread never waits for the network.
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "platform/MainLoop.h"
#include "platform/WorkerPool.h"

namespace qarn::account_requests {

// Four threads named "qarn.account"; never destroyed.
WorkerPool& pool();

// Runs `request` off the main thread, then `then` on the main loop with its value or, when it
// threw, the exception. When the main loop has stopped, `then` is dropped.
template <class T>
void run(std::function<T()> request, std::function<void(std::optional<T>, std::exception_ptr)> then) {
    pool().submit([request = std::move(request), then = std::move(then)]() mutable {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(request());
        } catch (...) {
            error = std::current_exception();
        }
        MainLoop::post(
            [then = std::move(then), value = std::move(value), error]() mutable { then(std::move(value), error); });
    });
}

// Whether `error` is the account service's refusal with this status.
bool isHTTPStatus(const std::exception_ptr& error, int status);

}  // namespace qarn::account_requests
