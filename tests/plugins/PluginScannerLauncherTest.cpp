/*
 * Follows a plug-in scan from child process to verdict. The launcher tests start a real helper
 * program, let it crash, hang, chatter or finish, and check the exit code, signal, time-out flag
 * and lines that come back. The later tests need no process: they feed raw bytes to fromOutput,
 * which makes the lines, and ready-made results to decode, which turns lines and exit state into
 * plug-in descriptors and the one plug-in to blame. A DONE line runs through all of it: once it is
 * there, a bad exit or a stop by signal no longer counts as a crash.
 */
#include "plugins/PluginScannerProcessLauncher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Json.h"
#include "plugins/PluginScanService.h"
#include "support/Processes.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// The link resolves to the running test binary, so the helper is found whatever the working
// directory is, but it must sit in the same folder as the tests.
fs::path childFixture() { return fs::read_symlink("/proc/self/exe").parent_path() / "qarn-scan-child-fixture"; }

const std::vector<std::string> kProbeLines{"VST3-BUNDLE /x/A.vst3", "PROBE-VST3 /x/A.vst3"};

std::vector<std::string> withDone(std::vector<std::string> lines) {
    lines.push_back("DONE");
    return lines;
}

TEST(PluginScannerProcessLauncher, EndsRunsAsLinuxReportsThem) {
    // limit is the number of seconds allowed without progress, grace the seconds between SIGTERM
    // and SIGKILL. For a child ended by a signal, exitCode repeats the signal number; a child that
    // itself exits with 139 has no killerSignal. Without DONE, a signal or a non-zero exit is a
    // crash, but exit 0 is not.
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        double limit;
        double grace;
        std::vector<std::string> lines;
        std::int32_t exitCode;
        std::optional<std::int32_t> killerSignal;
        bool timedOut;
        bool crashed;
    } cases[] = {
        {"death by SIGSEGV", {"segv"}, 60, 2, kProbeLines, SIGSEGV, SIGSEGV, false, true},
        {"the scanner's own crash exit", {"exit", "139"}, 60, 2, kProbeLines, 139, std::nullopt, false, true},
        {"a non-zero exit without DONE", {"exit", "1"}, 60, 2, kProbeLines, 1, std::nullopt, false, true},
        {"exit 0 without DONE", {"exit", "0"}, 60, 2, kProbeLines, 0, std::nullopt, false, false},
        {"SIGTERM ignored: killed after the grace",
         {"ignore-term"},
         0.3,
         0.2,
         kProbeLines,
         SIGKILL,
         SIGKILL,
         true,
         true},
        {"a negative grace kills at once", {"ignore-term"}, 0.3, -1, kProbeLines, SIGKILL, SIGKILL, true, true},
        {"standard error is no progress", {"noisy"}, 0.3, 2, kProbeLines, SIGTERM, SIGTERM, true, true},
        {"other text on standard output is no progress",
         {"junk"},
         0.3,
         2,
         {"VST3-BUNDLE /x/A.vst3", "PROBE-VST3 /x/A.vst3"},
         SIGTERM,
         SIGTERM,
         true,
         true},
        {"DONE, then silence: stopped, and clean",
         {"done-hang"},
         0.3,
         2,
         withDone(kProbeLines),
         SIGTERM,
         SIGTERM,
         false,
         false},
        {"LF lines", {"lines-lf"}, 60, 2, withDone(kProbeLines), 0, std::nullopt, false, false},
        {"CR LF lines and blank lines", {"lines-crlf"}, 60, 2, withDone(kProbeLines), 0, std::nullopt, false, false},
        {"a line that is not UTF-8 goes alone", {"bad-utf8"}, 60, 2, {"DONE"}, 0, std::nullopt, false, false},
        {"no input and none of our descriptors",
         {"descriptors"},
         60,
         2,
         {"SKIP stdin=/dev/null", "SKIP others=0", "DONE"},
         0,
         std::nullopt,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScannerRunResult result = PluginScannerProcessLauncher::run(childFixture(), c.arguments, c.limit,
                                                                          c.grace);
        // How many junk lines arrive before the stop depends on timing, so only the two probe
        // lines and the start of the last line are fixed. That last line shows that junk is kept
        // in the result although it does not extend the limit.
        if (std::string(c.name) == "other text on standard output is no progress") {
            ASSERT_GE(result.lines.size(), 2u);
            EXPECT_EQ(std::vector<std::string>(result.lines.begin(), result.lines.begin() + 2), c.lines);
            EXPECT_EQ(result.lines.back().substr(0, 3), "not");
        } else {
            EXPECT_EQ(result.lines, c.lines);
        }
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.killerSignal, c.killerSignal);
        EXPECT_EQ(result.timedOut, c.timedOut);
        EXPECT_EQ(result.crashed(), c.crashed);
        EXPECT_LE(result.stderrText.size(), PluginScannerProcessLauncher::standardErrorLimit);
        // At least 4096 bytes must survive, and nothing but the letter n, so the cap may shorten
        // the text but not mix anything into it.
        if (c.arguments[0] == "noisy") {
            EXPECT_GE(result.stderrText.size(), 4096u);
            EXPECT_EQ(result.stderrText.find_first_not_of('n'), std::string::npos);
        }
    }
}

// The limit counts from the latest progress, not from the start: 30 pauses of 50 ms make 1.5 s
// against a limit of 1.0 s, yet no single pause comes near it. The 31st line is the one that
// follows the 30.
TEST(PluginScannerProcessLauncher, SteadyProgressIsNeverStopped) {
    // 30 lines 50 ms apart: well beyond the limit in total, never silent for long.
    const ScannerRunResult result = PluginScannerProcessLauncher::run(childFixture(), {"slow", "30"}, 1.0, 2.0);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.killerSignal);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.lines.size(), 31u);
}

TEST(PluginScannerProcessLauncher, AProgramThatCannotStartIsAResult) {
    // A failed launch comes back as a result instead of an exception. With exit code -1 and no
    // DONE line it counts as crashed, and the reason is found only in stderrText.
    const ScannerRunResult result = PluginScannerProcessLauncher::run("/nonexistent/QarnPluginScanner",
                                                                      {"--au-scan", "0"});
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_FALSE(result.killerSignal);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(result.stderrText.rfind("scanner launch failed: ", 0), 0u) << result.stderrText;
    EXPECT_TRUE(result.crashed());
}

// A quit cuts a run short, however long the scanner would hang: its process group is killed and
// reaped before the run returns, before the child started or while it hangs.
TEST(PluginScannerProcessLauncher, ACancelledRunLeavesNoScanner) {
    const struct Case {
        const char* name;
        bool cancelledBefore;
    } cases[] = {{"cancelled while the scanner hangs", false}, {"cancelled before the run", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qarn::testing::ProcessReaper reaper;
        CancellationToken quit;
        if (c.cancelledBefore) quit.cancel();
        // run blocks this thread until the child is gone, so the cancellation has to come from a
        // second one.
        std::thread quitter([&] {
            if (c.cancelledBefore) return;
            // Linux keeps only 15 characters of a process name, so qarn-scan-child-fixture shows
            // up as qarn-scan-child.
            const auto child = qarn::testing::awaitChildProcess(::getpid(), "qarn-scan-child");
            if (child) {
                reaper.add(*child, "qarn-scan-child");
                // It ignores SIGTERM once its lines are out.
                qarn::testing::awaitProcessState([&] { return qarn::testing::ignoresSignal(*child, SIGTERM); });
            }
            // Cancels even when no child was found; otherwise run would go on until its long
            // inactivity limit.
            quit.cancel();
        });
        // Only the cancellation ends it in time: the inactivity limit is far beyond the patience.
        const ScannerRunResult result = PluginScannerProcessLauncher::run(childFixture(), {"hang-pid"},
                                                                          3 * qarn::testing::kPatience, -1, quit);
        // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole program. The thread also uses locals of
        // this loop by reference.
        quitter.join();
        EXPECT_EQ(result.killerSignal, std::optional<std::int32_t>(SIGKILL));
        EXPECT_FALSE(result.timedOut);
        // Reaped: not even an ended child is left.
        EXPECT_TRUE(qarn::testing::childProcesses(::getpid(), "qarn-scan-child").empty());
        // A child cancelled before the run may not have printed anything, so its pid can be
        // checked only in the other case.
        if (!c.cancelledBefore) {
            ASSERT_FALSE(result.lines.empty());
            EXPECT_EQ(result.lines.front().rfind("SKIP pid=", 0), 0u);
            // "SKIP pid=" is nine characters long, so the number starts at index 9. Signal 0
            // delivers nothing and only asks whether the process exists; -1 means that it does
            // not.
            EXPECT_EQ(::kill(std::stoi(result.lines.front().substr(9)), 0), -1);
        }
    }
}

// The scanner learns which process started it, so that it can tell when that one is gone.
TEST(PluginScannerProcessLauncher, TellsTheScannerItsParent) {
    const std::string self = std::to_string(::getpid());
    const ScannerRunResult result = PluginScannerProcessLauncher::run(childFixture(), {"parent"});
    EXPECT_EQ(result.lines, (std::vector<std::string>{"SKIP named=" + self, "SKIP actual=" + self, "DONE"}));
}

TEST(ScannerRunResult, SplitsAtEveryLineBreak) {
    // Besides LF, CR and CR LF, the breaks are vertical tab, form feed, U+0085, U+2028 and U+2029,
    // the last three written as UTF-8 bytes. Empty lines vanish, so the three breaks between i and
    // j act as one.
    const ScannerRunResult split = ScannerRunResult::fromOutput(
        "a\nb\rc\r\nd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\n\nj", "", 0, std::nullopt, false);
    EXPECT_EQ(split.lines, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
    // Only lines of no length are dropped; white space is neither trimmed nor taken for blank.
    EXPECT_EQ(ScannerRunResult::fromOutput(" x \t", "", 0, std::nullopt, false).lines,
              (std::vector<std::string>{" x \t"}));
    // A line that is not UTF-8 goes alone, a cut sequence included; the others stay.
    EXPECT_EQ(ScannerRunResult::fromOutput("a\nVST3-BUNDLE /Caf\xE9.vst3\nb\xE2\x80\nc\n\xF0\x9F\x8E\xB9\nDONE\n\xC3",
                                           "", 0, std::nullopt, false)
                  .lines,
              (std::vector<std::string>{"a", "c", "\xF0\x9F\x8E\xB9", "DONE"}));
    // Unlike the output, which loses single lines, error text that is not UTF-8 is dropped whole.
    // DONE also overrides the time-out passed in and the exit code 1.
    const ScannerRunResult bad = ScannerRunResult::fromOutput("DONE\n", "oops \xFF", 1, std::nullopt, true);
    EXPECT_EQ(bad.stderrText, "");
    EXPECT_FALSE(bad.timedOut);
    EXPECT_FALSE(bad.crashed());
}

// Fills the result directly instead of through fromOutput, so the lines and the time-out flag
// reach decode exactly as the case gives them.
ScannerRunResult ran(std::vector<std::string> lines, std::int32_t exitCode, std::optional<std::int32_t> signal = {},
                     bool timedOut = false) {
    return ScannerRunResult{std::move(lines), exitCode, signal, "", timedOut};
}

TEST(PluginScanService, DecodesDescriptorsAndTheCulprit) {
    const PluginDescriptor gain{"vst3:51a7c0de000000010000000000000001",
                                PluginFormat::vst3,
                                "Gain",
                                "Maker",
                                "1.0",
                                "/x/Gain.vst3",
                                "Fx",
                                false,
                                false};
    const std::string gainLine = "VST3 " + json::write(gain.toJson());
    // A probe line holds only a path, so the culprit's id is that path behind "vst3path:" and its
    // name is the last path component. An Audio Unit has its id as name too.
    const PluginScanService::ScanCulprit probedB{"vst3path:/x/B.vst3", PluginFormat::vst3, "B.vst3"};
    const PluginScanService::ScanCulprit probedUnit{"au:1-2-3", PluginFormat::au, "au:1-2-3"};
    using Culprit = std::optional<PluginScanService::ScanCulprit>;
    // The culprit is the plug-in of the last probe line, and only if the run crashed. In the first
    // case Gain's result arrives after B was probed, yet B is blamed; its id keeps the trailing
    // slash while its name loses it. A line that cannot be decoded costs only itself, so the gain
    // line after the broken ones still counts.
    const struct Case {
        const char* name;
        ScannerRunResult result;
        std::size_t descriptors;
        Culprit culprit;
    } cases[] = {
        {"crash after its own result line: still the last probe",
         ran({"PROBE-VST3 /x/Gain.vst3", "PROBE-VST3 /x/B.vst3/", gainLine}, 134), 1,
         PluginScanService::ScanCulprit{"vst3path:/x/B.vst3/", PluginFormat::vst3, "B.vst3"}},
        {"crash before any probe line", ran({"VST3-BUNDLE /x/B.vst3"}, 139), 0, std::nullopt},
        {"clean run with probe lines", ran({"PROBE-VST3 /x/Gain.vst3", gainLine, "DONE"}, 0), 1, std::nullopt},
        {"exit 1 with DONE", ran({"PROBE-VST3 /x/B.vst3", "DONE"}, 1), 0, std::nullopt},
        {"exit 1 without DONE", ran({"PROBE-VST3 /x/B.vst3"}, 1), 0, probedB},
        {"exit 0 without DONE", ran({"PROBE-VST3 /x/B.vst3"}, 0), 0, std::nullopt},
        {"a signal after DONE", ran({"PROBE-VST3 /x/B.vst3", "DONE"}, 15, 15), 0, std::nullopt},
        {"death by signal", ran({"PROBE-VST3 /x/B.vst3"}, 11, 11), 0, probedB},
        {"a time-out on an Audio Unit", ran({"PROBE-VST3 /x/B.vst3", "PROBE-AU au:1-2-3"}, 15, 15, true), 0,
         probedUnit},
        {"broken descriptor lines are passed over",
         ran({"AU {\"id\":", "VST3 [1]", "AUFAIL au:1-2-3 -1", "VST3FAIL /x -1", "SKIP au:9", gainLine, "DONE"}, 0), 1,
         std::nullopt},
        {"prefixes are exact", ran({"probe-vst3 /x/B.vst3", "PROBE-VST3/x/B.vst3", "vst3 {}"}, 1), 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [descriptors, culprit] = PluginScanService::decode(c.result);
        EXPECT_EQ(descriptors.size(), c.descriptors);
        // front() on an empty vector is undefined, and several cases yield no descriptor.
        if (!descriptors.empty()) {
            EXPECT_EQ(descriptors.front(), gain);
        }
        EXPECT_EQ(culprit, c.culprit);
    }
}

}  // namespace
}  // namespace qarn
