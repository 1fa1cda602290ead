// The crash-diagnostics ring: time-stamped and static lines, the last 128 kept, the heartbeat.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "platform/RenderThread.h"
#include "support/AllocationProbe.h"

#include <thread>

namespace qarn {
namespace {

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
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{5,}\.\d{3}\] publish t1 insts=\[\])"))) << lines[0];
    EXPECT_EQ(lines[1], "sfizzEventQueue overflow drop");
}

TEST_F(PlaybackCrashDiagnosticsTest, KeepsTheLast128LinesOf255Bytes) {
    for (int i = 0; i < 130; ++i) PlaybackCrashDiagnostics::recordStatic(i % 2 ? "odd" : "even");
    PlaybackCrashDiagnostics::record(std::string(300, 'x'));
    const auto lines = PlaybackCrashDiagnostics::lines();
    ASSERT_EQ(lines.size(), PlaybackCrashDiagnostics::slotCount);
    EXPECT_EQ(lines.front(), "odd");  // lines 0 to 2 were overwritten
    EXPECT_EQ(lines[125], "even");
    EXPECT_EQ(lines[126], "odd");
    EXPECT_EQ(lines.back().size(), 255u);
    EXPECT_EQ(lines.back().back(), 'x');
}

TEST_F(PlaybackCrashDiagnosticsTest, NothingIsKeptUntilInstalled) {
    PlaybackCrashDiagnostics::uninstall();
    PlaybackCrashDiagnostics::record("a");
    PlaybackCrashDiagnostics::recordStatic("b");
    PlaybackCrashDiagnostics::audioHeartbeat(this, 3);
    PlaybackCrashDiagnostics::install();
    EXPECT_TRUE(PlaybackCrashDiagnostics::lines().empty());
    EXPECT_EQ(PlaybackCrashDiagnostics::heartbeat(), (PlaybackCrashDiagnostics::Heartbeat{nullptr, -1}));
}

TEST_F(PlaybackCrashDiagnosticsTest, HeartbeatAndStaticLinesAllocateNothingOnTheRenderThread) {
    testing::AllocationProbe probe;
    std::thread render([this] {
        RenderThread::enter();
        for (int i = 0; i < 300; ++i) {
            PlaybackCrashDiagnostics::recordStatic("sfizz retiring");
            PlaybackCrashDiagnostics::audioHeartbeat(this, i);
        }
        PlaybackCrashDiagnostics::audioHeartbeat(nullptr, 7);
        RenderThread::leave();
    });
    render.join();
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
    EXPECT_EQ(PlaybackCrashDiagnostics::heartbeat(), (PlaybackCrashDiagnostics::Heartbeat{nullptr, -1}));
    PlaybackCrashDiagnostics::audioHeartbeat(this, 5);
    EXPECT_EQ(PlaybackCrashDiagnostics::heartbeat(), (PlaybackCrashDiagnostics::Heartbeat{this, 5}));
    EXPECT_EQ(PlaybackCrashDiagnostics::address(reinterpret_cast<const void*>(0xabcULL)), "0x0000000000000abc");
}

}  // namespace
}  // namespace qarn
