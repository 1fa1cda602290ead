/*
 * Checks that LockedBox runs the callable given to withLock on the stored value itself, one thread
 * at a time, and hands back its result. The threaded tests start workers that share one box and
 * join them before the final read, so the expected values are exact.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "foundation/LockedBox.h"

namespace qarn {
namespace {

TEST(LockedBox, ReadsWritesAndReturnsResults) {
    auto box = std::make_shared<LockedBox<double>>(0.5);
    EXPECT_EQ(box->withLock([](double& v) { return v; }), 0.5);
    box->withLock([](double& v) { v = 2.0; });
    // Read-modify-write: clamp while storing and hand back the stored value.
    double stored = box->withLock([](double& v) {
        // 2.0 * 10 is 20, which the clamp cuts to 12.
        v = std::min(v * 10, 12.0);
        return v;
    });
    EXPECT_EQ(stored, 12.0);
    EXPECT_EQ(box->withLock([](double& v) { return v; }), 12.0);
}

TEST(LockedBox, ValueChangedOnOneThreadIsSeenOnAnother) {
    LockedBox<int> box(0);
    std::thread writer([&] { box.withLock([](int& v) { v = 42; }); });
    writer.join();
    std::thread reader([&] { EXPECT_EQ(box.withLock([](int& v) { return v; }), 42); });
    reader.join();
}

// A value wider than one machine word: a torn copy would show mismatched halves.
TEST(LockedBox, ConcurrentCopiesAreNeverTorn) {
    struct Wide {
        std::array<std::uint64_t, 8> words{};
    };
    LockedBox<Wide> box(Wide{});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // Readers loop until the writer sets stop after its last fill; without that store the
            // joins below would never return.
            while (!stop.load()) {
                Wide copy = box.withLock([](Wide& w) { return w; });
                for (auto word : copy.words)
                    if (word != copy.words[0]) torn.fetch_add(1);
            }
        });
    std::thread writer([&] {
        // One fill per lock gives all eight words the same i, so unequal words in a copy can only
        // come from a half-finished write.
        for (std::uint64_t i = 1; i <= 20000; ++i) box.withLock([i](Wide& w) { w.words.fill(i); });
        stop.store(true);
    });
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(box.withLock([](Wide& w) { return w.words[7]; }), 20000u);
}

TEST(LockedBox, IncrementsFromManyThreadsAllLand) {
    LockedBox<long> box(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The increment reads and writes under one lock; with two separate locks threads could
            // overwrite each other and end below 4 * 10000.
            for (int i = 0; i < 10000; ++i) box.withLock([](long& v) { ++v; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(box.withLock([](long& v) { return v; }), 40000);
}

}  // namespace
}  // namespace qarn
