/*
 * Checks how crash facts are cleaned, hashed, classified and timed before they become telemetry
 * properties. Most tests run a table of inputs against a free function, where nullopt means that
 * the value is rejected. The first test takes a whole Facts through props() and then
 * TelemetryRules::sanitize. The last two change the process-wide last action, so they set it back
 * to launch when they finish.
 */
#include "telemetry/CrashFacts.h"

#include <thread>

#include "audio/playback/PlaybackActionMarks.h"
#include "telemetry/TelemetryRules.h"

namespace qarn {
namespace {

using namespace CrashDiagnosticsV11;

TEST(CrashFactsTest, PropsKeepOnlyValuesThatPassTheirChecks) {
    EXPECT_TRUE(Facts{}.props().empty());
    // Padded or untidy values show which stage cleans what: props() already trims and uppercases
    // the signal and tidies the OS version, but passes the build on with its spaces, which
    // sanitize removes later.
    const Facts facts{" 12345678 ",
                      CrashKind::signal,
                      " sigsegv ",
                      std::string(64, 'B'),
                      Module::audioDriver,
                      "Ubuntu 24.04  LTS / 6.8.0_1",
                      100,
                      LastAction::exportProject};
    const TelemetryProps expected = {
        {"build", std::string(" 12345678 ")},
        {"crashKind", std::string("signal")},
        {"signal", std::string("SIGSEGV")},
        {"stackHash", std::string(64, 'B')},
        {"module", std::string("audio-driver")},
        {"osVersion", std::string("Ubuntu 24.04 LTS 6.8.01")},
        {"uptimeS", int64_t{100}},
        {"lastAction", std::string("export")},
    };
    EXPECT_EQ(facts.props(), expected);
    EXPECT_EQ(TelemetryRules::sanitize(facts.props()).at("build"), TelemetryPropValue(std::string("12345678")));
    // Sets the uptime alone, so the count shows whether that value passed; both ends of 0 to
    // maxUptimeSeconds are included.
    const auto withUptime = [](int64_t uptime) {
        Facts only;
        only.uptimeS = uptime;
        return only.props().count("uptimeS") == 1;
    };
    EXPECT_TRUE(withUptime(0));
    EXPECT_TRUE(withUptime(maxUptimeSeconds));
    EXPECT_FALSE(withUptime(-1));
    EXPECT_FALSE(withUptime(maxUptimeSeconds + 1));
}

TEST(CrashFactsTest, ValueChecksAsTables) {
    // Surrounding whitespace is tolerated and eight digits is the longest accepted build; the last
    // row shows that the check is not limited to ASCII digits.
    const struct {
        const char* text;
        bool valid;
    } builds[] = {{"1", true},    {"12345678", true}, {"", false},           {"123456789", false},      {"12a", false},
                  {"1.2", false}, {"   ", false},     {" 12345678\n", true}, {"\xD9\xA1\xD9\xA2", true}};
    for (const auto& b : builds) EXPECT_EQ(isValidBuild(b.text), b.valid) << b.text;

    // Inner spaces are dropped, underscores stay, and the 40-character row is cut to its first 32.
    // Text with nothing usable gives nullopt, not an empty string.
    const struct {
        const char* text;
        std::optional<std::string> clean;
    } signals[] = {{" sigsegv ", "SIGSEGV"},
                   {"SIG SEGV", "SIGSEGV"},
                   {"EXC_BAD_ACCESS", "EXC_BAD_ACCESS"},
                   {"!!! ", std::nullopt},
                   {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}};
    for (const auto& s : signals) EXPECT_EQ(sanitizeSignal(s.text), s.clean) << s.text;

    // Length and hex digits are not enough: 64 times 'F' passes, while 64 times '0' or 'A' does
    // not.
    const struct {
        std::string text;
        bool valid;
    } hashes[] = {{std::string(64, 'F'), true},        {std::string(63, 'f'), false}, {std::string(65, 'f'), false},
                  {std::string(63, 'f') + "g", false}, {std::string(64, '0'), false}, {std::string(64, 'A'), false}};
    for (const auto& h : hashes) EXPECT_EQ(isValidStackHash(h.text), h.valid) << h.text;

    // Runs of spaces shrink to one, and '_' and '/' vanish without leaving a gap, so "a_b/c"
    // becomes "abc".
    const struct {
        const char* text;
        std::optional<std::string> clean;
    } versions[] = {
        {"macOS 14.4.1 (23E224)", "macOS 14.4.1 (23E224)"}, {"a  b", "a b"}, {"a_b/c", "abc"}, {"  \n", std::nullopt}};
    for (const auto& v : versions) EXPECT_EQ(sanitizeOSVersion(v.text), v.clean) << v.text;
}

TEST(CrashFactsTest, StackHash) {
    // A fixed digest pins the exact hash input, including a frame that has no symbol; a change to
    // that input would give the same crash a new hash.
    EXPECT_EQ(stackHash({{"Qarn", "main + 12"}, {"libfoo.dylib", std::nullopt}}, 10),
              "8a1481a04bb042a24327306df8fe8fdac3a005736c689a480d913b41412b8d41");
    EXPECT_EQ(stackHash({}, 10), std::nullopt);
    // Frames with a blank module count for nothing, so a stack made of them has no hash, like an
    // empty one.
    EXPECT_EQ(stackHash({{"  ", "x"}, {"", std::nullopt}}, 10), std::nullopt);
    std::vector<Frame> frames;
    for (int i = 0; i < 20; ++i) frames.push_back({"m" + std::to_string(i), "f + " + std::to_string(i)});
    auto shifted = frames;
    // "f + 12" becomes "f + 120": the hash must not depend on the offset after the plus sign.
    for (auto& frame : shifted) frame.symbol = *frame.symbol + "0";  // other offsets
    EXPECT_EQ(stackHash(frames, 10), stackHash(shifted, 10));
    auto deeper = frames;
    // Index 12 is the thirteenth frame, just past the cap, so even a limit of 20 does not reach
    // it.
    deeper[12].module = "changed";
    EXPECT_EQ(stackHash(frames, 20), stackHash(deeper, 20));  // 12 frames at most
    EXPECT_NE(stackHash(frames, 8), stackHash(frames, 12));
    // A limit below 8 is raised: 3 hashes as many frames as 8 does.
    EXPECT_EQ(stackHash(frames, 3), stackHash(frames, 8));
    // Index 11 is the twelfth frame, the last one that counts.
    deeper[11].module = "changed";
    EXPECT_NE(stackHash(frames, 20), stackHash(deeper, 20));
}

// A more telling image wins over the application's own: "Qarn" alone is app, but together with
// libsfizz.so it is sfizz. An empty list falls to other.
TEST(CrashFactsTest, ModuleClassification) {
    const struct {
        std::vector<std::string> images;
        Module module;
    } cases[] = {
        {{"QuartzCore", "CoreAudio"}, Module::audioDriver},
        {{"Reverb.component"}, Module::plugin},
        {{"Qarn", "libsfizz.so"}, Module::sfizz},
        {{"Qarn"}, Module::app},
        {{"libc.so.6", "libpthread"}, Module::other},
        {{}, Module::other},
        {{"AppKit"}, Module::ui},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyModule(c.images), c.module);
}

TEST(CrashFactsTest, TimestampsAndUptime) {
    const struct {
        const char* text;
        std::optional<double> unixTime;
    } stamps[] = {
        {"2024-03-01 10:00:00.1234 +0800", 1709258400.1234},
        {"2024-03-01 10:00:00.123 +0800", 1709258400.123},
        {"2024-03-01 10:00:00 +0000", 1709287200},
        {"2024-03-01T10:00:00 +0000", std::nullopt},
        {"2024-03-01 10:00:00 +0000 trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& s : stamps) {
        const auto date = parseIPSTimestamp(s.text);
        // Stops the test on a mismatch, so the expected time dereferenced below is there whenever
        // a date was parsed.
        ASSERT_EQ(date.has_value(), s.unixTime.has_value()) << s.text;
        if (date) {
            EXPECT_NEAR(date->timeIntervalSince1970(), *s.unixTime, 0.001) << s.text;
        }
    }
    // Rounds to the nearest second with halves going up: 100.5 gives 101, 1.5 gives 2 and 0.4
    // gives 0.
    EXPECT_EQ(uptimeSeconds("2024-03-01 10:00:00 +0000", "2024-03-01 10:01:40.500 +0000"), 101);
    EXPECT_EQ(uptimeSeconds("2024-03-01 10:00:00 +0000", "2024-03-01 10:00:01.500 +0000"), 2);
    EXPECT_EQ(uptimeSeconds("2024-03-01 10:00:00 +0000", "2024-03-01 10:00:00.400 +0000"), 0);
    // An end before the start gives nullopt instead of a negative uptime, and so does the 31-day
    // span below.
    EXPECT_EQ(uptimeSeconds("2024-03-01 10:00:01 +0000", "2024-03-01 10:00:00 +0000"), std::nullopt);
    EXPECT_EQ(uptimeSeconds("2024-03-01 10:00:00 +0000", "2024-04-01 10:00:00 +0000"), std::nullopt);
    EXPECT_EQ(uptimeSeconds("x", "2024-03-01 10:00:00 +0000"), std::nullopt);
}

TEST(CrashFactsTest, LastActionTrackerAndRawValues) {
    EXPECT_EQ(LastActionTracker::current(), LastAction::launch);
    // Marking on another thread shows that the action is shared by the process, not kept per
    // thread; join makes sure the mark is done before it is read.
    std::thread([] { LastActionTracker::mark(LastAction::record); }).join();
    EXPECT_EQ(LastActionTracker::current(), LastAction::record);
    LastActionTracker::mark(LastAction::launch);
    EXPECT_EQ(rawValue(LastAction::openProject), "open_project");
    EXPECT_EQ(lastAction("plugin_scan"), LastAction::pluginScan);
    EXPECT_EQ(module("audio-driver"), Module::audioDriver);
    // Raw names match by exact case; "signal" is the spelling props() writes.
    EXPECT_EQ(crashKind("Signal"), std::nullopt);
}

TEST(CrashFactsTest, AStartOfPlaybackMarksPlayAndOfRecordingRecord) {
    LastActionTracker::installPlaybackMarks();
    auto marks = PlaybackActionMarks::installed();
    ASSERT_NE(marks, nullptr);
    marks->markPlay();
    EXPECT_EQ(LastActionTracker::current(), LastAction::play);
    marks->markRecord();
    EXPECT_EQ(LastActionTracker::current(), LastAction::record);
    // Takes the installed marks out again, so playback in later tests does not change the last
    // action.
    PlaybackActionMarks::install(nullptr);
    LastActionTracker::mark(LastAction::launch);
}

}  // namespace
}  // namespace qarn
