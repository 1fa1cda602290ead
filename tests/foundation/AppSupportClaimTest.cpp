#include "foundation/AppSupportClaim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Another process's hold on the claim file: an open file of its own with the lock, as flock sees it.
struct ForeignHold {
    explicit ForeignHold(const fs::path& file, const std::string& text = {}) {
        fd.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        locked = fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
        if (locked && !text.empty()) {
            (void)::ftruncate(fd.fd, 0);
            (void)::pwrite(fd.fd, text.data(), text.size(), 0);
        }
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
        EXPECT_EQ(testing::readText(file), AppSupportClaim::holderText(::getpid(), AppSupportClaim::Holder::host));
        // Any other open file of the claim is refused the lock.
        EXPECT_FALSE(ForeignHold(file).locked);
    }
    EXPECT_FALSE(AppSupportClaim::heldHere(dir.path()));
    EXPECT_EQ(testing::readText(file), "");
    EXPECT_TRUE(ForeignHold(file).locked);
}

// Another process holds the folder: the run is refused at once, told which process and what it is.
TEST(AppSupportClaimTest, ARunRefusedNamesTheHolder) {
    struct Case {
        std::string text;
        std::optional<pid_t> pid;
        std::optional<AppSupportClaim::Holder> holder;
    };
    const Case cases[] = {
        {"4242 setup\n", 4242, AppSupportClaim::Holder::setup},
        {"77 host\n", 77, AppSupportClaim::Holder::host},
        // A holder that has not written its line yet, or a file that is not one of ours.
        {"", std::nullopt, std::nullopt},
        {"77 host", std::nullopt, std::nullopt},
        {"-3 host\n", std::nullopt, std::nullopt},
        {"12 gui\n", std::nullopt, std::nullopt},
        {std::string(200, '7') + " host\n", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        ForeignHold other(dir / AppSupportClaim::fileName, c.text);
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
                EXPECT_NE(text.find(std::to_string(*c.pid)), std::string::npos) << text;
            }
        }
        EXPECT_FALSE(AppSupportClaim::heldHere(dir.path()));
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
