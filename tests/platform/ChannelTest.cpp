/*
 * Treats a channel as a one-way stream: a producer calls yield and then finish, and a consumer
 * calls next until it gets an empty optional. The tests pin down the two ways a stream ends. After
 * finish, buffered values are still handed out before the end or the error shows; after cancel
 * they are dropped and yield returns false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Channel.h"
#include "platform/Thread.h"

namespace qarn {
namespace {

TEST(Channel, DeliversValuesInOrderAcrossThreads) {
    Channel<int> channel;
    // The lambda holds a copy of the channel, so copies must share one stream for the outer object
    // to receive these values.
    Thread producer("test.producer", [channel] {
        for (int i = 0; i < 5000; ++i) ASSERT_TRUE(channel.yield(i));
        channel.finish();
    });
    std::vector<int> received;
    while (auto value = channel.next()) received.push_back(*value);
    ASSERT_EQ(received.size(), 5000u);
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(channel.next().has_value());
}

TEST(Channel, FinishErrorComesAfterTheBufferedValuesOnce) {
    Channel<std::string> channel;
    channel.yield("a");
    channel.yield("b");
    channel.finish(std::make_exception_ptr(std::runtime_error("stream broke")));
    channel.finish();  // only the first finish counts
    EXPECT_FALSE(channel.yield("late"));
    EXPECT_EQ(channel.next(), "a");
    EXPECT_EQ(channel.next(), "b");
    try {
        // The error comes out of exactly one call: this third next throws, and the fourth gives
        // the plain end.
        channel.next();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stream broke");
    }
    EXPECT_FALSE(channel.next().has_value());
}

TEST(Channel, ConsumerCancellationRefusesYieldsAndTellsTheProducer) {
    Channel<int> channel;
    bool producerTold = false;
    auto registration = channel.cancellation().onCancel([&] { producerTold = true; });
    EXPECT_TRUE(channel.yield(1));
    channel.cancel();
    // The flag is a plain bool read straight after cancel, so the callback has to run before
    // cancel returns.
    EXPECT_TRUE(producerTold);
    EXPECT_TRUE(channel.isCancelled());
    EXPECT_FALSE(channel.yield(2));
    EXPECT_FALSE(channel.next().has_value());  // buffered values are dropped too
}

TEST(Channel, CancelWakesAWaitingConsumer) {
    Channel<int> channel;
    std::atomic<bool> waiting{false};
    bool gotValue = true;
    Thread consumer("test.consumer", [&] {
        // Set just before next, so the cancel may arrive before or during the wait; either way
        // next must return empty.
        waiting = true;
        gotValue = channel.next().has_value();
    });
    while (!waiting.load()) Thread::currentName();
    channel.cancel();
    consumer.join();
    EXPECT_FALSE(gotValue);
}

TEST(Channel, ProducerStopsWhenTheConsumerCancels) {
    Channel<int> channel;
    std::atomic<int> yielded{0};
    Thread producer("test.producer", [&] {
        while (channel.yield(yielded.load())) ++yielded;
    });
    ASSERT_TRUE(channel.next().has_value());
    channel.cancel();
    producer.join();  // returns only because yield began refusing
    // The next above received a value, so at least one yield was accepted, and join makes its
    // increment visible here.
    EXPECT_GE(yielded.load(), 1);
}

TEST(Channel, CarriesMoveOnlyValues) {
    Channel<std::unique_ptr<int>> channel;
    channel.yield(std::make_unique<int>(3));
    channel.finish();
    auto value = channel.next();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(**value, 3);
    EXPECT_FALSE(channel.next().has_value());
}

}  // namespace
}  // namespace qarn
