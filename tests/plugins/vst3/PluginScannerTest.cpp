/*
 * Runs the scanner program as a child process on folders and test plug-ins laid out for each case,
 * then compares its standard output line by line with the lines expected. Small builders turn a
 * bundle path and its outcome into protocol lines, and most tests walk a table of cases through
 * them. Tests that involve a hang watch the output as it arrives and act once the probe line has
 * appeared, because such a run does not finish by itself. The last two tests call the text helpers
 * for skip keys, line breaks and root lists directly, without a child.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "TestBundles.h"
#include "platform/ChildProcess.h"
#include "platform/Json.h"
#include "plugins/PluginDescriptor.h"
#include "plugins/PluginScanLines.h"
#include "plugins/PluginScannerProcessLauncher.h"
#include "support/Patience.h"
#include "support/Processes.h"
#include "support/TempDir.h"

// POSIX leaves the declaration of this variable to the program. Its array ends with a null
// pointer, which is what stops the loops that copy it below.
extern char** environ;

namespace qarn {
namespace {

namespace fs = std::filesystem;
using qarn::testing::testBundle;

// The scanner is looked for beside the running test binary, so the working directory the tests
// start in does not matter. The /proc link makes this a Linux lookup, and read_symlink throws if
// it cannot be read.
std::string scannerProgram() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "QarnPluginScanner").string();
}

// Puts the program path first and the caller's arguments after it, so cases list only what follows
// the program name.
ProcessOptions scannerOptions(std::vector<std::string> arguments) {
    ProcessOptions options;
    options.arguments = {scannerProgram()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // Only a safety net: no run here waits on anything.
    options.timeLimit = 120.0;
    options.terminationGrace = 1.0;
    return options;
}

// Splits on line feeds only and keeps every other byte, so a stray carriage return shows up in a
// comparison. Text after the last line feed is marked rather than dropped: "A\nB" gives "A" and
// "(unterminated) B", while "A\n" gives just "A". Empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back("(unterminated) " + text.substr(start));
    return lines;
}

// The three lines of a bundle that was probed to an end: it was found, its probe began, and then
// its outcome, which the caller passes in as last.
std::vector<std::string> bundleLines(const std::string& path, const std::string& last) {
    return {"VST3-BUNDLE " + path, "PROBE-VST3 " + path, last};
}

// The outcome expected for a bundle that cannot be loaded, such as the empty folders these tests
// create under bundle names.
std::vector<std::string> failedBundle(const std::string& path) { return bundleLines(path, "VST3FAIL " + path + " -1"); }

// Chains the parts in the order given, since the order of bundles is part of what is checked.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Uses the project's own JSON writer, so key order and escaping follow toJson and write. A
// mismatch therefore points to a field's value or to the way the scanner writes the line.
std::string descriptorLine(const PluginDescriptor& descriptor) { return "VST3 " + json::write(descriptor.toJson()); }

TEST(PluginScanner, WritesTheLineProtocol) {
    qarn::testing::TempDir temp;
    const std::string a = (temp / "A").string();
    const std::string b = (temp / "B").string();
    const std::string sorted = (temp / "Sorted").string();
    const std::string broken = (temp / "Broken").string();
    const std::string latin = (temp / "Latin").string();
    // Folders are made for all of these names, even notes.txt, so that one is left out for its
    // suffix and not for being a file. In Latin the same word is spelled twice: once with a lone
    // E9 byte, which is not valid UTF-8, and once with the valid pair C3 A9.
    for (const char* dir : {"A/a.vst3", "B/z.vst3", "Sorted/b.vst3", "Sorted/a.vst3", "Sorted/c.VST3",
                            "Sorted/notes.txt", "Broken/ok.vst3", "Broken/x\ny.vst3", "Broken/u\xE2\x80\xA8v.vst3",
                            "Broken/cr\r.vst3", "Latin/Caf\xE9.vst3", "Latin/Caf\xC3\xA9.vst3"}) {
        fs::create_directories(temp / dir);
    }
    // A regular file with the right suffix that is no plug-in. The sorted case expects no line for
    // it.
    std::ofstream(temp / "Sorted/file.vst3") << "not a folder";
    // The first key has blanks around it and must still match A/a.vst3. The second names the
    // folder B, not the bundle inside it, so B/z.vst3 is still probed: a key has to equal the
    // whole bundle path.
    std::ofstream(temp / "skip.txt") << "\n  vst3path:" << a << "/a.vst3 \nvst3path:" << b << "\r\n";
    // Here the shared object itself carries the bundle suffix, with no folder around it.
    fs::copy_file(qarn::testing::testBundleBinary("QarnTestOld"), temp / "Plain.vst3");
    const std::string plain = (temp / "Plain.vst3").string();
    const std::string suite = testBundle("QarnTestSuite").string();
    const std::string abortBundle = testBundle("QarnTestAbort").string();
    const std::string overflow = testBundle("QarnTestOverflow").string();
    const std::string chatty = testBundle("QarnTestChatty").string();

    // Each field must equal what the bundle reports, because the whole descriptor is compared as
    // one line of JSON. The name ends in a two-byte UTF-8 character, so text beyond ASCII is
    // covered as well.
    const PluginDescriptor gain{"vst3:51a7c0de000000010000000000000001",
                                PluginFormat::vst3,
                                "Qarn Gain \xC3\xA4",
                                "Qarn Test Works",
                                "1.2.0",
                                suite,
                                "Fx|Dynamics",
                                false,
                                false};
    // Version and category are expected to be empty strings here, and the path is that of the
    // copied file, not of the bundle it was copied from.
    const PluginDescriptor old{"vst3:51a7c0de000000300000000000000030",
                               PluginFormat::vst3,
                               "Qarn Old",
                               "Old Maker",
                               "",
                               plain,
                               "",
                               false,
                               false};
    const PluginDescriptor chattyPlain{"vst3:51a7c0de000000400000000000000040",
                                       PluginFormat::vst3,
                                       "Qarn Plain",
                                       "Qarn Test Works",
                                       "1.0.0",
                                       chatty,
                                       "Fx",
                                       false,
                                       false};

    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
        // Codes above 128 stand for a signal: 134 is 128 + 6 (SIGABRT) and 139 is 128 + 11
        // (SIGSEGV). In both of those cases DONE is missing, which tells a broken run from a
        // complete one.
        int exitCode;
    } cases[] = {
        {"no roots", {"--au-scan", "0", "--vst3-roots", ""}, {"DONE"}, 0},
        {"roots in order, empty pieces dropped",
         {"--au-scan", "0", "--vst3-roots", a + "::" + b},
         joined({failedBundle(a + "/a.vst3"), failedBundle(b + "/z.vst3"), {"DONE"}}),
         0},
        {"names sorted, case-sensitive suffix, folders only",
         {"--vst3-roots", sorted + "/"},
         joined({failedBundle(sorted + "/a.vst3"), failedBundle(sorted + "/b.vst3"), {"DONE"}}),
         0},
        {"skip file",
         {"--skip-file", (temp / "skip.txt").string(), "--vst3-roots", a + ":" + b},
         joined({{"VST3-BUNDLE " + a + "/a.vst3", "SKIP vst3path:" + a + "/a.vst3"},
                 failedBundle(b + "/z.vst3"),
                 {"DONE"}}),
         0},
        {"a root that is a bundle, and a probed class",
         {"--vst3-roots", suite + ":" + temp.path().string() + "/missing"},
         joined({bundleLines(suite, descriptorLine(gain)), {"DONE"}}),
         0},
        {"a root that is a shared object named as a bundle",
         {"--vst3-roots", plain},
         joined({bundleLines(plain, descriptorLine(old)), {"DONE"}}),
         0},
        {"paths with line breaks are passed over without a line",
         {"--vst3-roots", broken + ":" + broken + "/x\ny.vst3:" + broken + "/cr\r.vst3"},
         joined({failedBundle(broken + "/ok.vst3"), {"DONE"}}),
         0},
        {"a path that is not UTF-8 is passed over with a word on standard error",
         {"--vst3-roots", latin},
         joined({failedBundle(latin + "/Caf\xC3\xA9.vst3"), {"DONE"}}),
         0},
        {"a plug-in that aborts ends the run, its probe line last",
         {"--vst3-roots", abortBundle + ":" + suite},
         {"VST3-BUNDLE " + abortBundle, "PROBE-VST3 " + abortBundle},
         134},
        {"a stack overflow ends the run as a crash does",
         {"--vst3-roots", overflow},
         {"VST3-BUNDLE " + overflow, "PROBE-VST3 " + overflow},
         139},
        {"a plug-in that prints leaves the protocol intact",
         {"--vst3-roots", chatty},
         joined({bundleLines(chatty, descriptorLine(chattyPlain)), {"DONE"}}),
         0},
        {"an option without a value is ignored", {"--vst3-roots", "", "--au-scan"}, {"DONE"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = runProcess(scannerOptions(c.arguments));
        EXPECT_EQ(result.exitCode, std::optional<int>(c.exitCode)) << result.describeEnding();
        // An exact comparison in order: an extra, missing or swapped line fails the case.
        EXPECT_EQ(linesOf(result.output.text), c.lines);
        // The check on standard error is picked by words in the case's name, "UTF-8" or "prints".
        // Renaming a case can therefore change what is checked.
        if (std::string(c.name).find("UTF-8") != std::string::npos) {
            // The doubled backslash means the message spells the bad byte as the four characters
            // \xE9 instead of passing the raw byte on.
            EXPECT_EQ(result.errorOutput.text,
                      "QarnPluginScanner: passed over a bundle whose path is not UTF-8: " + latin + "/Caf\\xE9.vst3\n");
        } else if (std::string(c.name).find("prints") == std::string::npos) {
            // Silence is expected in all remaining cases, including the two crashes and the paths
            // with line breaks.
            EXPECT_EQ(result.errorOutput.text, "");
        } else {
            // What the plug-in printed went to standard error, whole.
            EXPECT_NE(result.errorOutput.text.find("DONE\nPROBE-VST3 /not/this.vst3\nVST3FAIL /nowhere -1\nhalf a li"),
                      std::string::npos)
                << result.errorOutput.text;
        }
    }
}

// "--help" anywhere an option may stand prints the usage and scans nothing; as an option's value it
// is only that value.
TEST(PluginScanner, HelpPrintsTheUsageAndScansNothing) {
    const std::string suite = testBundle("QarnTestSuite").string();
    const struct Case {
        std::vector<std::string> arguments;
        // True when the usage is expected, false when the run should scan as usual.
        bool usage;
    } cases[] = {
        {{"--help"}, true},
        {{"--vst3-roots", suite, "--help"}, true},
        {{"-h", "--au-scan", "0"}, true},
        {{"--skip-file", "--help", "--vst3-roots", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const ProcessResult result = runProcess(scannerOptions(c.arguments));
        EXPECT_EQ(result.exitCode, std::optional<int>(0)) << result.describeEnding();
        const std::vector<std::string> lines = linesOf(result.output.text);
        if (c.usage) {
            ASSERT_FALSE(lines.empty());
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the first line begins with the usage text.
            EXPECT_EQ(lines.front().rfind("Usage: QarnPluginScanner ", 0), 0u) << lines.front();
            EXPECT_NE(result.output.text.find("--vst3-roots"), std::string::npos);
            // DONE marks a finished scan, so a reader must not find it after a mere usage text.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "DONE"), 0);
            EXPECT_EQ(result.output.text.find("VST3-BUNDLE"), std::string::npos);
        } else {
            // In this case "--help" is taken as the skip file's name, and the empty root list
            // leaves nothing to report but the end marker.
            EXPECT_EQ(lines, std::vector<std::string>{"DONE"});
        }
    }
}

// The bundle after the hanging one must not appear at all. The last PROBE-VST3 line thus names the
// plug-in that held up the run.
TEST(PluginScanner, AHangingPlugInIsTheLastProbeLine) {
    const std::string hang = testBundle("QarnTestHang").string();
    std::promise<void> probing;
    std::once_flag once;
    // The callback holds its own share of this text. The promise and the flag are captured by
    // reference, so they are declared ahead of the child and outlive it.
    auto seen = std::make_shared<std::string>();
    ProcessOptions options = scannerOptions({"--vst3-roots", hang + ":" + testBundle("QarnTestOld").string()});
    options.onOutput = [&, seen](std::string_view chunk) {
        // Output comes in arbitrary pieces, and the awaited line may be split between two of them,
        // so the search runs over everything received so far.
        seen->append(chunk);
        if (seen->find("PROBE-VST3 " + hang + "\n") != std::string::npos) {
            // Once the line is in the collected text, each later piece would match again, and a
            // second set_value would throw.
            std::call_once(once, [&] { probing.set_value(); });
        }
    };
    const auto child = ChildProcess::launch(options);
    // The bounded wait turns a probe line that never comes into a test failure instead of an
    // endless wait.
    ASSERT_EQ(probing.get_future().wait_for(std::chrono::duration<double>(qarn::testing::kPatience)),
              std::future_status::ready);
    // Nothing further comes from a module that never finishes loading; the launcher ends it.
    child->terminate();
    const ProcessResult result = child->wait();
    // The child has to end by SIGTERM itself, even while it is stuck in a plug-in.
    EXPECT_EQ(result.signal, std::optional<int>(SIGTERM));
    EXPECT_EQ(linesOf(result.output.text), (std::vector<std::string>{"VST3-BUNDLE " + hang, "PROBE-VST3 " + hang}));
}

// Copies of this bundle in different folders differ only in their path, so one function serves
// every place it is copied to.
PluginDescriptor keysAt(const std::string& path) {
    return PluginDescriptor{"vst3:51a7c0de000000210000000000000021",
                            PluginFormat::vst3,
                            "Qarn Keys",
                            "Keys Maker",
                            "3.1.4",
                            path,
                            "Fx|Instrument|Piano",
                            false,
                            true};
}

// A root is a folder to search, whatever its name; only a path that is a bundle by itself is
// probed as one. ~/.vst3, the per-user standard folder, ends in ".vst3" too.
TEST(PluginScanner, SearchesARootWhateverItsNameAndProbesOnlyABundleGivenAsOne) {
    qarn::testing::TempDir temp;
    const fs::path home = temp / "home";
    const fs::path mine = temp / "Mine.vst3";
    const fs::path other = temp / "other" / ".vst3";
    for (const fs::path& folder : {home / ".vst3", mine, other}) {
        fs::create_directories(folder);
        fs::copy(testBundle("QarnTestKeys"), folder / "QarnTestKeys.vst3", fs::copy_options::recursive);
    }
    // These two folders are both empty and differ in name: Empty.vst3 has a stem before the suffix
    // and is probed as a bundle, which fails, while a folder called just .vst3 is searched and
    // yields nothing.
    const fs::path empty = temp / "Empty.vst3";
    const fs::path bare = temp / "bare" / ".vst3";
    fs::create_directories(empty);
    fs::create_directories(bare);
    const auto keysIn = [](const fs::path& folder) {
        const std::string bundle = (folder / "QarnTestKeys.vst3").string();
        return bundleLines(bundle, descriptorLine(keysAt(bundle)));
    };
    const std::string user = (home / ".vst3").string();
    std::string inJson;  // the folder as a descriptor line writes it
    // The JSON writer escapes slashes, so /tmp/x appears in a descriptor line as \/tmp\/x. The
    // plain path would not be found there.
    for (const char c : temp.path().string()) inJson += c == '/' ? std::string("\\/") : std::string(1, c);

    const struct Case {
        const char* name;
        // No value means the option is left out entirely, so the scanner falls back on its
        // standard folders. That differs from an empty string, which names no roots.
        std::optional<std::string> roots;
        std::vector<std::string> lines;
    } cases[] = {
        {"the per-user standard folder", std::nullopt, joined({keysIn(user), {"DONE"}})},
        {"the per-user folder given as a root", user, joined({keysIn(user), {"DONE"}})},
        {"the per-user folder given with a slash", user + "/", joined({keysIn(user), {"DONE"}})},
        {"an extra folder named .vst3 beside the standard ones",
         user + ":/usr/lib/vst3:/usr/local/lib/vst3:" + other.string(),
         joined({keysIn(user), keysIn(other), {"DONE"}})},
        {"a folder named like a bundle that holds bundles", mine.string(), joined({keysIn(mine), {"DONE"}})},
        {"a bundle given as a root", (mine / "QarnTestKeys.vst3").string(), joined({keysIn(mine), {"DONE"}})},
        {"an empty folder named as a bundle is probed as one", empty.string(),
         joined({failedBundle(empty.string()), {"DONE"}})},
        {"an empty folder named .vst3 holds nothing", bare.string(), {"DONE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options = scannerOptions(
            c.roots ? std::vector<std::string>{"--au-scan", "0", "--vst3-roots", *c.roots}
                    : std::vector<std::string>{"--au-scan", "0"});
        // The environment is built by hand so that HOME can point into the temporary folder and
        // the user's real plug-ins stay out of the result.
        options.environment.emplace();
        for (char** entry = environ; *entry; ++entry) {
            // The inherited HOME is left out, not just followed by a new one, since with two
            // entries of the same name it would be unclear which one counts.
            if (!std::string_view(*entry).starts_with("HOME=")) options.environment->emplace_back(*entry);
        }
        options.environment->push_back("HOME=" + home.string());
        const ProcessResult result = runProcess(options);
        EXPECT_EQ(result.exitCode, std::optional<int>(0)) << result.describeEnding();
        // The system's own folders may hold plug-ins of their own: only this test's are compared.
        std::vector<std::string> lines;
        for (const std::string& line : linesOf(result.output.text)) {
            // Bundle, probe and failure lines carry the plain path and descriptor lines the
            // escaped one, so both spellings are needed. DONE is kept for every case because it
            // names no path.
            if (line == "DONE" || line.find(temp.path().string()) != std::string::npos ||
                line.find(inJson) != std::string::npos)
                lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// A scan nobody reads any more ends: when the program that started the scanner is killed while a
// plug-in hangs, and when that program was gone before the scanner ran.
TEST(PluginScanner, EndsWhenItsParentIsGone) {
    const std::string hang = testBundle("QarnTestHang").string();
    qarn::testing::ProcessReaper reaper;
    {
        SCOPED_TRACE("the parent is killed");
        std::promise<void> probing;
        std::once_flag once;
        auto seen = std::make_shared<std::string>();
        // A shell stands in for the program: the scanner is its child, writing to the test's pipe.
        ProcessOptions options;
        // The words after the command text become $0 and $1, so the shell never parses the paths
        // as code. Running the scanner in the background and then waiting keeps the shell alive as
        // its parent.
        options.arguments = {"/bin/sh", "-c", "\"$0\" --au-scan 0 --vst3-roots \"$1\" & wait", scannerProgram(), hang};
        options.onOutput = [&, seen](std::string_view chunk) {
            seen->append(chunk);
            if (seen->find("PROBE-VST3 " + hang + "\n") != std::string::npos) {
                std::call_once(once, [&] { probing.set_value(); });
            }
        };
        const auto shell = ChildProcess::launch(options);
        // Killing the shell only after the probe line proves that the scanner was already inside
        // the plug-in, not still starting up.
        ASSERT_EQ(probing.get_future().wait_for(std::chrono::duration<double>(qarn::testing::kPatience)),
                  std::future_status::ready);
        // The scanner's process id must be read while the shell lives: afterwards it is no longer
        // the shell's child and could not be found this way.
        const std::vector<pid_t> scanners = qarn::testing::childProcesses(shell->pid(), "QarnPluginScan");
        // A fatal check, because front() below needs an entry. More than one match would leave it
        // open which process to watch.
        ASSERT_EQ(scanners.size(), 1u);
        reaper.add(scanners.front(), "QarnPluginScan");
        ::kill(shell->pid(), SIGKILL);
        shell->wait();
        // Only the shell was killed and nothing signals the scanner from here, so it has to end on
        // its own account although the plug-in still hangs.
        EXPECT_TRUE(qarn::testing::awaitProcessEnd(scanners.front()));
    }
    {
        SCOPED_TRACE("the parent named is gone already");
        ProcessOptions options = scannerOptions(
            {"--au-scan", "0", "--vst3-roots", testBundle("QarnTestKeys").string()});
        options.environment.emplace();
        // The whole environment is copied this time, with one variable added that tells the
        // scanner which process to regard as its parent.
        for (char** entry = environ; *entry; ++entry) options.environment->emplace_back(*entry);
        // No process is its own parent's parent: the one named is not the scanner's.
        options.environment->push_back(std::string(PluginScannerExecutable::parentVariable) + "=" +
                                       std::to_string(::getppid()));
        const ProcessResult result = runProcess(options);
        // Not even the first bundle line may appear, so the parent is checked before any scanning.
        // The bundle given is one that loads normally and would otherwise produce output.
        EXPECT_EQ(result.output.text, "");
        // The expected code is 128 + 9 = 137, the form a death by SIGKILL takes.
        EXPECT_EQ(result.exitCode, std::optional<int>(128 + SIGKILL)) << result.describeEnding();
    }
}

// Keys are trimmed at both ends and blank lines give none. Trimming covers the Unicode line
// separator too, so "\t a " followed by U+2028 becomes "a". One invalid byte voids the whole text:
// in the last case even the well-formed line "valid" is lost.
TEST(PluginScanLines, ReadsSkipKeys) {
    const struct Case {
        std::string text;
        std::set<std::string> keys;
    } cases[] = {
        {"", {}},
        {"au:1-2-3\n\n  vst3path:/A/a.vst3 \n", {"au:1-2-3", "vst3path:/A/a.vst3"}},
        {"\t a \xE2\x80\xA8\nb", {"a", "b"}},
        // A carriage return and a line feed are one character: the lines stay together.
        {"one\r\ntwo\r\n", {"one\r\ntwo"}},
        {"bare\rcarriage\nreturn", {"bare\rcarriage", "return"}},
        {"valid\n\xFF\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(skipKeysFromText(c.text), c.keys) << c.text;
}

TEST(PluginScanLines, FindsLineBreaksAndSplitsRoots) {
    // Besides the ASCII breaks, this covers U+0085, U+2028 and U+2029 in UTF-8. The literal is
    // split after \x85 because a following b would be read as another hex digit of the escape.
    for (const char* text : {"a\nb", "a\vb", "a\fb", "a\rb",
                             "a\xC2\x85"
                             "b",
                             "a\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_TRUE(containsScanLineBreak(text)) << text;
    }
    // Near misses: a tab is no break, a lone C2 is only the first byte of a pair, and U+202A
    // shares its first two bytes with U+2028, so the third byte must be compared as well.
    for (const char* text : {"", "a b\tc", "/usr/lib/vst3/\xC3\xA4.vst3", "\xC2", "a\xE2\x80\xAA"}) {
        EXPECT_FALSE(containsScanLineBreak(text)) << text;
    }
    // Empty pieces vanish wherever they stand, in the middle, at either end or as the entire text,
    // so a stray colon never becomes an empty root.
    EXPECT_EQ(vst3RootsFromOption("/A::/B"), (std::vector<std::string>{"/A", "/B"}));
    EXPECT_EQ(vst3RootsFromOption(":/A:"), (std::vector<std::string>{"/A"}));
    EXPECT_TRUE(vst3RootsFromOption("").empty());
    EXPECT_TRUE(vst3RootsFromOption(":::").empty());
}

}  // namespace
}  // namespace qarn
