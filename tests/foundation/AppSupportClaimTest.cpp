#include "foundation/AppSupportClaim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Another holder of the claim file: an open file of its own with a write lock on the range given
// (open-file-description locks conflict between open files of one process too, and with the
// process's own classic fcntl locks).
struct ForeignHold {
    explicit ForeignHold(const fs::path& file, off_t start = 0, off_t length = 1, bool classic = false) {
        fd.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = length;
        locked = fd.fd >= 0 && ::fcntl(fd.fd, classic ? F_SETLK : F_OFD_SETLK, &range) == 0;
    }
    FileDescriptor fd;
    bool locked = false;
};

TEST(AppSupportClaimTest, OneHolderAtATimeAndTheRunHoldingItShares) {
    TempDir dir;
    const fs::path file = dir / AppSupportClaim::fileName;
    {
        const auto claim = AppSupportClaim::take(dir.path(), AppSupportClaim::Holder::host);
        ASSERT_TRUE(claim);
        EXPECT_TRUE(AppSupportClaim::heldHere(dir.path()));
        // The same folder under another spelling is the same claim, shared.
        EXPECT_EQ(AppSupportClaim::take(dir / "." / "", AppSupportClaim::Holder::setup), claim);
        EXPECT_EQ(testing::readText(file), std::to_string(::getpid()) + " host\n");
        // Any other open file of the claim is refused the lock.
        EXPECT_FALSE(ForeignHold(file).locked);
    }
    EXPECT_FALSE(AppSupportClaim::heldHere(dir.path()));
    EXPECT_EQ(testing::readText(file), "");
    EXPECT_TRUE(ForeignHold(file).locked);
}

// Another process holds the folder: the run is refused at once, told which process and what it is
// when that is a live run of this program holding the claim file, and otherwise that another
// program holds claim.lock.
TEST(AppSupportClaimTest, ARunRefusedNamesTheHolder) {
    struct Case {
        off_t start;
        off_t length;
        std::optional<pid_t> pid;
        std::optional<AppSupportClaim::Holder> holder;
        bool classic = false;
    };
    using H = AppSupportClaim::Holder;
    // This test program holds the file open under the lock: a live run of the program asking.
    const pid_t self = ::getpid();
    const Case cases[] = {
        {0, AppSupportClaim::lockLength(self, H::setup), self, H::setup},
        {0, AppSupportClaim::lockLength(self, H::host), self, H::host},
        // Ranges that name a process that is no run of this program holding the file (gone, the
        // first process of the system, another namespace's number), or taken with a classic lock.
        {0, AppSupportClaim::lockLength(4194304, H::host), std::nullopt, std::nullopt},
        {0, AppSupportClaim::lockLength(1, H::host), std::nullopt, std::nullopt},
        {0, AppSupportClaim::lockLength(::getppid(), H::setup), std::nullopt, std::nullopt},
        {0, AppSupportClaim::lockLength(self, H::host), std::nullopt, std::nullopt, true},
        // Ranges no holder of ours locks: another program's lock on the file.
        {0, 1, std::nullopt, std::nullopt},
        {0, 3, std::nullopt, std::nullopt},
        {0, 0, std::nullopt, std::nullopt},  // to the end of the file, however long
        {0, (off_t{1} << 40), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.classic ? " classic" : ""));
        TempDir dir;
        ForeignHold other(dir / AppSupportClaim::fileName, c.start, c.length, c.classic);
        ASSERT_TRUE(other.locked);
        try {
            AppSupportClaim::take(dir.path(), AppSupportClaim::Holder::setup);
            ADD_FAILURE() << "taken";
        } catch (const AppSupportClaim::Refused& refused) {
            EXPECT_EQ(refused.pid(), c.pid);
            EXPECT_EQ(refused.holder(), c.holder);
            const std::string text = refused.what();
            EXPECT_NE(text.find(dir.path().string()), std::string::npos) << text;
            if (c.pid) {
                EXPECT_NE(text.find("(process " + std::to_string(*c.pid) + ")"), std::string::npos) << text;
            } else {
                EXPECT_EQ(text.find("process"), std::string::npos) << text;
                EXPECT_NE(text.find("another program holds its claim.lock"), std::string::npos) << text;
            }
        }
        EXPECT_FALSE(AppSupportClaim::heldHere(dir.path()));
    }
}

// A run of another program file that holds the claim as a run of Qarn does (its open file locking
// the range that names its own process), as a host of another copy of the build does: `cat`,
// given the locked file by the child of this test before it becomes `cat`, until its input closes.
struct OtherBuildHold {
    OtherBuildHold(const fs::path& file, AppSupportClaim::Holder holder) {
        int input[2], started[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(started, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            // Only calls that are safe between fork and exec in a process with threads.
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_len = AppSupportClaim::lockLength(::getpid(), holder);
            if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &range) != 0 || ::dup2(input[0], STDIN_FILENO) < 0) _exit(126);
            ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(input[0]);
        ::close(started[1]);
        writeEnd = input[1];
        // The pipe closes when the child has become cat (or ended): the lock stands from before.
        char byte;
        ssize_t got;
        do got = ::read(started[0], &byte, 1);
        while (got < 0 && errno == EINTR);
        ::close(started[0]);
    }
    ~OtherBuildHold() {
        if (writeEnd >= 0) ::close(writeEnd);
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
    }
    pid_t pid = -1;
    int writeEnd = -1;
};

TEST(AppSupportClaimTest, ARunOfAnotherBuildIsNamedAsSuch) {
    using H = AppSupportClaim::Holder;
    const std::string program = fs::canonical("/bin/cat").string();
    for (const H holder : {H::host, H::setup}) {
        SCOPED_TRACE(holder == H::host ? "host" : "setup");
        TempDir dir;
        const OtherBuildHold other(dir / AppSupportClaim::fileName, holder);
        ASSERT_GT(other.pid, 0);
        try {
            AppSupportClaim::take(dir.path(), H::host);
            ADD_FAILURE() << "taken";
        } catch (const AppSupportClaim::Refused& refused) {
            EXPECT_EQ(refused.pid(), other.pid);
            EXPECT_EQ(refused.holder(), holder);
            const std::string text = refused.what();
            EXPECT_EQ(text, dir.path().string() + " is in use by " +
                                (holder == H::host ? "a running qarn-host" : "a client setup run") +
                                " of another build of Qarn (process " + std::to_string(other.pid) + ", " + program +
                                "); " + (holder == H::host ? "stop it, or try again" : "try again") +
                                " once it has ended.");
        }
    }
}

// A link or a pipe planted under the claim's name is neither followed nor waited on.
TEST(AppSupportClaimTest, APlantedLinkOrPipeIsRefused) {
    TempDir dir;
    testing::writeText(dir / "elsewhere", "x");
    fs::create_directories(dir / "a");
    fs::create_symlink(dir / "elsewhere", dir / "a" / AppSupportClaim::fileName);
    EXPECT_THROW(AppSupportClaim::take(dir / "a", AppSupportClaim::Holder::host), FileError);
    EXPECT_EQ(testing::readText(dir / "elsewhere"), "x");
    fs::create_directories(dir / "b");
    ASSERT_EQ(::mkfifo((dir / "b" / AppSupportClaim::fileName).c_str(), 0600), 0);
    EXPECT_THROW(AppSupportClaim::take(dir / "b", AppSupportClaim::Holder::host), FileError);
}

}  // namespace
}  // namespace qarn
