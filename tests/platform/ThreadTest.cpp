/*
 * Exercises named threads on Linux, from start to join, together with the core count that follows
 * a thread's affinity. Bodies run as lambdas that write their findings into locals of the test,
 * and the test reads those locals after joining. That join is what makes plain strings and
 * integers usable without a lock. Where a body must wait for the test, or the test must hold a
 * body back, atomic flags order the two sides.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <string>

#include "platform/Thread.h"

namespace qarn {
namespace {

TEST(Thread, KeepsTheFullNameBesideTheTruncatedOSName) {
    const std::string full = "qarn.analysis-result-store";
    std::string seenFull;
    std::string seenOS;
    Thread thread(full, [&] {
        seenFull = Thread::currentName();
        seenOS = Thread::currentOSName();
    });
    // This reads the name while the body may still be running, so the body must not write to
    // anything that this line reads.
    EXPECT_EQ(thread.name(), full);
    thread.join();
    EXPECT_EQ(seenFull, full);
    // The system's limit is 15 bytes plus a terminator: "qarn." is 5, "analysis" 8, "-r" 2.
    EXPECT_EQ(seenOS, "qarn.analysis-r");
    EXPECT_EQ(seenOS.size(), 15u);
}

TEST(Thread, OSNameIsCutAtACharacterBoundary) {
    struct Case {
        std::string name;
        std::string os;
    };
    // The limit counts bytes, not characters. Thirteen letters and one two-byte "é" fill exactly
    // 15, so the second "é" goes; after fourteen letters an "é" would end at 16 and is dropped. An
    // embedded NUL ends the name early.
    const Case cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"sixteen-bytes-16", "sixteen-bytes-1"},
        {"", ""},
        // "é" is two bytes at offsets 14-15: keeping byte 14 alone would split it.
        {"waveform-cach\xC3\xA9\xC3\xA9", "waveform-cach\xC3\xA9"},
        {"waveform-cache\xC3\xA9", "waveform-cache"},
        // A four-byte character straddling the limit is dropped whole.
        {"audit-log-\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5", "audit-log-\xF0\x9F\x8E\xB5"},
        {"audit-log-ab\xF0\x9F\x8E\xB5", "audit-log-ab"},
        {std::string("nul\0inside", 10), "nul"},
    };
    for (const auto& c : cases) EXPECT_EQ(Thread::osName(c.name), c.os) << c.name;
}

TEST(Thread, OSNameRoundTripsThroughTheSystem) {
    std::string seenOS;
    std::string seenFull;
    // The temporary lives until the end of the full expression, so join() runs before it is
    // destroyed.
    Thread("waveform-cach\xC3\xA9\xC3\xA9", [&] {
        seenOS = Thread::currentOSName();
        seenFull = Thread::currentName();
    }).join();
    EXPECT_EQ(seenOS, "waveform-cach\xC3\xA9");
    EXPECT_EQ(seenFull, "waveform-cach\xC3\xA9\xC3\xA9");
}

TEST(Thread, NamingAThreadNotStartedThroughThread) {
    std::string before;
    std::string after;
    std::string os;
    // A Thread's body stands in for a foreign thread here: rename it after start.
    Thread("first", [&] {
        before = Thread::currentName();
        Thread::setCurrentName("renamed-with-a-long-name");
        after = Thread::currentName();
        os = Thread::currentOSName();
    }).join();
    EXPECT_EQ(before, "first");
    EXPECT_EQ(after, "renamed-with-a-long-name");
    EXPECT_EQ(os, "renamed-with-a-");
}

TEST(Thread, StackSizeIsHonouredAndTinySizesAreRaised) {
    for (std::size_t requested : {std::size_t{1}, std::size_t{100'000}, std::size_t{4} << 20}) {
        // Stays 0 if the attributes cannot be read, which fails the comparison below instead of
        // passing unnoticed.
        std::size_t actual = 0;
        Thread(
            "test.stack",
            [&] {
                pthread_attr_t attr;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &actual);
                    pthread_attr_destroy(&attr);
                }
            },
            requested)
            .join();
        // A lower bound only, because the size may be raised: a request for 1 byte cannot be
        // granted as it stands.
        EXPECT_GE(actual, requested);
    }
}

TEST(Thread, DestructionJoins) {
    std::atomic<bool> finished{false};
    std::atomic<bool> release{false};
    {
        Thread thread("test.join", [&] {
            while (!release.load()) Thread::currentName();
            finished = true;
        });
        // Must come before the scope closes: the destructor waits for a body that spins until this
        // flag is set.
        release = true;
    }
    EXPECT_TRUE(finished);
}

TEST(Thread, JoinMisuseThrows) {
    Thread thread("test.join", [] {});
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_THROW(thread.join(), ThreadError);

    Thread never;
    EXPECT_FALSE(never.joinable());
    EXPECT_THROW(never.join(), ThreadError);
}

TEST(Thread, JoiningItselfThrowsInsteadOfDeadlocking) {
    // Declared empty first so that the lambda can refer to the very object that will own its
    // thread.
    Thread thread;
    std::atomic<bool> ready{false};
    bool threw = false;
    thread = Thread("test.self", [&] {
        while (!ready.load()) Thread::currentName();
        try {
            thread.join();
        } catch (const ThreadError&) {
            threw = true;
        }
    });
    // Set only after the assignment has finished, so the body never calls join() on an object
    // still being assigned.
    ready = true;
    // The refused self-join must leave the thread joinable, or this call would throw.
    thread.join();
    EXPECT_TRUE(threw);
}

TEST(Thread, MovingTransfersOwnership) {
    std::atomic<bool> ran{false};
    Thread a("test.move", [&] { ran = true; });
    Thread b(std::move(a));
    EXPECT_FALSE(a.joinable());
    EXPECT_TRUE(b.joinable());
    EXPECT_EQ(b.name(), "test.move");
    b.join();
    EXPECT_TRUE(ran);
}

TEST(Thread, RealtimePriorityIsTakenWhenGrantedAndOtherwiseLeavesTheThreadAsItWas) {
    int policyBefore = -1, policyAfter = -1;
    bool granted = false;
    Thread worker("rt", [&] {
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policyBefore, &param);
        granted = Thread::tryRealtimePriority();
        pthread_getschedparam(pthread_self(), &policyAfter, &param);
    });
    worker.join();
    // Both outcomes pass, since the grant depends on the privileges of the process: SCHED_RR if
    // granted, the earlier policy if refused.
    EXPECT_EQ(policyAfter, granted ? SCHED_RR : policyBefore);
}

TEST(UsableCores, FollowsTheThreadsAffinity) {
    // Affinity belongs to the thread: narrowing it on a thread of its own leaves the test's alone.
    std::size_t narrowed = 0;
    std::size_t whole = usableCores();
    Thread("affinity", [&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // The core it is running on now is one the thread is allowed to use, so the one-core mask
        // is valid.
        CPU_SET(static_cast<int>(::sched_getcpu()), &one);
        // A failed assertion leaves only the lambda; narrowed then stays 0 and the check after the
        // join fails too.
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        narrowed = usableCores();
    }).join();
    EXPECT_EQ(narrowed, 1u);
    EXPECT_GE(whole, 1u);
    EXPECT_EQ(usableCores(), whole);
}

}  // namespace
}  // namespace qarn
