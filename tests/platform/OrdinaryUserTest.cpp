#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/OrdinaryUser.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// Root's temporary folder may be one the user nobody cannot write (root's own, 0755): the run as
// nobody still gets a temporary folder of its own, as programs that make their scratch files there
// need.
TEST(OrdinaryUserTest, TheRunAsNobodyCanWriteItsTemporaryFolder) {
    std::optional<testing::TempDir> rootsOwn;
    std::optional<testing::ScopedEnv> temporary;
    if (::geteuid() == 0) {
        rootsOwn.emplace();
        ASSERT_EQ(::chmod(rootsOwn->path().c_str(), 0755), 0);
        temporary.emplace("TMPDIR", rootsOwn->path().c_str());
    }
    if (testing::rerunAsOrdinaryUser()) return;
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/scratch-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0) << pattern << ": " << std::strerror(errno);
    ::close(fd);
    ::unlink(pattern.c_str());
}

}  // namespace
}  // namespace qarn
