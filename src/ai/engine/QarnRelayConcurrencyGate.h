#pragma once
// At most `limit` requests to the official relay at once; later callers wait in arrival order.
// A waiter can be cancelled (it leaves the queue, the others keep their order), and a slot is
// held by a permit that gives it back exactly once however its holder ends.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/CancellationToken.h"

namespace qarn {

class QarnRelayConcurrencyGate : public std::enable_shared_from_this<QarnRelayConcurrencyGate> {
public:
    // A held slot. Releases on destruction unless released or moved from before.
    class [[nodiscard]] Permit {
    public:
        Permit() = default;
        ~Permit() { release(); }
        Permit(Permit&& other) noexcept : gate_(std::move(other.gate_)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;

        bool holds() const { return gate_ != nullptr; }
        // Gives the slot back now; later calls do nothing.
        void release();

    private:
        friend class QarnRelayConcurrencyGate;
        explicit Permit(std::shared_ptr<QarnRelayConcurrencyGate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<QarnRelayConcurrencyGate> gate_;
    };

    static std::shared_ptr<QarnRelayConcurrencyGate> create(int64_t limit);
    // The process-wide gate, limit 2.
    static const std::shared_ptr<QarnRelayConcurrencyGate>& shared();

    // Returns once the caller holds a slot. Throws CancelledError when `token` is cancelled before
    // a slot came (the caller then holds nothing).
    Permit acquire(const CancellationToken& token = CancellationToken());
    // Hands the slot to the longest waiter, or lowers the count (never below 0). Only for a caller
    // that holds a slot outside a permit; a permit calls it itself.
    void release();

    int64_t limit() const { return limit_; }
    int64_t inFlight() const;
    int64_t waiting() const;

private:
    explicit QarnRelayConcurrencyGate(int64_t limit) : limit_(limit) {}

    struct Waiter {
        bool granted = false;
        bool abandoned = false;
    };

    const int64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t inFlight_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qarn
