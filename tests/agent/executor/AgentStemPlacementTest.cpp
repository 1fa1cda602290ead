// Placing an export's files over the user's files of the same names: all or none, whatever moment
// the host dies in, and never held up by another program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Runs `body` in a child process that dies with the test; its exit status (waitpid's), or
// nothing when it could not be run.
template <class Body> std::optional<int> inChild(Body&& body) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        const struct rlimit noCore { 0, 0 };
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int code = 2;
        try {
            code = body();
        } catch (...) {}
        _exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    return status;
}

// Another host: its own application-support folder, for the rest of this (child) process.
void becomeAnotherHost(const fs::path& home) {
    ::setenv("QARN_APP_SUPPORT_HOME", home.c_str(), 1);
    AppPaths::resetForTesting();
}

// Places the stems in a child process that is killed (SIGKILL) before step `killAt`; whether it
// was killed (false: it placed them all first).
std::optional<bool> placeKilledAt(const fs::path& folder, size_t killAt, bool withoutLinks) {
    const std::optional<int> status = inChild([&] {
        const auto files = writtenStems(folder);
        agent_export_detail::setPlacementStepHookForTesting(
            [killAt](size_t step) {
                if (step == killAt) ::kill(::getpid(), SIGKILL);
            },
            withoutLinks);
        agent_export_detail::placeAll(files);
        return 0;
    });
    if (!status) return std::nullopt;
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) return true;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return false;
    return std::nullopt;
}

// What each name of `folder` holds.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : namesIn(folder)) contents[name] = testing::readText(folder / name);
    return contents;
}

std::string usersFile(size_t index) { return "the user's " + stemNames[index]; }

// The visible names a user's earlier file of `name` is kept under beside a file written after it.
bool isKeptBeside(const std::string& file, const std::string& name) {
    const fs::path path(name);
    const std::string stem = path.stem().string() + " (earlier";
    return file.starts_with(stem) && file.ends_with(")" + path.extension().string());
}

// What the user does between the kill and the next start.
enum class UserAct { nothing, deleteStem, saveOver, writeInPlace, writeNewName, exportFromAnotherHost };

struct UserCase {
    const char* name;
    UserAct act;
    size_t index;  // the name acted on
};

const std::vector<UserCase> userCases = {
    {"the user does nothing", UserAct::nothing, 0},
    {"the user deletes a stem", UserAct::deleteStem, 0},
    {"the user saves over a stem", UserAct::saveOver, 0},
    {"the user writes into a stem in place", UserAct::writeInPlace, 0},
    {"the user writes a new file at a name without an earlier one", UserAct::writeNewName, 4},
    {"another host exports into the folder", UserAct::exportFromAnotherHost, 0},
};

// A host killed at any step of a placement, and then the user acting on the folder: the next start
// (its record's recovery, and a sweep of the folder before and after it, as a project folder gets)
// never removes or replaces a file written after the kill, and no name loses both its earlier file
// and its stem (an earlier file a later file took the name of stays beside it under a visible
// name). Untouched, every name holds the user's earlier file, or every name its new stem, and
// nothing hidden stays behind.
TEST(AgentStemPlacementTest, AKillAtAnyStepThenAUsersChangeLosesNoFileAndReplacesNothingWrittenAfter) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir otherHome;
    testing::TempDir reference;
    std::vector<std::string> fresh;
    std::vector<std::string> others;
    for (size_t i = 0; i < stemNames.size(); ++i) {
        AudioFileFace::writeWAV(stem(i), reference / stemNames[i], 16);
        fresh.push_back(testing::readText(reference / stemNames[i]));
        AudioFileFace::writeWAV(stem(i + stemNames.size()), reference / stemNames[i], 16);
        others.push_back(testing::readText(reference / stemNames[i]));
    }
    const std::string written = "written after the kill";
    for (const UserCase& user : userCases) {
        for (const bool withoutLinks : {false, true}) {
            size_t killed = 0;
            for (size_t step = 0;; ++step) {
                SCOPED_TRACE(std::string(user.name) + (withoutLinks ? ", without hard links" : "") +
                             ", killed before step " + std::to_string(step));
                ASSERT_LT(step, 100u) << "the placement never finished";
                testing::TempDir dir;
                for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
                testing::writeText(dir / "notes.txt", "mine");
                const std::optional<bool> wasKilled = placeKilledAt(dir.path(), step, withoutLinks);
                ASSERT_TRUE(wasKilled.has_value()) << "the child placing the stems failed";

                const fs::path acted = dir / stemNames[user.index];
                const bool actedOnStem = fs::exists(acted) && testing::readText(acted) == fresh[user.index];
                // Whether the acted name's earlier file was still anywhere in the folder (a committed
                // placement removes them).
                bool earlierBeforeAct = false;
                for (const auto& [name, text] : contentsOf(dir.path()))
                    earlierBeforeAct = earlierBeforeAct || text == usersFile(user.index);
                switch (user.act) {
                    case UserAct::nothing: break;
                    case UserAct::deleteStem: fs::remove(acted); break;
                    case UserAct::saveOver: writeFileAtomically(acted, written); break;
                    case UserAct::writeInPlace:
                    case UserAct::writeNewName: {
                        const FileDescriptor fd(::open(acted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                        ASSERT_GE(fd.fd, 0);
                        ASSERT_TRUE(writeAll(fd.fd, written));
                        break;
                    }
                    case UserAct::exportFromAnotherHost: {
                        const std::optional<int> status = inChild([&] {
                            becomeAnotherHost(otherHome.path());
                            std::vector<std::unique_ptr<StagedWAV>> files;
                            for (size_t i = 0; i < stemNames.size(); ++i)
                                files.push_back(
                                    StagedWAV::write(stem(i + stemNames.size()), dir / stemNames[i], 16, {}));
                            agent_export_detail::placeAll(files);
                            return 0;
                        });
                        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                            << "the other host's export failed";
                        break;
                    }
                }

                removeAtomicWriteLeftovers(dir.path());
                agent_export_detail::restoreKeptFilesOfKilledPlacements();
                removeAtomicWriteLeftovers(dir.path());

                EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
                const std::map<std::string, std::string> found = contentsOf(dir.path());
                const auto holds = [&](const std::string& name) {
                    const auto it = found.find(name);
                    return it == found.end() ? std::optional<std::string>() : it->second;
                };
                EXPECT_EQ(holds("notes.txt"), "mine");
                for (const auto& [name, text] : found) {
                    EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;
                    const bool known = name == "notes.txt" ||
                                       std::find(stemNames.begin(), stemNames.end(), name) != stemNames.end() ||
                                       std::any_of(stemNames.begin(), stemNames.end(),
                                                   [&](const std::string& s) { return isKeptBeside(name, s); });
                    EXPECT_TRUE(known) << "unknown file: " << name;
                }
                // The user's earlier file of a name, at that name or beside it.
                const auto earlierKept = [&](size_t i) {
                    return std::any_of(found.begin(), found.end(), [&](const auto& file) {
                        return (file.first == stemNames[i] || isKeptBeside(file.first, stemNames[i])) &&
                               file.second == usersFile(i);
                    });
                };
                if (user.act == UserAct::exportFromAnotherHost) {
                    // The other host's stems, placed after the kill, stay.
                    for (size_t i = 0; i < stemNames.size(); ++i)
                        EXPECT_EQ(holds(stemNames[i]), others[i]) << stemNames[i];
                } else {
                    // Every name the user left alone: all earlier files or all stems.
                    const bool allNew = holds(stemNames[2]) == fresh[2];
                    for (size_t i = 0; i < stemNames.size(); ++i) {
                        if (user.act != UserAct::nothing && i == user.index) continue;
                        const std::optional<std::string> expected = allNew          ? std::optional(fresh[i])
                                                                    : i < userFiles ? std::optional(usersFile(i))
                                                                                    : std::nullopt;
                        EXPECT_EQ(holds(stemNames[i]), expected) << stemNames[i];
                    }
                    if (user.act == UserAct::saveOver || user.act == UserAct::writeInPlace ||
                        user.act == UserAct::writeNewName) {
                        EXPECT_EQ(holds(stemNames[user.index]), written)
                            << "a file written after the kill was replaced";
                    }
                    for (size_t i = 0; i < userFiles; ++i) {
                        // The user removed or wrote over the only copy left of that name.
                        if (i == user.index && user.act != UserAct::nothing && (!actedOnStem || !earlierBeforeAct) &&
                            user.act != UserAct::writeNewName)
                            continue;
                        const bool stemThere = holds(stemNames[i]) == fresh[i];
                        EXPECT_TRUE(stemThere || earlierKept(i))
                            << stemNames[i] << " lost its earlier file and its stem";
                    }
                    if (user.act == UserAct::nothing) {
                        for (const auto& [name, text] : found)
                            EXPECT_TRUE(name == "notes.txt" ||
                                        std::find(stemNames.begin(), stemNames.end(), name) != stemNames.end())
                                << name;
                    }
                }
                if (!*wasKilled) {
                    if (user.act != UserAct::exportFromAnotherHost) {
                        EXPECT_EQ(holds(stemNames[2]), fresh[2]);
                    }
                    break;
                }
                ++killed;
            }
            // The record, each file kept and placed, the commit, each kept file removed, the end.
            EXPECT_EQ(killed, 1 + userFiles + stemNames.size() + 1 + userFiles + 1);
        }
    }
    AppPaths::resetForTesting();
}

// Every file of `folder` given a new inode with the same content, as a remount of a disk without
// stable inode numbers (vfat, exFAT) shows them.
void renumberFiles(const fs::path& folder) {
    for (const std::string& name : namesIn(folder)) {
        const fs::path file = folder / name;
        if (!fs::is_regular_file(fs::symlink_status(file))) continue;
        const fs::path copy = folder / ("renumbered-" + name);
        fs::copy_file(file, copy);
        fs::rename(copy, file);
    }
}

// A kill, then a remount that gives every file a new inode number: the next start still knows the
// placement's files by their content, before the commit and after it.
TEST(AgentStemPlacementTest, AStartKnowsThePlacedFilesByTheirContentAfterARemountRenumberedThem) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir reference;
    std::vector<std::string> fresh;
    for (size_t i = 0; i < stemNames.size(); ++i) {
        AudioFileFace::writeWAV(stem(i), reference / stemNames[i], 16);
        fresh.push_back(testing::readText(reference / stemNames[i]));
    }
    struct Case {
        const char* name;
        size_t killAt;
        bool allNew;
    };
    // Steps: 0 the record, then keep and place for each name (four kept), the commit, each removal.
    const size_t commit = 1 + userFiles + stemNames.size();
    const std::vector<Case> cases = {
        {"before the commit, every name placed", commit, false},
        {"after the commit, one kept file removed", commit + 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
        ASSERT_EQ(placeKilledAt(dir.path(), c.killAt, true), std::optional<bool>(true));
        renumberFiles(dir.path());
        agent_export_detail::restoreKeptFilesOfKilledPlacements();
        removeAtomicWriteLeftovers(dir.path());
        std::map<std::string, std::string> expected;
        for (size_t i = 0; i < stemNames.size(); ++i) {
            if (c.allNew) expected[stemNames[i]] = fresh[i];
            else if (i < userFiles) expected[stemNames[i]] = usersFile(i);
        }
        EXPECT_EQ(contentsOf(dir.path()), expected);
        EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    }
    AppPaths::resetForTesting();
}

// A placement waiting for a folder moved or deleted after the kill: each start says, in one line,
// which folder it is for and where its earlier files are kept, and settles it once the folder is
// back.
TEST(AgentStemPlacementTest, APlacementWhoseFolderIsGoneSaysSoAtEachStartAndSettlesOnceItIsBack) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir parent;
    const fs::path folder = parent / "stems";
    const fs::path moved = parent / "moved";
    fs::create_directory(folder);
    for (size_t i = 0; i < userFiles; ++i) testing::writeText(folder / stemNames[i], usersFile(i));
    ASSERT_EQ(placeKilledAt(folder, 3, true), std::optional<bool>(true));
    fs::rename(folder, moved);
    std::vector<std::string> keptNames;
    for (const std::string& name : namesIn(moved))
        if (keptExportOrigin(name)) keptNames.push_back(name);
    ASSERT_FALSE(keptNames.empty());
    for (int start = 0; start < 2; ++start) {
        std::vector<std::string> notices;
        EXPECT_EQ(agent_export_detail::restoreKeptFilesOfKilledPlacements(&notices), 0u);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices.front().find(folder.string()), std::string::npos) << notices.front();
        for (const std::string& name : keptNames) EXPECT_NE(notices.front().find(name), std::string::npos) << name;
        EXPECT_EQ(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").size(), 1u);
    }
    fs::rename(moved, folder);
    std::vector<std::string> notices;
    agent_export_detail::restoreKeptFilesOfKilledPlacements(&notices);
    EXPECT_TRUE(notices.empty());
    removeAtomicWriteLeftovers(folder);
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < userFiles; ++i) expected[stemNames[i]] = usersFile(i);
    EXPECT_EQ(contentsOf(folder), expected);
    EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    AppPaths::resetForTesting();
}

// A placement written by the older host (its record has no commit mark nor content identity): killed
// once every name had its new file, the next start keeps the stems and removes the kept files
// left; killed before the last name had it, every name gets its earlier file back.
TEST(AgentStemPlacementTest, AnOlderHostsRecordIsSettledToOneEnd) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    for (const bool allPlaced : {false, true}) {
        SCOPED_TRACE(allPlaced ? "every name placed, a kept file removed" : "the last name not placed yet");
        testing::TempDir dir;
        std::string record("qarn-placement 1");
        record += '\0';
        for (size_t i = 0; i < 2; ++i) {
            const fs::path destination = dir / stemNames[i];
            const fs::path kept = dir / *keptExportName(stemNames[i]);
            const bool placed = allPlaced || i == 0;
            // Kept as a folder without hard links keeps it: the file itself moved aside.
            if (!(allPlaced && i == 0)) testing::writeText(kept, usersFile(i));
            struct stat info {};
            if (placed) {
                testing::writeText(destination, "stem " + std::to_string(i));
                ASSERT_EQ(::stat(destination.c_str(), &info), 0);
            }
            for (const std::string& field :
                 {destination.string(), kept.string(), (dir / ".qarn-export-staged.wav").string(),
                  std::to_string(info.st_dev), std::to_string(placed ? info.st_ino : 0)})
                record += field + '\0';
        }
        fs::create_directories(AppPaths::appSupportRoot() / ".qarn-placing");
        testing::writeText(AppPaths::appSupportRoot() / ".qarn-placing" / "older", record);
        agent_export_detail::restoreKeptFilesOfKilledPlacements();
        std::map<std::string, std::string> expected;
        for (size_t i = 0; i < 2; ++i) expected[stemNames[i]] = allPlaced ? "stem " + std::to_string(i) : usersFile(i);
        EXPECT_EQ(contentsOf(dir.path()), expected);
        EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    }
    AppPaths::resetForTesting();
}

// Two hosts (each with its own application-support folder) placing stems into one folder at once:
// the second waits until the first has placed all of its stems, then places all of its own; both
// succeed, and every name ends with the second's stem.
TEST(AgentStemPlacementTest, TwoPlacementsIntoOneFolderWaitForEachOther) {
    testing::TempDir firstHome;
    testing::TempDir secondHome;
    testing::TempDir dir;
    for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
    testing::writeText(dir / "notes.txt", "mine");
    testing::TempDir reference;
    std::vector<std::string> second;
    for (size_t i = 0; i < stemNames.size(); ++i) {
        AudioFileFace::writeWAV(stem(i + stemNames.size()), reference / stemNames[i], 16);
        second.push_back(testing::readText(reference / stemNames[i]));
    }
    int held[2], release[2], waiting[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(waiting, O_CLOEXEC), 0);
    // Each placement in a child of its own, started here and waited for below.
    const auto start = [](auto body) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int code = 2;
            try {
                code = body();
            } catch (...) {}
            _exit(code);
        }
        return child;
    };
    const pid_t first = start([&] {
        becomeAnotherHost(firstHome.path());
        for (const int fd : {held[0], release[1], waiting[0], waiting[1]}) ::close(fd);
        const auto files = writtenStems(dir.path());
        // Stopped half-way: two names hold the new stems.
        agent_export_detail::setPlacementStepHookForTesting([&](size_t step) {
            char byte = 0;
            // Released when the test closes its end.
            if (step == 5 && (::write(held[1], "h", 1) != 1 || ::read(release[0], &byte, 1) != 0)) _exit(3);
        });
        agent_export_detail::placeAll(files);
        return 0;
    });
    ASSERT_GT(first, 0);
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1) << "the first placement never got half-way";
    const pid_t secondPlacement = start([&] {
        becomeAnotherHost(secondHome.path());
        for (const int fd : {waiting[0], release[1], held[0]}) ::close(fd);
        std::vector<std::unique_ptr<StagedWAV>> files;
        for (size_t i = 0; i < stemNames.size(); ++i)
            files.push_back(StagedWAV::write(stem(i + stemNames.size()), dir / stemNames[i], 16, {}));
        agent_export_detail::setPlacementLockWaitHookForTesting([&] {
            if (::write(waiting[1], "w", 1) != 1) _exit(3);
        });
        agent_export_detail::placeAll(files);
        return 0;
    });
    ASSERT_GT(secondPlacement, 0);
    ::close(waiting[1]);
    // The second placement's end closes its end of the pipe: no byte then means it never waited.
    EXPECT_EQ(::read(waiting[0], &byte, 1), 1) << "the second placement did not wait for the first";
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(::waitpid(secondPlacement, &status, 0), secondPlacement);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(held[0]);
    ::close(waiting[0]);
    std::map<std::string, std::string> expected = {{"notes.txt", "mine"}};
    for (size_t i = 0; i < stemNames.size(); ++i) expected[stemNames[i]] = second[i];
    EXPECT_EQ(contentsOf(dir.path()), expected);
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

// A file written at a name the placement may not replace, after the placement began and before that
// name's turn: the placement fails before its commit, every name it had placed gets the user's
// earlier file back, the file written stays, and the export's file for that name is beside it.
TEST(AgentStemPlacementTest, AFileAtANameThePlacementMayNotReplaceUndoesTheWholePlacement) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir dir;
    for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
    const auto files = writtenStems(dir.path());
    // Only the names that held a file may be replaced.
    for (size_t i = 0; i < files.size(); ++i) files[i]->allowReplacing(i < userFiles);
    const fs::path late = dir / stemNames[userFiles];
    // The record, then keeping and placing each earlier name: the last name's turn comes next.
    const size_t lastTurn = 1 + 2 * userFiles;
    bool written = false;
    agent_export_detail::setPlacementStepHookForTesting([&](size_t step) {
        if (step != lastTurn) return;
        // The earlier names hold the new stems by now.
        written = testing::readText(dir / stemNames[0]) != usersFile(0);
        testing::writeText(late, "written meanwhile");
    });
    fs::path beside;
    try {
        agent_export_detail::placeAll(files);
        ADD_FAILURE() << "the file written meanwhile was replaced";
    } catch (const agent_export_detail::NameTakenError& taken) {
        EXPECT_EQ(taken.destination(), late);
        beside = taken.beside();
    }
    agent_export_detail::setPlacementStepHookForTesting({});
    EXPECT_TRUE(written);
    std::map<std::string, std::string> expected = {{stemNames[userFiles], "written meanwhile"}};
    for (size_t i = 0; i < userFiles; ++i) expected[stemNames[i]] = usersFile(i);
    const fs::path besideName = dir / "05-Vox (export).wav";
    EXPECT_EQ(beside, besideName);
    std::map<std::string, std::string> found = contentsOf(dir.path());
    EXPECT_TRUE(found.erase(besideName.filename().string()));
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(AudioFileFace::readMetadata(besideName));
    // Settled: no record waits for a start.
    EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    AppPaths::resetForTesting();
}

}  // namespace
}  // namespace qarn
