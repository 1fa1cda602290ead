/*
 * Exercises crash reporting from report text to collected facts: parsing a two-part report,
 * choosing one from a directory, falling back to a signal note, and shortening the system version.
 * Reports and notes go into temporary directories with chosen modification times, which collect
 * compares with the given start. Collecting changes what is under its root, so the order of calls
 * within a test matters. One test crashes a child process to check the signal handler and collect
 * together.
 */
#include "telemetry/CrashReports.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "platform/CrashSignalNote.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace CrashDiagnosticsV11;
using qarn::testing::TempDir;
using ReportClock = std::chrono::system_clock;

// Launch and capture lie 100.5 seconds apart, which the parser reports as an uptime of 101. Thread
// 1, counted from zero, is the one with frames: one in a named image, one in an image with a path
// alone, and one without an image.
const std::string body = R"X({"bundleInfo":{"CFBundleVersion":"321"},"osVersion":{"train":"macOS 14.4.1 (23E224)"},
"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},"procLaunch":"2024-03-01 10:00:00.0000 +0000",
"captureTime":"2024-03-01 10:01:40.5000 +0000","faultingThread":1,
"usedImages":[{"name":"Qarn","path":"/A/Qarn"},{"path":"/usr/lib/libfoo.dylib"}],
"threads":[{"frames":[]},{"frames":[{"imageIndex":0,"symbol":"main + 12"},{"imageIndex":1},{"symbol":"lost"}]}]})X";

// The modification time decides whether a report or note counts as earlier than a start, so the
// caller must choose it. Fractions of a second are cut off.
void writeFile(const std::filesystem::path& path, const std::string& text, double unixTime) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement; a later close could write buffered
    // text and replace the time set by utimes.
    std::ofstream(path, std::ios::binary) << text;
    struct timeval times[2] = {{static_cast<time_t>(unixTime), 0}, {static_cast<time_t>(unixTime), 0}};
    ::utimes(path.c_str(), times);
}

ReportClock::time_point at(double unixTime) {
    return ReportClock::time_point(
        std::chrono::duration_cast<ReportClock::duration>(std::chrono::duration<double>(unixTime)));
}

TEST(CrashReportsTest, ParsesTheFieldsOfAReport) {
    const auto parsed = CrashReportIPS::parse(R"({"build_version":"9","os_version":"x"})"
                                              "\n" +
                                              body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->build, "321");
    EXPECT_EQ(parsed->crashKind, CrashKind::signal);
    EXPECT_EQ(parsed->signal, "SIGSEGV");
    EXPECT_EQ(parsed->osVersion, "macOS 14.4.1 (23E224)");
    EXPECT_EQ(parsed->uptimeS, 101);
    EXPECT_EQ(parsed->stackHash, "8a1481a04bb042a24327306df8fe8fdac3a005736c689a480d913b41412b8d41");
    EXPECT_EQ(parsed->module, Module::app);

    // Both parts must be present and the body must be an object, but an unreadable header is
    // tolerated, and the line break may be CR LF.
    const struct {
        std::string text;
        bool parses;
    } cases[] = {
        {"no line break", false}, {"\n{}", false}, {"{}\n", false}, {"{}\n[1]", false}, {"not json\r\n{}", true}};
    for (const auto& c : cases) EXPECT_EQ(CrashReportIPS::parse(c.text).has_value(), c.parses) << c.text;

    // The build 1.2.3 is passed over for the header's 77, and without a signal the exception type
    // stands in, in upper case. Thread 5 does not exist among three, which leaves hash and module
    // unset instead of failing the parse.
    const auto fallback = CrashReportIPS::parse(
        R"({"build_version":"77"})"
        "\n"
        R"({"bundleInfo":{"CFBundleVersion":"1.2.3"},"exception":{"type":"exc_crash"},"faultingThread":5,"threads":[{},{},{}]})");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->build, "77");
    EXPECT_EQ(fallback->signal, "EXC_CRASH");
    EXPECT_EQ(fallback->stackHash, std::nullopt);
    EXPECT_EQ(fallback->module, std::nullopt);
    const auto empty = CrashReportIPS::parse("{}\n{\"exception\":{}}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->crashKind, CrashKind::other);
}

TEST(CrashReportsTest, CollectTakesTheNewestEarlierReportOnce) {
    TempDir reports;
    TempDir root;
    const double start = 1709300000;
    // Only the report at minus 10 can win: minus 100 is older, plus 10 lies after the start, and
    // minus 1 has another extension.
    writeFile(reports / "Qarn-old.ips", "{}\n" + body, start - 100);
    writeFile(reports / "Qarn-new.ips", "{}\n{\"exception\":{\"signal\":\"SIGABRT\"}}", start - 10);
    writeFile(reports / "Qarn-later.ips", "{}\n" + body, start + 10);
    writeFile(reports / "Qarn-2024.crash", "{}\n" + body, start - 1);
    // The note names another signal and build, so SIGABRT and 400 below show that the report wins
    // over it.
    writeFile(root / "Telemetry/crash-signal.note", "SIGBUS build=5\n", start - 50);
    EXPECT_EQ(CrashReportCollector::latestReport(reports.path(), at(start)), reports / "Qarn-new.ips");

    const auto facts = CrashReportCollector::collect(reports.path(), at(start), root.path(), "400", "Linux",
                                                     LastAction::play);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->signal, "SIGABRT");
    EXPECT_EQ(facts->build, "400");
    EXPECT_EQ(facts->osVersion, "Linux");
    EXPECT_EQ(facts->lastAction, LastAction::play);
    EXPECT_FALSE(std::filesystem::exists(root / "Telemetry/crash-signal.note"));  // consumed, ignored
    // The same report again: not counted twice.
    EXPECT_FALSE(CrashReportCollector::collect(reports.path(), at(start), root.path(), "400", "Linux", {}));
    // The same name two seconds apart is a new report; a damaged one is entered and gives "other".
    writeFile(reports / "Qarn-new.ips", "damaged", start - 8);
    const auto damaged = CrashReportCollector::collect(reports.path(), at(start), root.path(), "400", "Linux", {});
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->crashKind, CrashKind::other);
    EXPECT_FALSE(CrashReportCollector::collect(reports.path(), at(start), root.path(), "400", "Linux", {}));
}

TEST(CrashReportsTest, WithoutReportsTheNoteDecidesWithItsOwnBuild) {
    TempDir root;
    EXPECT_EQ(CrashReportCollector::defaultReportsDirectory(), std::nullopt);
    const double start = 1709300000;
    // With neither a reports directory nor a note, the answer is still a crash of kind other with
    // the running build, unlike the empty answer for a report already counted.
    const auto none = CrashReportCollector::collect(std::nullopt, at(start), root.path(), "124", "Linux", {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->crashKind, CrashKind::other);
    EXPECT_EQ(none->build, "124");

    writeFile(root / "Telemetry/crash-signal.note", "SIGSEGV build=123\n", start - 5);
    const auto noted = CrashReportCollector::collect(std::nullopt, at(start), root.path(), "124", "Linux", {});
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->crashKind, CrashKind::signal);
    EXPECT_EQ(noted->signal, "SIGSEGV");
    EXPECT_EQ(noted->build, "123");  // the build that crashed, not the running one
    EXPECT_FALSE(std::filesystem::exists(root / "Telemetry/crash-signal.note"));

    const auto version = CrashReportCollector::systemVersion();
    ASSERT_TRUE(version);
    EXPECT_LE(version->size(), 32u);
}

// Runs only inside a death-test child: a start that reads the previous run's note, then a crash.
[[noreturn]] void readThePreviousNoteThenCrash(const std::filesystem::path& root, double start) {
    // Both limits are zero, so the deliberate crash leaves no core file.
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
    // The order matters: collect removes the old note while the handler is already set up, which
    // is the situation under test.
    CrashSignalNote::install(root, "123");
    const auto previous = CrashReportCollector::collect(std::nullopt, at(start), root, "123", "Linux", {});
    // Exit code 3 is not a death by SIGSEGV, so an old note that was not read fails the parent's
    // expectation.
    if (!previous || previous->signal != "SIGBUS") std::_Exit(3);
    ::raise(SIGSEGV);
    std::_Exit(0);
}

// Reading the previous run's note at the start must leave this run's handler a note to write: a
// crash later in the run is then reported as the signal it was, not as "other".
TEST(CrashReportsTest, ACrashAfterThePreviousNoteWasReadLeavesANoteOfItsOwn) {
    TempDir root;
    // The child's own note is stamped by the real clock, so a fixed start as in the other tests
    // would not fit. The parent later collects with a start one hour ahead, which makes that note
    // count as earlier.
    const double start = std::chrono::duration<double>(ReportClock::now().time_since_epoch()).count();
    writeFile(root / "Telemetry/crash-signal.note", "SIGBUS build=122\n", start - 60);
    EXPECT_EXIT(readThePreviousNoteThenCrash(root.path(), start), ::testing::KilledBySignal(SIGSEGV), "");
    const auto facts = CrashReportCollector::collect(std::nullopt, ReportClock::now() + std::chrono::hours(1),
                                                     root.path(), "124", "Linux", {});
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->crashKind, CrashKind::signal);
    EXPECT_EQ(facts->signal, "SIGSEGV");
    EXPECT_EQ(facts->build, "123");
}

// The kernel is added only when both texts and the space between them fit. Fedora's 15 characters
// plus 1 and 21 make 37, so the whole kernel text is left out; with 6.8.5 the sum is 21 and it
// stays. A single word over the limit is cut at 32, and blank input gives no value.
TEST(CrashReportsTest, TheSystemVersionKeepsWholeWordsWithinThirtyTwoCharacters) {
    const struct {
        const char* pretty;
        const char* kernel;
        std::optional<std::string> text;
    } cases[] = {
        {"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "Debian GNULinux 12 (bookworm)"},
        {"Ubuntu 22.04.4 LTS", "5.15.0-105-generic", "Ubuntu 22.04.4 LTS"},
        {"Fedora Linux 40", "6.8.5-301.fc40.x86_64", "Fedora Linux 40"},
        {"Fedora Linux 40", "6.8.5", "Fedora Linux 40 6.8.5"},
        {"Arch Linux", "6.9.1-arch1-1", "Arch Linux 6.9.1-arch1-1"},
        {"", "6.1.0", "6.1.0"},
        {"AVeryLongDistributionNameWithoutAnySpaceInIt", "6.1", "AVeryLongDistributionNameWithout"},
        {"  ", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CrashReportCollector::systemVersionText(c.pretty, c.kernel), c.text) << c.pretty;
        if (c.text) {
            EXPECT_LE(c.text->size(), 32u);
        }
    }
}

}  // namespace
}  // namespace qarn
