// The crash-diagnostics ring: time-stamped and static lines, the last 128 kept, the heartbeat.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "foundation/AppPaths.h"
#include "platform/RenderThread.h"
#include "support/AllocationProbe.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <thread>

namespace qarn {
namespace {

// Checks a process-wide store of recent text lines and one audio heartbeat, first inside the test
// process and then through child processes that die from a signal. The first fixture wraps each
// test in uninstall and install, since the state is static and would carry over from one test to
// the next. In the second fixture a child installs the diagnostics, records and raises a signal,
// and the parent then reads the crash file it left in a temporary home folder. Recording has an
// effect only between install and uninstall.
class PlaybackCrashDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PlaybackCrashDiagnostics::uninstall();
        PlaybackCrashDiagnostics::install();
    }
    void TearDown() override { PlaybackCrashDiagnostics::uninstall(); }
};

TEST_F(PlaybackCrashDiagnosticsTest, LinesAreStampedAndStaticLinesAreNot) {
    PlaybackCrashDiagnostics::record("publish t1 insts=[]");
    PlaybackCrashDiagnostics::recordStatic("sfizzEventQueue overflow drop");
    const auto lines = PlaybackCrashDiagnostics::lines();
    ASSERT_EQ(lines.size(), 2u);
    // regex_match has to cover the whole line, so the stamp must stand first: "[12345.678] publish
    // t1 insts=[]" passes, while a stamp with fewer than five digits before the dot does not.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{5,}\.\d{3}\] publish t1 insts=\[\])"))) << lines[0];
    EXPECT_EQ(lines[1], "sfizzEventQueue overflow drop");
}

TEST_F(PlaybackCrashDiagnosticsTest, KeepsTheLast128LinesOf255Bytes) {
    for (int i = 0; i < 130; ++i) PlaybackCrashDiagnostics::recordStatic(i % 2 ? "odd" : "even");
    PlaybackCrashDiagnostics::record(std::string(300, 'x'));
    const auto lines = PlaybackCrashDiagnostics::lines();
    // 130 short lines and one long one make 131, so the oldest 3 are gone and index k holds
    // written line k + 3: front is i = 3, index 125 is i = 128, and index 126 is i = 129.
    ASSERT_EQ(lines.size(), PlaybackCrashDiagnostics::slotCount);
    EXPECT_EQ(lines.front(), "odd");  // lines 0 to 2 were overwritten
    EXPECT_EQ(lines[125], "even");
    EXPECT_EQ(lines[126], "odd");
    // The stamp counts towards the 255 bytes, so the cut falls on the tail of the text and fewer
    // than 255 of the 300 x's remain.
    EXPECT_EQ(lines.back().size(), 255u);
    EXPECT_EQ(lines.back().back(), 'x');
}

TEST_F(PlaybackCrashDiagnosticsTest, NothingIsKeptUntilInstalled) {
    // Undoes the fixture's install, so that the three calls below meet diagnostics that are
    // switched off.
    PlaybackCrashDiagnostics::uninstall();
    PlaybackCrashDiagnostics::record("a");
    PlaybackCrashDiagnostics::recordStatic("b");
    PlaybackCrashDiagnostics::audioHeartbeat(this, 3);
    PlaybackCrashDiagnostics::install();
    EXPECT_TRUE(PlaybackCrashDiagnostics::lines().empty());
    // Without a beat the heartbeat reads as a null pointer and -1 voices, which keeps it apart
    // from a source that reports 0 voices.
    EXPECT_EQ(PlaybackCrashDiagnostics::heartbeat(), (PlaybackCrashDiagnostics::Heartbeat{nullptr, -1}));
}

TEST_F(PlaybackCrashDiagnosticsTest, HeartbeatAndStaticLinesAllocateNothingOnTheRenderThread) {
    testing::AllocationProbe probe;
    std::thread render([this] {
        RenderThread::enter();
        // 300 passes go round the 128 slots more than twice, so overwriting a used slot is
        // measured as well as filling an empty one.
        for (int i = 0; i < 300; ++i) {
            PlaybackCrashDiagnostics::recordStatic("sfizz retiring");
            PlaybackCrashDiagnostics::audioHeartbeat(this, i);
        }
        // A null source clears the heartbeat: the 7 is dropped and the pair reads back as null and
        // -1, not as null and 7.
        PlaybackCrashDiagnostics::audioHeartbeat(nullptr, 7);
        RenderThread::leave();
    });
    // The join comes before the checks so that the render thread has finished its writes when the
    // counts and the heartbeat are read.
    render.join();
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
    EXPECT_EQ(PlaybackCrashDiagnostics::heartbeat(), (PlaybackCrashDiagnostics::Heartbeat{nullptr, -1}));
    PlaybackCrashDiagnostics::audioHeartbeat(this, 5);
    EXPECT_EQ(PlaybackCrashDiagnostics::heartbeat(), (PlaybackCrashDiagnostics::Heartbeat{this, 5}));
    // This form is lower case and padded to 16 hex digits, unlike the heartbeat line of the crash
    // file, which writes 0xAB12 in upper case without padding.
    EXPECT_EQ(PlaybackCrashDiagnostics::address(reinterpret_cast<const void*>(0xabcULL)), "0x0000000000000abc");
}

}  // namespace
}  // namespace qarn

namespace qarn {
namespace {

// The crash file, written by the signal handler of a child process that dies.
extern "C" void earlierCrashHandler(int) {
    const char text[] = "earlier handler ran\n";
    // write and _exit may be called from a signal handler, where stdio and exit may not. One is
    // taken off the size to leave out the closing zero byte, and status 42 tells the parent that
    // this handler ran.
    [[maybe_unused]] const ssize_t wrote = ::write(2, text, sizeof text - 1);
    ::_exit(42);
}

// Stays 0. Being volatile it has to be read again at each level, so the compiler cannot conclude
// that the recursion has no way out.
volatile int overflowStop = 0;

// Uses up the stack on purpose. The volatile buffer makes each frame at least 4096 bytes, so an 8
// MiB stack lasts for fewer than 2048 calls, and the addition after the call keeps the recursion
// from being turned into a loop.
int overflowStack(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (overflowStop) return pad[0];
    return overflowStack(depth + 1) + pad[0];
}

// Joins the lines of every matching file directly in the folder. Directory order is unspecified,
// so an index into the result means something only while the folder holds a single crash file.
std::vector<std::string> crashFileLines(const std::filesystem::path& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 is a prefix test: crash_context_812.txt is read,
        // old_crash_context_812.txt is passed over.
        if (name.rfind("crash_context_", 0) != 0 || entry.path().extension() != ".txt") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

class PlaybackCrashFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Forked children keep the parent's folder.
        GTEST_FLAG_SET(death_test_style, "fast");
        AppPaths::resetForTesting();
        PlaybackCrashDiagnostics::resetForTesting();
    }
    void TearDown() override {
        PlaybackCrashDiagnostics::resetForTesting();
        AppPaths::resetForTesting();
    }
    // As a member it is built before SetUp and removed after TearDown, so the folder exists during
    // both resets.
    testing::TempDir home{true};
};

TEST_F(PlaybackCrashFileTest, ASegmentationFaultLeavesTheLastEventsAndReachesTheEarlierHandler) {
    // The earlier handler is set before install, so that the diagnostics find it in place and can
    // pass the signal on. Its exit status and its text on stderr show that it was reached; the
    // file read afterwards shows that the context was written too.
    EXPECT_EXIT(
        {
            struct sigaction earlier {};
            earlier.sa_handler = earlierCrashHandler;
            sigemptyset(&earlier.sa_mask);
            ::sigaction(SIGSEGV, &earlier, nullptr);
            PlaybackCrashDiagnostics::install();
            for (int n = 1; n <= 130; ++n) PlaybackCrashDiagnostics::record("event " + std::to_string(n));
            PlaybackCrashDiagnostics::audioHeartbeat(reinterpret_cast<const void*>(0xab12ULL), 5);
            ::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(42), "earlier handler ran");
    const auto lines = crashFileLines(home.path());
    // Three heading lines, 128 events and the heartbeat make 132; no machine facts were given, so
    // nothing follows the heartbeat.
    ASSERT_EQ(lines.size(), 3u + 128u + 1u);
    EXPECT_EQ(lines[0], "=== Qarn playback crash context ===");
    EXPECT_EQ(lines[1], "SIGSEGV (11)");
    EXPECT_EQ(lines[2], "--- last events (newest at bottom) ---");
    // Of 130 events the first two were overwritten. The headings fill indexes 0 to 2 and the
    // oldest event kept is number 3, so event n stands at index n.
    for (int n = 3; n <= 130; ++n) {
        const std::string& line = lines[static_cast<std::size_t>(n)];
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d+\.\d{3}\] event )" + std::to_string(n)))) << line;
    }
    EXPECT_EQ(lines.back(), "--- audio heartbeat --- pointer=0xAB12 voices=5");
}

TEST_F(PlaybackCrashFileTest, AStackOverflowStillWritesTheFile) {
    // Once the normal stack is used up, a handler can run only on an alternate signal stack, so
    // the file also proves that one is set. With no earlier handler to take over, the child ends
    // by the signal itself.
    EXPECT_EXIT(
        {
            PlaybackCrashDiagnostics::install();
            PlaybackCrashDiagnostics::recordStatic("playing");
            overflowStack(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto lines = crashFileLines(home.path());
    EXPECT_EQ(lines, (std::vector<std::string>{"=== Qarn playback crash context ===", "SIGSEGV (11)",
                                               "--- last events (newest at bottom) ---", "playing",
                                               "--- audio heartbeat --- pointer=0x0 voices=-1"}));
}

// The machine's lines, once given, end the file with how long the process had run.
TEST_F(PlaybackCrashFileTest, TheMachinesFactsEndTheFileOnceGiven) {
    EXPECT_EXIT(
        {
            PlaybackCrashDiagnostics::install();
            PlaybackCrashDiagnostics::setMachineFacts("build=7 version=1.2\nsystem=Some Linux 6.1\n",
                                                      std::chrono::system_clock::now() - std::chrono::seconds(90));
            ::raise(SIGBUS);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    const auto lines = crashFileLines(home.path());
    // No events were recorded, so the heartbeat is at index 3, the machine heading and its two
    // lines are at 4 to 6, and the uptime is at 7.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "SIGBUS (7)");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 7),
              (std::vector<std::string>{"--- machine ---", "build=7 version=1.2", "system=Some Linux 6.1"}));
    // The start was put 90 seconds back, and a second may tick over before the handler works out
    // the difference.
    EXPECT_TRUE(std::regex_match(lines[7], std::regex("uptime_s=(90|91)"))) << lines[7];
}

// Signal numbers depend on the platform: SIGBUS is 7 on Linux but 10 on macOS.
TEST_F(PlaybackCrashFileTest, SignalLinesFollowLinuxNumbers) {
    for (const auto& [signal, text] : std::vector<std::pair<int, std::string>>{
             {SIGBUS, "SIGBUS (7)"}, {SIGABRT, "SIGABRT (6)"}, {SIGILL, "SIGILL (4)"}}) {
        SCOPED_TRACE(text);
        // Each round's child writes into the same folder, so the last round's file has to go or
        // its lines would be mixed into this one's.
        for (const auto& entry : std::filesystem::directory_iterator(home.path()))
            std::filesystem::remove(entry.path());
        EXPECT_EXIT(
            {
                PlaybackCrashDiagnostics::install();
                ::raise(signal);
            },
            ::testing::KilledBySignal(signal), "");
        const auto lines = crashFileLines(home.path());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], text);
    }
}

TEST_F(PlaybackCrashFileTest, SwitchedOffInstallsNothingAndInstallingTwiceKeepsThePath) {
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    {
        testing::ScopedEnv off("QARN_PLAYBACK_CRASH_DIAG", "0");
        PlaybackCrashDiagnostics::install();
        EXPECT_FALSE(PlaybackCrashDiagnostics::isInstalled());
        EXPECT_EQ(PlaybackCrashDiagnostics::crashFilePath(), "");
        PlaybackCrashDiagnostics::record("dropped");
        EXPECT_TRUE(PlaybackCrashDiagnostics::lines().empty());
        struct sigaction now {};
        ::sigaction(SIGSEGV, nullptr, &now);
        EXPECT_EQ(now.sa_handler, before.sa_handler);
    }
    // An empty value counts as on, just like "1"; of the values tried here, "0" alone switches the
    // diagnostics off.
    for (const char* value : {"1", ""}) {
        testing::ScopedEnv on("QARN_PLAYBACK_CRASH_DIAG", value);
        PlaybackCrashDiagnostics::install();
        EXPECT_TRUE(PlaybackCrashDiagnostics::isInstalled()) << value;
        const std::string path = PlaybackCrashDiagnostics::crashFilePath();
        EXPECT_EQ(std::filesystem::path(path).parent_path(), home.path());
        EXPECT_TRUE(
            std::regex_match(std::filesystem::path(path).filename().string(), std::regex(R"(crash_context_\d+\.txt)")));
        // A second install must not save the diagnostics' own handler as the earlier one, or the
        // reset could not bring back the handler compared at the end.
        PlaybackCrashDiagnostics::install();
        EXPECT_EQ(PlaybackCrashDiagnostics::crashFilePath(), path);
        PlaybackCrashDiagnostics::resetForTesting();
    }
    // Taken away again, the earlier handler is back.
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace qarn
