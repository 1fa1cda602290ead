/*
 * Crashes child processes on purpose and checks from the parent that each left a one-line note
 * with its signal and build. EXPECT_EXIT runs its statement in a child, so the installed handlers
 * never reach the test process and the note file in the temporary folder is what carries the
 * result back. The later tests act as the next start of the program: they call readAndConsume with
 * a start time, which decides whether a note is old enough to be taken and deleted.
 */
#include "platform/CrashSignalNote.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/Files.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using NoteClock = std::chrono::system_clock;
using qarn::testing::TempDir;

// Called in the children only, so the crashes leave no core files and the test process keeps its
// own limit.
void noCoreDumps() {
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
}

// Runs only inside a death-test child: installs the note, then dies of `signal`.
[[noreturn]] void crashWith(const std::filesystem::path& root, int signal) {
    noCoreDumps();
    CrashSignalNote::install(root, "123");
    raise(signal);
    // Reached only if the signal failed to kill the process; exit code 0 then makes the
    // KilledBySignal check fail.
    std::_Exit(0);
}

std::string noteText(const std::filesystem::path& root) { return readFile(CrashSignalNote::notePath(root)); }

TEST(CrashSignalNoteTest, FatalSignalsLeaveOneLineAndStillKillTheProcess) {
    const struct {
        int signal;
        const char* line;
    } cases[] = {
        {SIGSEGV, "SIGSEGV build=123\n"}, {SIGBUS, "SIGBUS build=123\n"},   {SIGILL, "SIGILL build=123\n"},
        {SIGFPE, "SIGFPE build=123\n"},   {SIGABRT, "SIGABRT build=123\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The predicate looks at how the child ended, so a handler that wrote the note and then
        // exited normally would not pass.
        EXPECT_EXIT(crashWith(dir.path(), c.signal), ::testing::KilledBySignal(c.signal), "") << c.line;
        EXPECT_EQ(noteText(dir.path()), c.line);
        struct stat info {};
        ASSERT_EQ(::stat(CrashSignalNote::notePath(dir.path()).c_str(), &info), 0);
        // The mask removes the file type bits; what is left must be read and write for the owner
        // alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // The numbers of this platform, not another's: SIGBUS is 7 here (10 is SIGUSR1).
    EXPECT_EQ(SIGSEGV, 11);
    EXPECT_EQ(SIGBUS, 7);
}

// Unlike raise, a faulting store is executed again when the handler returns. The handler must
// therefore let the process die and not loop on the same instruction.
TEST(CrashSignalNoteTest, RealFaultIsNotedAndKillsBySegv) {
    TempDir dir;
    EXPECT_EXIT(
        {
            noCoreDumps();
            CrashSignalNote::install(dir.path(), "123");
            volatile int* nowhere = nullptr;
            *nowhere = 1;
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(noteText(dir.path()), "SIGSEGV build=123\n");
}

void earlierHandler(int) {
    // Async-signal-safe proof that the earlier handler ran: a line of its own on stderr.
    const char text[] = "earlier handler ran\n";
    // The size includes the terminating zero, which must not be written.
    const ssize_t written = ::write(2, text, sizeof text - 1);
    (void)written;
}

// The earlier handler has the one-argument form, without SA_SIGINFO, and it simply returns. The
// note must be written, that handler called in its own form, and the process still killed by the
// signal.
TEST(CrashSignalNoteTest, ChainsToTheHandlerInstalledBefore) {
    TempDir dir;
    EXPECT_EXIT(
        {
            noCoreDumps();
            struct sigaction earlier {};
            earlier.sa_handler = earlierHandler;
            sigemptyset(&earlier.sa_mask);
            sigaction(SIGSEGV, &earlier, nullptr);
            CrashSignalNote::install(dir.path(), "123");
            raise(SIGSEGV);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "earlier handler ran");
    EXPECT_EQ(noteText(dir.path()), "SIGSEGV build=123\n");
}

void laterHandler(int signal, siginfo_t* info, void* context);
// Filled in by sigaction in the child with the action that install had set, so that laterHandler
// can pass the signal on to it.
struct sigaction replacedByLater {};
void laterHandler(int signal, siginfo_t* info, void* context) {
    const char text[] = "later handler ran\n";
    const ssize_t written = ::write(2, text, sizeof text - 1);
    (void)written;
    // sa_sigaction may be called only when SA_SIGINFO is set; otherwise the same storage can hold
    // a one-argument handler.
    if (replacedByLater.sa_flags & SA_SIGINFO) replacedByLater.sa_sigaction(signal, info, context);
}

TEST(CrashSignalNoteTest, AHandlerInstalledLaterThatChainsKeepsTheNote) {
    TempDir dir;
    EXPECT_EXIT(
        {
            noCoreDumps();
            CrashSignalNote::install(dir.path(), "123");
            struct sigaction later {};
            later.sa_sigaction = laterHandler;
            later.sa_flags = SA_SIGINFO;
            sigemptyset(&later.sa_mask);
            sigaction(SIGSEGV, &later, &replacedByLater);
            raise(SIGSEGV);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "later handler ran");
    EXPECT_EQ(noteText(dir.path()), "SIGSEGV build=123\n");
}

[[gnu::noinline]] int recurseForever(int depth) {
    // Makes each frame take at least 1024 bytes; volatile keeps the compiler from removing the
    // array.
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: keeps the compiler from calling the recursion endless
    // Reading pad after the call keeps this from being a tail call, which could be turned into a
    // loop that never uses up the stack.
    return recurseForever(depth + 1) + pad[0];
}

TEST(CrashSignalNoteTest, StackOverflowStillLeavesTheNote) {
    TempDir dir;
    // On the main thread (alternate stack from install) and on a Thread of ours.
    EXPECT_EXIT(
        {
            noCoreDumps();
            CrashSignalNote::install(dir.path(), "123");
            recurseForever(0);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(noteText(dir.path()), "SIGSEGV build=123\n");

    TempDir other;
    // An alternate signal stack belongs to a single thread, so the one set up for the main thread
    // is no help here. The worker needs its own, or the handler has no stack to run on.
    EXPECT_EXIT(
        {
            noCoreDumps();
            CrashSignalNote::install(other.path(), "9");
            Thread worker(
                "overflow", [] { recurseForever(0); }, 256 * 1024);
            worker.join();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(noteText(other.path()), "SIGSEGV build=9\n");
}

// The second install must change neither folder nor build, so the note appears under first with
// build=1. Deleting the folder takes the note file with it, and reopenIfMissing has to run before
// the signal to bring both back.
TEST(CrashSignalNoteTest, SecondInstallChangesNothingAndDeletedNoteIsRecreated) {
    TempDir first;
    TempDir second;
    EXPECT_EXIT(
        {
            noCoreDumps();
            CrashSignalNote::install(first.path(), "1");
            CrashSignalNote::install(second.path(), "2");
            std::filesystem::remove_all(first.path() / "Telemetry");
            CrashSignalNote::reopenIfMissing();
            raise(SIGABRT);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(noteText(first.path()), "SIGABRT build=1\n");
    EXPECT_FALSE(std::filesystem::exists(CrashSignalNote::notePath(second.path())));
}

void writeNote(const std::filesystem::path& root, const std::string& text) {
    // An ofstream doesn't create folders; it would fail silently and leave no note to read.
    std::filesystem::create_directories(root / "Telemetry");
    std::ofstream(CrashSignalNote::notePath(root), std::ios::binary) << text;
}

TEST(CrashSignalNoteTest, ReadAndConsumeTakesTheLastLineWithItsBuild) {
    // Blank lines at the end are skipped, so the two-line text gives SIGABRT and 8. If the last
    // line with text is not a note, the result is empty, with no fallback to the line before:
    // "hello world" hides the SIGSEGV. The build is everything after "build=", spaces included,
    // and may be absent.
    const struct {
        const char* text;
        std::optional<std::string> signal;
        std::optional<std::string> build;
    } cases[] = {
        {"SIGSEGV build=123\n", "SIGSEGV", "123"}, {"SIGBUS build=7\nSIGABRT build=8\n\n", "SIGABRT", "8"},
        {"SIGILL\n", "SIGILL", std::nullopt},      {"SIGFPE build=1.2 (34)", "SIGFPE", "1.2 (34)"},
        {"\n  \n\n", std::nullopt, std::nullopt},  {"SIGSEGV build=1\nhello world\n", std::nullopt, std::nullopt},
    };
    // An hour ahead, so each note written below counts as older than this start.
    const auto later = NoteClock::now() + std::chrono::hours(1);
    for (const auto& c : cases) {
        TempDir dir;
        writeNote(dir.path(), c.text);
        const auto note = CrashSignalNote::readAndConsume(dir.path(), later);
        EXPECT_EQ(note.has_value(), c.signal.has_value()) << c.text;
        if (note) {
            EXPECT_EQ(note->signal, *c.signal);
            EXPECT_EQ(note->build, c.build);
        }
        // The file goes even when nothing could be read from it, so a broken note isn't met again
        // at the next start.
        EXPECT_FALSE(std::filesystem::exists(CrashSignalNote::notePath(dir.path()))) << c.text;
    }
}

TEST(CrashSignalNoteTest, NoteNewerThanThisStartStaysAndMissingNoteGivesNothing) {
    TempDir dir;
    EXPECT_FALSE(CrashSignalNote::readAndConsume(dir.path(), NoteClock::now()));
    writeNote(dir.path(), "SIGSEGV build=1\n");
    // Measured against a start an hour ago, the note is newer and belongs to the present run, so
    // it must be left in place.
    EXPECT_FALSE(CrashSignalNote::readAndConsume(dir.path(), NoteClock::now() - std::chrono::hours(1)));
    EXPECT_TRUE(std::filesystem::exists(CrashSignalNote::notePath(dir.path())));
}

TEST(CrashSignalNoteTest, CrashedChildNoteIsReadBackWithItsBuild) {
    TempDir dir;
    EXPECT_EXIT(crashWith(dir.path(), SIGSEGV), ::testing::KilledBySignal(SIGSEGV), "");
    // The extra second keeps a note written a moment ago older than the start time, whatever the
    // resolution of file times.
    const auto note = CrashSignalNote::readAndConsume(dir.path(), NoteClock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->signal, "SIGSEGV");
    EXPECT_EQ(note->build, "123");
    EXPECT_FALSE(std::filesystem::exists(CrashSignalNote::notePath(dir.path())));
}

}  // namespace
}  // namespace qarn
