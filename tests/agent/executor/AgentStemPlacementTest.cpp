// Placing an export's files over the user's files of the same names: all or none, whatever moment
// the host dies in, and never held up by another program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor/AgentStagedWAV.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "foundation/PCMSampleBuffer.h"
#include "platform/Files.h"
#include "support/FileText.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using agent_export_detail::StagedWAV;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        found.push_back(it->path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

PCMSampleBuffer stem(size_t index) {
    const float level = 0.1f * static_cast<float>(index + 1);
    return PCMSampleBuffer({std::vector<float>(64, level), std::vector<float>(64, -level)}, 44100);
}

const std::vector<std::string> stemNames = {"01-Lead.wav", "02-贝斯.wav", "03-Pad.wav", "04-Drums.wav", "05-Vox.wav"};
// The user's files: every name but the last has one.
constexpr size_t userFiles = 4;

std::vector<std::unique_ptr<StagedWAV>> writtenStems(const fs::path& folder) {
    std::vector<std::unique_ptr<StagedWAV>> files;
    for (size_t i = 0; i < stemNames.size(); ++i)
        files.push_back(StagedWAV::write(stem(i), folder / stemNames[i], 16, {}));
    return files;
}

// Places the stems in a child process that is killed (SIGKILL) before step `killAt`; whether it
// was killed (false: it placed them all first).
std::optional<bool> placeKilledAt(const fs::path& folder, size_t killAt, bool withoutLinks) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        const struct rlimit noCore { 0, 0 };
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        try {
            const auto files = writtenStems(folder);
            agent_export_detail::setPlacementStepHookForTesting(
                [killAt](size_t step) {
                    if (step == killAt) ::kill(::getpid(), SIGKILL);
                },
                withoutLinks);
            agent_export_detail::placeAll(files);
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
    return std::nullopt;
}

// A host killed at any step of a placement: the next start (its record's recovery, and a sweep of
// the folder before and after it, as a project folder gets) leaves every name with the user's
// earlier file, or every name with its new stem, and nothing hidden behind.
TEST(AgentStemPlacementTest, AKillAtAnyStepLeavesEveryNameOldOrEveryNameNew) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir reference;
    std::vector<std::string> fresh;
    for (size_t i = 0; i < stemNames.size(); ++i) {
        AudioFileFace::writeWAV(stem(i), reference / stemNames[i], 16);
        fresh.push_back(testing::readText(reference / stemNames[i]));
    }
    for (const bool withoutLinks : {false, true}) {
        size_t killed = 0;
        for (size_t step = 0;; ++step) {
            SCOPED_TRACE((withoutLinks ? "without hard links, killed before step " : "killed before step ") +
                         std::to_string(step));
            ASSERT_LT(step, 100u) << "the placement never finished";
            testing::TempDir dir;
            for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], "the user's " + stemNames[i]);
            testing::writeText(dir / "notes.txt", "mine");
            const std::optional<bool> wasKilled = placeKilledAt(dir.path(), step, withoutLinks);
            ASSERT_TRUE(wasKilled.has_value()) << "the child placing the stems failed";
            removeAtomicWriteLeftovers(dir.path());
            agent_export_detail::restoreKeptFilesOfKilledPlacements();
            removeAtomicWriteLeftovers(dir.path());

            EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
            const bool allNew = fs::exists(dir / stemNames.back());
            std::vector<std::string> expected = {"notes.txt"};
            for (size_t i = 0; i < stemNames.size(); ++i)
                if (allNew || i < userFiles) expected.push_back(stemNames[i]);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(namesIn(dir.path()), expected);
            for (size_t i = 0; i < stemNames.size(); ++i) {
                if (!allNew && i >= userFiles) continue;
                EXPECT_EQ(testing::readText(dir / stemNames[i]), allNew ? fresh[i] : "the user's " + stemNames[i])
                    << stemNames[i];
            }
            EXPECT_EQ(testing::readText(dir / "notes.txt"), "mine");
            if (!*wasKilled) {
                EXPECT_TRUE(allNew);
                break;
            }
            ++killed;
        }
        // The record, each file kept and placed, each kept file removed, the end.
        EXPECT_EQ(killed, 1 + userFiles + stemNames.size() + userFiles + 1);
    }
    AppPaths::resetForTesting();
}

// Another program holding an exclusive lock on a user's file of a placed name: the placement
// neither waits for it nor fails.
TEST(AgentStemPlacementTest, AnotherProgramsLockOnAUsersFileHoldsNoPlacementUp) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir dir;
    const fs::path locked = dir / stemNames[1];
    testing::writeText(locked, "the user's");
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
        if (::write(ready[1], "x", 1) != 1) _exit(1);
        // Held until the test lets go, or for a while at most.
        struct pollfd wait {
            release[0], POLLIN, 0
        };
        ::poll(&wait, 1, static_cast<int>(testing::kPatience * 1000));
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    std::vector<std::unique_ptr<StagedWAV>> files;
    files.push_back(StagedWAV::write(stem(0), dir / stemNames[0], 16, {}));
    files.push_back(StagedWAV::write(stem(1), locked, 16, {}));
    EXPECT_NO_THROW(agent_export_detail::placeAll(files));
    // Placed while the other program still holds its lock: its process waits for the test.
    int status = 0;
    const bool stillHeld = ::waitpid(holder, &status, WNOHANG) == 0;
    EXPECT_TRUE(stillHeld) << "the placement waited for the other program's lock to go";
    ::close(release[1]);
    EXPECT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_NE(testing::readText(locked), "the user's");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{stemNames[0], stemNames[1]}));
    AppPaths::resetForTesting();
}

}  // namespace
}  // namespace qarn
