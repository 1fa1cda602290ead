/*
 * Checks that the spin lock excludes other threads and works with the standard guards. One test
 * has threads contend over unprotected variables, the other probes try_lock from a second thread
 * while the lock is held.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/SpinLock.h"
#include "platform/Thread.h"

namespace qarn {
namespace {

TEST(SpinLock, ExcludesOtherThreads) {
    SpinLock lock;
    // A plain pair: torn or lost updates show as a mismatch.
    long counter = 0;
    long mirror = 0;
    constexpr int kThreads = 4;
    constexpr int kEach = 100'000;
    std::vector<Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back("test.spin", [&] {
            for (int i = 0; i < kEach; ++i) {
                std::lock_guard guard(lock);
                ++counter;
                mirror = counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads adding 100,000 each must reach exactly 400,000; a lost increment leaves less.
    EXPECT_EQ(counter, long{kThreads} * kEach);
    EXPECT_EQ(mirror, counter);
}

TEST(SpinLock, TryLockFailsWhileHeld) {
    SpinLock lock;
    ASSERT_TRUE(lock.try_lock());
    // Starts true so the check fails unless the thread really ran and was refused.
    bool otherGot = true;
    Thread("test.try", [&] { otherGot = lock.try_lock(); }).join();
    EXPECT_FALSE(otherGot);
    lock.unlock();
    std::unique_lock guard(lock, std::try_to_lock);
    EXPECT_TRUE(guard.owns_lock());
}

}  // namespace
}  // namespace qarn
