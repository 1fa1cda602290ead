/*
 * Times the threading primitives with work so small that the primitive's own cost dominates:
 * callbacks drained on the posting thread, calls answered by another queue, delayed callbacks
 * cancelled at once, a spin lock with and without rivals, and a subscriber told of new values.
 * Each benchmark builds its own object, except the contended lock, which its threads share.
 * Results pass through DoNotOptimize so that the counting is not optimised away.
 */
#include <benchmark/benchmark.h>

#include <mutex>

#include "platform/EventLoop.h"
#include "platform/Observable.h"
#include "platform/SerialQueue.h"
#include "platform/SpinLock.h"

namespace {

// Posting a batch of work and running it on the same thread.
void BM_PostAndDrain(benchmark::State& state) {
    qarn::EventLoop loop;
    const auto batch = state.range(0);
    long counter = 0;
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) loop.post([&] { ++counter; });
        loop.drain();
    }
    benchmark::DoNotOptimize(counter);
    // Counts callbacks, not batches, so rates compare across sizes: 10 iterations of 64 make 640
    // items.
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAndDrain)->Arg(1)->Arg(64)->Arg(1024);

// A round trip to another thread's loop and back.
void BM_InvokeAcrossThreads(benchmark::State& state) {
    qarn::SerialQueue queue("bench.queue");
    int value = 0;
    for (auto _ : state) value = queue.invoke([&] { return value + 1; });
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_InvokeAcrossThreads);

// Creating and cancelling a delayed callback.
void BM_PostAfterAndCancel(benchmark::State& state) {
    qarn::EventLoop loop;
    for (auto _ : state) loop.postAfter(10, [] {}).cancel();
}
BENCHMARK(BM_PostAfterAndCancel);

void BM_SpinLockUncontended(benchmark::State& state) {
    qarn::SpinLock lock;
    long value = 0;
    for (auto _ : state) {
        std::lock_guard guard(lock);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_SpinLockUncontended);

void BM_SpinLockContended(benchmark::State& state) {
    // The library runs this function once in each thread; a local lock would give every thread its
    // own and nothing would contend.
    static qarn::SpinLock lock;
    static long value = 0;
    for (auto _ : state) {
        std::lock_guard guard(lock);
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_SpinLockContended)->Threads(2)->Threads(4);

void BM_ObservableSet(benchmark::State& state) {
    qarn::Observable<int> observable(0);
    long seen = 0;
    auto subscription = observable.subscribe([&](const int& v) { seen += v; });
    int i = 0;
    for (auto _ : state) observable.set(++i);
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_ObservableSet);

}  // namespace
