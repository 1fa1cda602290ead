// Our archives against an independent ZIP implementation: Python's zipfile module reads what we
// write, and we read the stored archives it writes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Files.h"
#include "storage/ZipArchive.h"
#include "support/TempDir.h"

// POSIX leaves it to the program to declare this variable. It is passed on so the child process
// gets our environment, PATH included.
extern char** environ;

namespace qarn {
namespace {

// The system's interpreter when there is one (version-manager shims start slowly), else PATH's.
const char* python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs a program to its end and returns its exit status, or -1 if it could not be started or was
// killed by a signal. Taking the strings by value gives the argument pointers an owner that lives
// until the call returns.
int runProgram(std::vector<std::string> all) {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Silences standard output alone, so a traceback on standard error still reaches the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means waiting again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runPython(const std::string& script, const std::vector<std::string>& arguments) {
    // Arguments after the script appear to it from sys.argv[1] on.
    std::vector<std::string> all = {python(), "-c", script};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram(std::move(all));
}

bool pythonAvailable() {
    // Tried once per process, as starting an interpreter is slow. A failed start and a failed
    // import both come back as nonzero.
    static const bool available = runPython("import zipfile", {}) == 0;
    return available;
}

TEST(ZipArchivePeerTest, PythonReadsOurArchives) {
    if (!pythonAvailable()) GTEST_SKIP() << "python3 with zipfile not available";
    testing::TempDir dir;
    const std::string big(300000, 'b');
    // Covers a plain name, a name outside ASCII with a large content, and an empty entry.
    ZipArchive::write({{"arrangement.json", "{}"}, {"assets/音频.wav", big}, {"sounds/s/x", ""}}, dir / "a.qarnzip");
    // Our archives do not set the flag that marks names as UTF-8, so Python decodes them as cp437.
    // The script decodes the expected name the same way to compare the raw bytes.
    const std::string script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = [i.filename for i in z.infolist()]
assert names == ['arrangement.json', 'assets/音频.wav'.encode('utf-8').decode('cp437'), 'sounds/s/x'], names
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_STORED and i.date_time == (1980, 1, 1, 0, 0, 0)
assert z.read('arrangement.json') == b'{}'
assert z.read(z.infolist()[1]) == b'b' * 300000
)";
    // A failed assertion ends the script with a nonzero status.
    EXPECT_EQ(runPython(script, {(dir / "a.qarnzip").string()}), 0);
}

TEST(ZipArchivePeerTest, WeReadPythonsStoredArchives) {
    if (!pythonAvailable()) GTEST_SKIP() << "python3 with zipfile not available";
    testing::TempDir dir;
    // The folder entry must be left out of our result, and the comment moves the end record away
    // from the end of the file.
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    z.writestr('dir/', b'')
    z.writestr('dir/a.txt', b'alpha')
    z.writestr('b.bin', bytes(range(256)) * 10)
    z.comment = b'a comment'
)";
    ASSERT_EQ(runPython(script, {(dir / "p.zip").string()}), 0);
    std::string binary;
    for (int r = 0; r < 10; ++r)
        for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    EXPECT_EQ(ZipArchive::read(dir / "p.zip"),
              (std::vector<ZipArchive::Entry>{{"dir/a.txt", "alpha"}, {"b.bin", binary}}));
}

TEST(ZipArchivePeerTest, UnzipTestsStreamedArchives) {
    if (access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip not available";
    testing::TempDir dir;
    // Three bytes over 2 MiB, so the content does not end on a round boundary when it is copied in
    // pieces.
    std::string big((1 << 20) * 2 + 3, 'w');
    writeFileAtomically(dir / "big.wav", big);
    {
        ZipArchive::Writer writer(dir / "s.qarnzip");
        writer.add("arrangement.json", "{}");
        ASSERT_TRUE(writer.addFile("assets/big.wav", dir / "big.wav"));
        writer.commit();
    }
    EXPECT_EQ(runProgram({"/usr/bin/unzip", "-tq", (dir / "s.qarnzip").string()}), 0);
    // And a damaged one fails the same test, so the check means something.
    std::string bytes = readFile(dir / "s.qarnzip");
    // Neither entry name contains "www", so the search lands in the content. One byte changes
    // while the sizes stay the same, which leaves the CRC as the thing that fails.
    bytes[bytes.find("www")] = 'W';
    writeFileAtomically(dir / "d.qarnzip", bytes);
    EXPECT_NE(runProgram({"/usr/bin/unzip", "-tq", (dir / "d.qarnzip").string()}), 0);
}

}  // namespace
}  // namespace qarn
