/*
 * Starts real shells, Python and small system programs, then checks how each one ends and what it
 * wrote. A table of Case values, built with chained setters, is copied field by field into
 * ProcessOptions and run through runProcess, once with endWithParent and once without. The other
 * tests call launch and work on the returned handle: they wait on it, cancel it, observe its end,
 * feed its input or drop it. Tests that need a running child first wait for its output instead of
 * sleeping.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/ChildProcess.h"
#include "support/Patience.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::kPatience;

std::string python() { return testing::pythonWith("os", "python3").string(); }

// The script travels as a single argument after -c, so quotes and redirections inside it are for
// the shell to interpret.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// The descriptor numbers a Python child finds open in itself, one per line.
constexpr const char* kListDescriptors = R"(import os
for name in sorted(os.listdir('/proc/self/fd'), key=int):
    try:
        os.readlink('/proc/self/fd/' + name)
        print(name)
    except OSError:
        pass
)";

// One child and what it must end with.
struct Case {
    Case(const char* name, std::vector<std::string> arguments) : name(name), arguments(std::move(arguments)) {}
    // The comma expression assigns first and then yields *this, which lets the setters be chained
    // on a temporary inside the table.
    Case& exits(int code) { return exitCode = code, *this; }
    Case& killedBy(int sig) { return signal = sig, *this; }
    // The first number is the time until the child is told to end with SIGTERM, the second the
    // further wait before SIGKILL.
    Case& within(double seconds, double graceSeconds) {
        timeLimit = seconds;
        grace = graceSeconds;
        return *this;
    }
    Case& timesOut() { return timedOut = true, *this; }
    Case& merged() { return merge = true, *this; }
    Case& capped(std::size_t bytes) { return limit = bytes, *this; }
    Case& prints(std::string text) { return output = std::move(text), *this; }
    Case& complains(std::string text) { return errorOutput = std::move(text), *this; }
    Case& checks(std::function<void(const ProcessResult&)> check) { return outputCheck = std::move(check), *this; }

    const char* name;
    std::vector<std::string> arguments;
    std::optional<double> timeLimit;
    double grace = 5.0;
    bool merge = false;
    std::size_t limit = std::size_t(1) << 20;
    // Both this and signal start empty and the table compares both, so exits(0) also demands that
    // no signal is reported, and killedBy(SIGSEGV) that there is no exit code.
    std::optional<int> exitCode;
    std::optional<int> signal;
    bool timedOut = false;
    std::string output;       // the whole standard output, unless `outputCheck`
    std::string errorOutput;  // the whole standard error
    // When set, this replaces the comparison with output and the check that nothing was dropped;
    // errorOutput is compared either way.
    std::function<void(const ProcessResult&)> outputCheck;
};

TEST(ChildProcess, EndsAndOutputsOfChildren) {
    // Kept open without close-on-exec, as a careless library might: the child must not see it.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the standard streams, which the child has anyway. A lower number here
    // would make the inheritance case prove nothing.
    ASSERT_GE(leaked, 3);
    // 20 MiB, that is 20,971,520 bytes. The Python child writes 1000 A, flood - 2000 x and 1000 Z,
    // which add up to exactly this number.
    const std::size_t flood = 20u << 20;
    // The sleeper uses exec so that sleep takes the shell's place and the reported signal is its
    // own. The descriptor script skips names it can't read, because the descriptor that listed the
    // folder is closed again by then. printf reuses its format for each argument, so the bars show
    // where one argument ends: the last two, "-n" and an empty one, come out as "-n||".
    const std::vector<Case> cases{
        Case("exit 0 with output", sh("echo hello; echo world")).exits(0).prints("hello\nworld\n"),
        Case("exit code and standard error apart", sh("echo out; echo 'bad thing' >&2; exit 3"))
            .exits(3)
            .prints("out\n")
            .complains("bad thing\n"),
        Case("standard error merged", sh("echo one; echo two >&2; echo three"))
            .merged()
            .exits(0)
            .prints("one\ntwo\nthree\n"),
        Case("crash", sh("ulimit -c 0; kill -SEGV $$")).killedBy(SIGSEGV),
        Case("time limit ends a sleeper with SIGTERM", sh("exec sleep 60")).within(0.2, 5).timesOut().killedBy(SIGTERM),
        Case("a child that ignores SIGTERM is killed after the grace",
             sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"))
            .within(2, 0.3)  // time for the shell to set its trap on a loaded machine
            .timesOut()
            .killedBy(SIGKILL)
            .prints("ready\n"),
        Case("flood is drained and capped",
             {python(), "-c",
              "import sys\nsys.stdout.write('A' * 1000)\nsys.stdout.write('x' * " + std::to_string(flood - 2000) +
                  ")\nsys.stdout.write('Z' * 1000)\nsys.exit(4)"})
            .capped(64 * 1024)
            .exits(4)
            .checks([&](const ProcessResult& r) {
                // A limit of 65,536 bytes keeps the first 32,768 and the last 32,768, and cutAt
                // marks the seam between them. The dropped middle is 20,971,520 - 65,536 =
                // 20,905,984 bytes. Both ends must survive, hence the A and Z markers.
                ASSERT_EQ(r.output.text.size(), 64u * 1024);
                EXPECT_EQ(r.output.droppedBytes, flood - 64 * 1024);
                EXPECT_EQ(r.output.cutAt, 32u * 1024);
                EXPECT_EQ(r.output.text.substr(0, 1000), std::string(1000, 'A'));
                EXPECT_EQ(r.output.text.substr(r.output.text.size() - 1000), std::string(1000, 'Z'));
            }),
        Case("nothing of ours is inherited", {python(), "-I", "-c", kListDescriptors}).exits(0).prints("0\n1\n2\n"),
        Case("standard input is /dev/null", {"/bin/cat"}).exits(0),
        Case("arguments reach the child untouched", {"/usr/bin/printf", "%s|", "$(id)", "a b", "; rm -rf /", "-n", ""})
            .exits(0)
            .prints("$(id)|a b|; rm -rf /|-n||"),
    };
    // Both ways of starting a child give the same child.
    for (const bool tethered : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tethered ? ", ending with its parent" : ""));
            ProcessOptions options;
            options.endWithParent = tethered;
            options.arguments = c.arguments;
            options.timeLimit = c.timeLimit;
            options.terminationGrace = c.grace;
            options.mergeErrorIntoOutput = c.merge;
            options.outputLimit = c.limit;
            const ProcessResult result = runProcess(options);
            EXPECT_EQ(result.exitCode, c.exitCode) << result.describeEnding();
            EXPECT_EQ(result.signal, c.signal) << result.describeEnding();
            EXPECT_EQ(result.timedOut, c.timedOut);
            EXPECT_FALSE(result.cancelled);
            if (c.outputCheck) {
                c.outputCheck(result);
            } else {
                EXPECT_EQ(result.output.text, c.output);
                EXPECT_EQ(result.output.droppedBytes, 0u);
            }
            EXPECT_EQ(result.errorOutput.text, c.errorOutput);
        }
    ::close(leaked);
}

TEST(ChildProcess, LaunchFailuresCarryTheSystemText) {
    testing::TempDir dir;
    // Created with mode 0644. Without any execute bit even root gets EACCES, so the result doesn't
    // depend on who runs the test.
    const auto plain = dir / "plain.sh";
    ::close(::open(plain.c_str(), O_WRONLY | O_CREAT, 0644));
    // An empty program name must be refused with EINVAL; passing it on to exec would give ENOENT,
    // the same as a missing file.
    const struct {
        std::string program;
        int code;
    } cases[]{{(dir / "missing").string(), ENOENT}, {plain.string(), EACCES}, {"", EINVAL}};
    for (const bool tethered : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.program + (tethered ? ", ending with its parent" : ""));
            ProcessOptions options;
            options.endWithParent = tethered;
            options.arguments = {c.program};
            try {
                // The failure has to be thrown by launch itself, not reported later as the ending
                // of a child.
                ChildProcess::launch(options);
                ADD_FAILURE() << "launched";
            } catch (const ProcessLaunchError& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(std::string(e.what()), c.program + ": " + systemErrorText(c.code));
            }
        }
    // The program exists here, so only the missing working folder can make the launch fail. Both
    // ways of starting have to notice it.
    ProcessOptions nowhere;
    nowhere.arguments = {"/bin/true"};
    nowhere.workingDirectory = (dir / "no-such-folder").string();
    EXPECT_THROW(ChildProcess::launch(nowhere), ProcessLaunchError);
    nowhere.endWithParent = true;
    EXPECT_THROW(ChildProcess::launch(nowhere), ProcessLaunchError);
}

// A child started to end with its parent is killed once the thread that started it is gone, as it
// would be if this whole process were killed; another child goes on.
TEST(ChildProcess, AChildThatEndsWithItsParentGoesWithTheThreadThatStartedIt) {
    // Declared outside the thread so that the handles outlive it. Dropping a handle kills a
    // running child, which would hide what ended the tethered one.
    std::shared_ptr<ChildProcess> tethered, free;
    std::thread starter([&] {
        ProcessOptions options;
        options.arguments = sh("exec sleep 60");
        free = ChildProcess::launch(options);
        options.endWithParent = true;
        tethered = ChildProcess::launch(options);
    });
    starter.join();
    const auto ended = tethered->waitFor(kPatience);
    ASSERT_TRUE(ended) << "the child outlived the thread that started it";
    EXPECT_EQ(ended->signal, SIGKILL);
    // Asked only after the tethered child has ended, so the thread's end had its chance to hit
    // this one too.
    EXPECT_FALSE(free->hasEnded());
}

TEST(ChildProcess, CancellationEndsTheChild) {
    CancellationToken token;
    ProcessOptions options;
    options.arguments = sh("echo started; exec sleep 60");
    options.cancellation = token;
    // Fulfilled by the first output, which proves that the shell is running before the token is
    // cancelled. It is declared before the child, so the callback's references are still valid
    // while the handle is destroyed.
    std::promise<void> started;
    // Output may come in several chunks, and a second set_value on the same promise would throw.
    std::once_flag once;
    options.onOutput = [&](std::string_view) { std::call_once(once, [&] { started.set_value(); }); };
    const auto child = ChildProcess::launch(options);
    ASSERT_EQ(started.get_future().wait_for(std::chrono::duration<double>(kPatience)), std::future_status::ready);
    EXPECT_FALSE(child->hasEnded());
    token.cancel();
    const auto result = child->waitFor(kPatience);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->cancelled);
    EXPECT_FALSE(result->timedOut);
    // sleep doesn't handle SIGTERM, so the first, polite signal is enough and no SIGKILL follows.
    EXPECT_EQ(result->signal, SIGTERM);
}

TEST(ChildProcess, EndIsReportedWithoutAWaiterAndToLateObservers) {
    ProcessOptions options;
    options.arguments = sh("echo quick");
    const auto child = ChildProcess::launch(options);
    std::promise<ProcessResult> first;
    // The child may end before or after this registration. Either way the observer must be called
    // exactly once, since a second set_value would throw.
    child->onEnd([&](const ProcessResult& r) { first.set_value(r); });
    auto future = first.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::duration<double>(kPatience)), std::future_status::ready);
    EXPECT_EQ(future.get().output.text, "quick\n");
    EXPECT_TRUE(child->hasEnded());
    // Registered after the end: called at once, here.
    bool late = false;
    child->onEnd([&](const ProcessResult& r) { late = r.exitCode == 0; });
    EXPECT_TRUE(late);
}

TEST(ChildProcess, StreamsChunksAsTheyComeAndWritesInput) {
    ProcessOptions options;
    options.arguments = {"/bin/cat"};
    options.input = ProcessOptions::Input::pipe;
    // Guards streamed, which both onOutput and the test body use.
    std::mutex mu;
    std::string streamed;
    options.onOutput = [&](std::string_view chunk) {
        std::lock_guard lock(mu);
        streamed.append(chunk);
    };
    const auto child = ChildProcess::launch(options);
    EXPECT_TRUE(child->writeInput("line one\n"));
    // More than the 65,536 bytes a Linux pipe holds by default. cat stops reading once its own
    // output pipe is full, so the data gets through only if the output is drained while input is
    // still going in.
    EXPECT_TRUE(child->writeInput(std::string(300000, 'q')));
    // cat ends only at end of file; without this the wait below would never return.
    child->closeInput();
    EXPECT_FALSE(child->writeInput("after close"));
    const ProcessResult result = child->wait();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.text, "line one\n" + std::string(300000, 'q'));
    std::lock_guard lock(mu);
    // Holds only while the 300,009 bytes stay within the output limit, because a capped result
    // would lack its middle while the stream would not.
    EXPECT_EQ(streamed, result.output.text);
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFailsWithoutSIGPIPE) {
    ProcessOptions options;
    options.arguments = {"/bin/true"};
    options.input = ProcessOptions::Input::pipe;
    const auto child = ChildProcess::launch(options);
    // Once the child has ended, nobody holds the reading end of its input pipe, so the write below
    // can't succeed by filling the buffer.
    child->wait();
    // Were SIGPIPE raised, the default action would end this test program.
    EXPECT_FALSE(child->writeInput("nobody reads this"));
    // A blocked SIGPIPE would not end the program but stay pending, so surviving the write is not
    // proof enough.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcess, EnvironmentAndWorkingFolderAreTheCallers) {
    testing::TempDir dir;
    ProcessOptions options;
    // HOME is left out of the given environment, so its line must be empty: the list replaces the
    // inherited environment and is not added to it.
    options.arguments = sh("echo \"$GREETING\"; echo \"$HOME\"; pwd");
    options.environment = std::vector<std::string>{"GREETING=hi there"};
    options.workingDirectory = dir.path().string();
    const ProcessResult result = runProcess(options);
    EXPECT_EQ(result.output.text, "hi there\n\n" + dir.path().string() + "\n");
}

TEST(ChildProcess, DroppingTheHandleKillsARunningChild) {
    ProcessOptions options;
    options.arguments = sh("exec sleep 60");
    auto child = ChildProcess::launch(options);
    const pid_t pid = child->pid();
    child.reset();
    // Reaped: the number no longer names our child.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, DescribesItsEnding) {
    ProcessResult exited;
    exited.exitCode = 2;
    EXPECT_EQ(exited.describeEnding(), "exit code 2");
    ProcessResult killed;
    killed.signal = SIGKILL;
    EXPECT_EQ(killed.describeEnding(), "signal 9 (Killed)");
    // With neither an exit code nor a signal there is still a text, so callers can print any
    // result.
    EXPECT_EQ(ProcessResult().describeEnding(), "unknown end");
    EXPECT_EQ(ProcessLaunchError("/x", ENOENT).describe(), "launchFailed(\"/x\", 2)");
}

}  // namespace
}  // namespace qarn
