// Placing an export's files over the user's files of the same names: all or none, whatever moment
// the host dies in, and never held up by another program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor/AgentPlacement.h"
#include "agent/executor/AgentStagedWAV.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "foundation/PCMSampleBuffer.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"
#include "support/LockHolder.h"
#include "support/OrdinaryUser.h"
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
// was killed (false: it placed them all first). `withoutLinks`: as into a folder of a disk without
// hard links nor extended attributes (vfat, exFAT).
std::optional<bool> placeKilledAt(const fs::path& folder, size_t killAt, bool withoutLinks) {
    const std::optional<int> status = inChild([&] {
        const auto files = writtenStems(folder);
        agent_export_detail::setPlacementStepHookForTesting(
            [killAt](size_t step) {
                if (step == killAt) ::kill(::getpid(), SIGKILL);
            },
            withoutLinks, withoutLinks);
        agent_export_detail::placeAll(files);
        return 0;
    });
    if (!status) return std::nullopt;
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) return true;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return false;
    return std::nullopt;
}

// A WAV file's bytes without the placement's mark, where a disk without extended attributes made
// it a chunk at the end.
std::string withoutMark(std::string text) {
    constexpr size_t chunk = 8 + 36;
    if (text.size() < 12 + chunk || text.compare(0, 4, "RIFF") != 0 ||
        text.compare(text.size() - chunk, 4, "qarn") != 0)
        return text;
    text.resize(text.size() - chunk);
    const auto riff = static_cast<std::uint32_t>(text.size() - 8);
    for (int i = 0; i < 4; ++i) text[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFFu);
    return text;
}

// What each name of `folder` holds (a file's mark aside).
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : namesIn(folder)) {
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(folder / name, error)))
            contents[name] = withoutMark(testing::readText(folder / name));
    }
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
enum class UserAct {
    nothing,
    deleteStem,
    saveOver,
    writeInPlace,
    // 64 bytes written into the file in place, its size and its mark (the chunk at its end) kept.
    writeInPlaceKeepingSize,
    // The file copied out, removed, and its copy put back: the same bytes in another file.
    copyPutBack,
    // The file copied elsewhere and back with `cp --preserve=all`: its bytes, times and extended
    // attributes (the mark among them) written into the same file again.
    copyBackPreservingAll,
    writeNewName,
    exportFromAnotherHost,
    // Every stem deleted, then another host exports the same song (the same bytes) into the folder.
    exportSameSongAfterDeleting,
    // The folder moved away, and another host's export makes a new one at its path.
    moveFolderAndMakeAnother,
    // The folder moved away, a new one made at its path, and the file at the acted name copied into it.
    moveFolderAndCopyAStem,
};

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
    {"the user writes 64 bytes into a stem in place, keeping its size", UserAct::writeInPlaceKeepingSize, 0},
    {"the user copies a stem out and puts the copy back", UserAct::copyPutBack, 0},
    {"the user copies a stem elsewhere and back with cp --preserve=all", UserAct::copyBackPreservingAll, 0},
    {"the user writes a new file at a name without an earlier one", UserAct::writeNewName, 4},
    {"another host exports into the folder", UserAct::exportFromAnotherHost, 0},
    {"the folder is moved and another host's export makes one at its path", UserAct::moveFolderAndMakeAnother, 0},
    {"the folder is moved, another made at its path and a stem copied into it", UserAct::moveFolderAndCopyAStem, 0},
};

std::uint64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
}

// A user's edit comes after the kill by more than the clock the kernel stamps files with moves in
// one step (where it stamps them by the tick, an edit in the tick of the placement looks like none):
// waits until that clock has passed the file's last change.
void afterLastChangeOf(const fs::path& file) {
    struct stat info {};
    struct timespec step {};
    if (::stat(file.c_str(), &info) != 0 || ::clock_getres(CLOCK_REALTIME_COARSE, &step) != 0) return;
    const std::uint64_t until = std::max(nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)) + nanoseconds(step) + 1;
    const struct timespec deadline { static_cast<time_t>(until / 1000000000u), static_cast<long>(until % 1000000000u) };
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
}

// `cp` with `options`, run as a user runs it; whether it copied.
bool copyAsTheUserDoes(const std::string& options, const fs::path& from, const fs::path& to) {
    const std::string command = "cp " + options + " '" + from.string() + "' '" + to.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Another host (its own application-support folder) exports stems into `folder`, song `song`
// (0: the one the table's host exports; 1: another one). Whether it succeeded.
bool exportFromAnotherHost(const fs::path& folder, const fs::path& home, size_t song) {
    const std::optional<int> status = inChild([&] {
        becomeAnotherHost(home);
        std::vector<std::unique_ptr<StagedWAV>> files;
        for (size_t i = 0; i < stemNames.size(); ++i)
            files.push_back(StagedWAV::write(stem(i + song * stemNames.size()), folder / stemNames[i], 16, {}));
        agent_export_detail::placeAll(files);
        return 0;
    });
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Where a run of the kill table places: a new folder for each kill, and what a start does there.
struct KillTableDisk {
    const char* name;
    // A new empty folder, inside `base`.
    std::function<fs::path(size_t run)> makeFolder;
    // What a start does after its records: the sweep the folder gets.
    std::function<void(const fs::path& folder)> sweep;
};

// The start of a host: its records settled (each line said), then the sweep of the folder, as a
// project's opening sweeps its exports folder. The lines said.
std::vector<std::string> startHost(const fs::path& folder, const KillTableDisk& disk) {
    std::vector<std::string> said;
    agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
    disk.sweep(folder);
    return said;
}

// A host killed at any step of a placement, and then the user acting on the folder: the next start
// never removes or replaces a file written after the kill, and no name loses both its earlier file
// and its stem (an earlier file a later file took the name of stays beside it under a visible
// name); the name the user acted on is checked too. Untouched, every name holds the user's earlier
// file, or every name its new stem, and nothing hidden stays behind. A folder moved away is
// waited for, whatever folder is made at its path meanwhile.
void runKillTable(const std::vector<UserCase>& cases, const KillTableDisk& disk) {
    testing::TempDir otherHome;
    testing::TempDir reference;
    // Where the user copies a stem to, on the disk of /tmp.
    testing::TempDir elsewhere;
    std::vector<std::string> fresh;
    std::vector<std::string> others;
    for (size_t i = 0; i < stemNames.size(); ++i) {
        AudioFileFace::writeWAV(stem(i), reference / stemNames[i], 16);
        fresh.push_back(testing::readText(reference / stemNames[i]));
        AudioFileFace::writeWAV(stem(i + stemNames.size()), reference / stemNames[i], 16);
        others.push_back(testing::readText(reference / stemNames[i]));
    }
    const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
    const std::string written = "written after the kill";
    size_t run = 0;
    size_t reusedInodes = 0;
    for (const UserCase& user : cases) {
        for (const bool withoutLinks : {false, true}) {
            size_t killed = 0;
            for (size_t step = 0;; ++step) {
                SCOPED_TRACE(std::string(disk.name) + ": " + user.name + (withoutLinks ? ", without hard links" : "") +
                             ", killed before step " + std::to_string(step));
                ASSERT_LT(step, 100u) << "the placement never finished";
                const fs::path dir = disk.makeFolder(run++);
                for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
                testing::writeText(dir / "notes.txt", "mine");
                const std::optional<bool> wasKilled = placeKilledAt(dir, step, withoutLinks);
                ASSERT_TRUE(wasKilled.has_value()) << "the child placing the stems failed";

                const fs::path acted = dir / stemNames[user.index];
                const bool actedOnStem = fs::exists(acted) &&
                                         withoutMark(testing::readText(acted)) == fresh[user.index];
                // Whether the acted name's earlier file was still anywhere in the folder (a committed
                // placement removes them), and each name's earlier file kept hidden.
                bool earlierBeforeAct = false;
                std::vector<bool> keptHidden(stemNames.size(), false);
                for (const auto& [name, text] : contentsOf(dir)) {
                    earlierBeforeAct = earlierBeforeAct || text == usersFile(user.index);
                    for (size_t i = 0; i < userFiles; ++i)
                        if (name.starts_with(".") && text == usersFile(i)) keptHidden[i] = true;
                }
                const bool recordLeft = !namesIn(records).empty();
                const fs::path moved = dir.string() + "-moved";
                std::map<std::string, std::string> movedContents;
                std::vector<ino_t> inodesBefore;
                for (const std::string& name : stemNames) {
                    struct stat info {};
                    inodesBefore.push_back(::lstat((dir / name).c_str(), &info) == 0 ? info.st_ino : 0);
                }
                // What the name acted on is to hold after the start, where the user wrote it.
                std::optional<std::string> userWrote;
                std::map<std::string, std::string> madeContents;
                switch (user.act) {
                    case UserAct::nothing: break;
                    case UserAct::deleteStem: fs::remove(acted); break;
                    case UserAct::saveOver: writeFileAtomically(acted, written); break;
                    case UserAct::writeInPlaceKeepingSize: {
                        afterLastChangeOf(acted);
                        std::string text = fs::exists(acted) ? testing::readText(acted) : std::string();
                        const std::string edit(64, 'e');
                        if (text.size() < 44 + edit.size()) text.resize(44 + edit.size(), '\0');
                        text.replace(44, edit.size(), edit);
                        const FileDescriptor fd(::open(acted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                        ASSERT_GE(fd.fd, 0);
                        ASSERT_TRUE(writeAllAt(fd.fd, edit.data(), edit.size(), 44));
                        userWrote = withoutMark(text);
                        break;
                    }
                    case UserAct::copyPutBack: {
                        if (!fs::exists(acted)) break;
                        afterLastChangeOf(acted);
                        const std::string text = testing::readText(acted);
                        fs::remove(acted);
                        testing::writeText(acted, text);
                        userWrote = withoutMark(text);
                        break;
                    }
                    case UserAct::copyBackPreservingAll: {
                        if (!fs::exists(acted)) break;
                        afterLastChangeOf(acted);
                        const fs::path copy = elsewhere / stemNames[user.index];
                        ASSERT_TRUE(copyAsTheUserDoes("--preserve=all", acted, copy));
                        ASSERT_TRUE(copyAsTheUserDoes("--preserve=all", copy, acted));
                        fs::remove(copy);
                        userWrote = withoutMark(testing::readText(acted));
                        break;
                    }
                    case UserAct::writeInPlace:
                    case UserAct::writeNewName: {
                        const FileDescriptor fd(::open(acted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                        ASSERT_GE(fd.fd, 0);
                        ASSERT_TRUE(writeAll(fd.fd, written));
                        break;
                    }
                    case UserAct::exportFromAnotherHost:
                        ASSERT_TRUE(exportFromAnotherHost(dir, otherHome.path(), 1))
                            << "the other host's export failed";
                        break;
                    case UserAct::exportSameSongAfterDeleting: {
                        for (const std::string& name : stemNames) fs::remove(dir / name);
                        ASSERT_TRUE(exportFromAnotherHost(dir, otherHome.path(), 0))
                            << "the other host's export failed";
                        for (size_t i = 0; i < stemNames.size(); ++i) {
                            struct stat info {};
                            if (inodesBefore[i] != 0 && ::lstat((dir / stemNames[i]).c_str(), &info) == 0 &&
                                info.st_ino == inodesBefore[i])
                                ++reusedInodes;
                        }
                        break;
                    }
                    case UserAct::moveFolderAndMakeAnother:
                        fs::rename(dir, moved);
                        movedContents = contentsOf(moved);
                        fs::create_directory(dir);
                        ASSERT_TRUE(exportFromAnotherHost(dir, otherHome.path(), 1))
                            << "the other host's export failed";
                        madeContents = contentsOf(dir);
                        break;
                    case UserAct::moveFolderAndCopyAStem:
                        fs::rename(dir, moved);
                        movedContents = contentsOf(moved);
                        fs::create_directory(dir);
                        if (fs::exists(moved / stemNames[user.index]))
                            fs::copy_file(moved / stemNames[user.index], acted);
                        madeContents = contentsOf(dir);
                        break;
                }

                std::vector<std::string> said = startHost(dir, disk);
                const bool folderMoved = user.act == UserAct::moveFolderAndMakeAnother ||
                                         user.act == UserAct::moveFolderAndCopyAStem;
                if (folderMoved) {
                    // The folder at the path is not the one placed into: the record waits, and each
                    // start says so; neither folder changes.
                    EXPECT_EQ(contentsOf(dir), madeContents);
                    EXPECT_EQ(contentsOf(moved), movedContents);
                    EXPECT_EQ(!namesIn(records).empty(), recordLeft);
                    if (recordLeft) {
                        EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
                        EXPECT_TRUE(!said.empty() && said.front().find(dir.string()) != std::string::npos)
                            << ::testing::PrintToString(said);
                    }
                    // Once it is back, the next start settles it as if nothing had happened.
                    fs::remove_all(dir);
                    fs::rename(moved, dir);
                    said = startHost(dir, disk);
                }

                EXPECT_TRUE(namesIn(records).empty());
                const std::map<std::string, std::string> found = contentsOf(dir);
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
                    // Each earlier file put beside a name is said.
                    if (!known || name == "notes.txt" ||
                        std::find(stemNames.begin(), stemNames.end(), name) != stemNames.end())
                        continue;
                    EXPECT_TRUE(std::any_of(
                        said.begin(), said.end(),
                        [&](const std::string& line) { return line.find((dir / name).string()) != std::string::npos; }))
                        << name << " was not said: " << ::testing::PrintToString(said);
                }
                // The user's earlier file of a name, at that name or beside it.
                const auto earlierKept = [&](size_t i) {
                    return std::any_of(found.begin(), found.end(), [&](const auto& file) {
                        return (file.first == stemNames[i] || isKeptBeside(file.first, stemNames[i])) &&
                               file.second == usersFile(i);
                    });
                };
                if (user.act == UserAct::exportFromAnotherHost || user.act == UserAct::exportSameSongAfterDeleting) {
                    // The other host's stems, placed after the kill, stay at every name; an earlier
                    // file still kept at the kill stays beside its name.
                    const std::vector<std::string>& placed = user.act == UserAct::exportFromAnotherHost ? others
                                                                                                        : fresh;
                    for (size_t i = 0; i < stemNames.size(); ++i)
                        EXPECT_EQ(holds(stemNames[i]), placed[i]) << stemNames[i];
                    for (size_t i = 0; i < userFiles; ++i)
                        if (keptHidden[i]) {
                            EXPECT_TRUE(earlierKept(i)) << stemNames[i] << " lost its earlier file";
                        }
                } else {
                    // Every name the user left alone: all earlier files or all stems.
                    const bool allNew = holds(stemNames[2]) == fresh[2];
                    for (size_t i = 0; i < stemNames.size(); ++i) {
                        if (user.act != UserAct::nothing && !folderMoved && i == user.index) continue;
                        const std::optional<std::string> expected = allNew          ? std::optional(fresh[i])
                                                                    : i < userFiles ? std::optional(usersFile(i))
                                                                                    : std::nullopt;
                        EXPECT_EQ(holds(stemNames[i]), expected) << stemNames[i];
                    }
                    // The name acted on: what the user wrote stays; a stem deleted after the commit
                    // stays deleted, its earlier file beside it rather than back at its name.
                    if (user.act == UserAct::saveOver || user.act == UserAct::writeInPlace ||
                        user.act == UserAct::writeNewName) {
                        EXPECT_EQ(holds(stemNames[user.index]), written)
                            << "a file written after the kill was replaced";
                    }
                    if (userWrote) {
                        EXPECT_EQ(holds(stemNames[user.index]), userWrote)
                            << "a file the user wrote after the kill was replaced";
                    }
                    if (user.act == UserAct::deleteStem && allNew) {
                        EXPECT_EQ(holds(stemNames[user.index]), std::nullopt)
                            << "a stem deleted after the commit got its earlier file back at its name";
                    }
                    for (size_t i = 0; i < userFiles; ++i) {
                        // The user removed or wrote over the only copy left of that name.
                        if (i == user.index && user.act != UserAct::nothing && !folderMoved &&
                            (!actedOnStem || !earlierBeforeAct) && user.act != UserAct::writeNewName &&
                            user.act != UserAct::copyPutBack && user.act != UserAct::copyBackPreservingAll)
                            continue;
                        const bool stemThere = holds(stemNames[i]) == fresh[i];
                        EXPECT_TRUE(stemThere || earlierKept(i))
                            << stemNames[i] << " lost its earlier file and its stem";
                    }
                    if (user.act == UserAct::nothing || folderMoved) {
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
    if (std::any_of(cases.begin(), cases.end(),
                    [](const UserCase& c) { return c.act == UserAct::exportSameSongAfterDeleting; })) {
        EXPECT_GT(reusedInodes, 0u) << "the other host's stems never got the inode numbers of the killed one's";
    }
}

// A folder of /tmp for each run; the start sweeps it as a folder of the user's.
KillTableDisk usersFolders(const fs::path& base) {
    return {"a folder of the user's", [base](size_t run) { return base / ("run-" + std::to_string(run)); },
            [](const fs::path& folder) { removeAtomicWriteLeftovers(folder); }};
}

TEST(AgentStemPlacementTest, AKillAtAnyStepThenAUsersChangeLosesNoFileAndReplacesNothingWrittenAfter) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir base;
    KillTableDisk disk = usersFolders(base.path());
    const auto make = disk.makeFolder;
    disk.makeFolder = [make](size_t run) {
        const fs::path folder = make(run);
        fs::create_directory(folder);
        return folder;
    };
    runKillTable(userCases, disk);
    AppPaths::resetForTesting();
}

// The same in the project's own exports folder, which the project's opening sweeps after the
// records are settled.
TEST(AgentStemPlacementTest, AKillAtAnyStepInTheProjectsExportsFolderLosesNoFileAndReplacesNothingWrittenAfter) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir base;
    const KillTableDisk disk{"the project's exports folder",
                             [&base](size_t run) {
                                 const fs::path project = base / ("project-" + std::to_string(run));
                                 fs::create_directories(project / "exports");
                                 testing::writeText(project / "arrangement.json", "{}");
                                 return project / "exports";
                             },
                             [](const fs::path& folder) { ProjectDocument::recoverTmpIfNeeded(folder.parent_path()); }};
    runKillTable(userCases, disk);
    AppPaths::resetForTesting();
}

// A small ext4 disk, loop-mounted for as long as it lives: freed inode numbers go to the next new
// file at once there, as on the ext4 disks users have. Mounting needs root, as CI runs.
class Ext4Disk {
public:
    Ext4Disk() {
        const fs::path image = dir_ / "disk.img";
        mount_ = dir_ / "disk";
        fs::create_directory(mount_);
        const std::string make = "mkfs.ext4 -q -F '" + image.string() + "' 32M >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            problem_ = "mkfs.ext4 could not make an image";
            return;
        }
        const std::string mount = "mount -o loop '" + image.string() + "' '" + mount_.string() + "' >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0) problem_ = "the image could not be loop-mounted (this needs root)";
        else mounted_ = true;
    }
    ~Ext4Disk() {
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    }
    Ext4Disk(const Ext4Disk&) = delete;
    Ext4Disk& operator=(const Ext4Disk&) = delete;

    const std::string& problem() const { return problem_; }
    const fs::path& path() const { return mount_; }

private:
    testing::TempDir dir_;
    fs::path mount_;
    std::string problem_;
    bool mounted_ = false;
};

// On a disk that hands a freed inode number out again at once, another host exporting the same
// song (the same bytes) after the kill gets the killed placement's inode numbers: its stems are
// still not taken for the killed one's, nor is a folder moved away and another made at its path.
TEST(AgentStemPlacementTest, AKillThenAnotherHostsExportOfTheSameSongOnExt4LosesNothingOfIt) {
    Ext4Disk ext4;
    if (!ext4.problem().empty()) GTEST_SKIP() << ext4.problem();
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    const fs::path base = ext4.path();
    const KillTableDisk disk{"an ext4 disk",
                             [base](size_t run) {
                                 const fs::path folder = base / ("run-" + std::to_string(run));
                                 fs::create_directory(folder);
                                 return folder;
                             },
                             [](const fs::path& folder) { removeAtomicWriteLeftovers(folder); }};
    runKillTable(
        {{"every stem deleted, then another host exports the same song", UserAct::exportSameSongAfterDeleting, 0},
         {"the folder is moved and another host's export makes one at its path", UserAct::moveFolderAndMakeAnother, 0},
         {"the user copies a stem elsewhere and back with cp --preserve=all", UserAct::copyBackPreservingAll, 0}},
        disk);
    AppPaths::resetForTesting();
}

// Steps: 0 the record, then keep and place for each name (four kept), the commit, each removal.
constexpr size_t commitStep = 1 + userFiles + 5;

// The user's files in `folder`, then a placement over them killed past its commit, before it
// removed the first kept file. Whether that went so.
bool killedPastTheCommit(const fs::path& folder) {
    for (size_t i = 0; i < userFiles; ++i) testing::writeText(folder / stemNames[i], usersFile(i));
    return placeKilledAt(folder, commitStep + 1, false) == std::optional<bool>(true);
}

// Another program holds the folder's lock when a host starts after a kill past the commit, and the
// user deleted a stem meanwhile: the start neither waits nor settles the record, says so in a line,
// and holds the kept files, so that the folder's sweep (a project opening) puts no earlier file
// back under the deleted stem's name. Once the lock is gone, the next start settles it: the earlier
// file goes beside the name, said.
TEST(AgentStemPlacementTest, AStartNeverWaitsForAnotherProgramsLockOnTheFolderAndItsSweepLeavesTheKeptFiles) {
    ASSERT_EQ(stemNames.size(), 5u);
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir dir;
    ASSERT_TRUE(killedPastTheCommit(dir.path()));
    fs::remove(dir / stemNames[0]);
    const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
    {
        testing::LockHolder holder(dir.path());
        ASSERT_TRUE(holder.held());
        std::vector<std::string> said;
        agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
        EXPECT_TRUE(holder.stillHolds()) << "the start waited for the other program's lock to go";
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        EXPECT_NE(said.front().find(dir.path().string()), std::string::npos) << said.front();
        EXPECT_NE(said.front().find("lock"), std::string::npos) << said.front();
        EXPECT_EQ(namesIn(records).size(), 1u);
        removeAtomicWriteLeftovers(dir.path());
        EXPECT_FALSE(fs::exists(dir / stemNames[0])) << "the sweep put an earlier file back under a deleted stem";
    }
    std::vector<std::string> said;
    agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
    removeAtomicWriteLeftovers(dir.path());
    EXPECT_TRUE(namesIn(records).empty());
    EXPECT_FALSE(fs::exists(dir / stemNames[0]));
    const fs::path beside = dir / "01-Lead (earlier).wav";
    EXPECT_EQ(testing::readText(beside), usersFile(0));
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said.front().find(beside.string()), std::string::npos) << said.front();
    AppPaths::resetForTesting();
}

// A record that waits for another reason than its folder: another program holds the record, or the
// folder cannot be written (here: read-only to the user). Each start says so in a line naming the
// folder, and the record waits; the next start after the cause is gone settles it.
TEST(AgentStemPlacementTest, APlacementThatWaitsForAnotherReasonIsSaidAtEachStart) {
    // Permissions do not bind root.
    if (testing::rerunAsOrdinaryUser()) return;
    enum class Cause { recordLocked, folderReadOnly };
    struct Case {
        const char* name;
        Cause cause;
    };
    const std::vector<Case> cases = {{"another program holds the record", Cause::recordLocked},
                                     {"the folder is read-only", Cause::folderReadOnly}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home(true);
        AppPaths::resetForTesting();
        testing::TempDir dir;
        for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
        // Before the commit, two names placed.
        ASSERT_EQ(placeKilledAt(dir.path(), 5, false), std::optional<bool>(true));
        const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
        ASSERT_EQ(namesIn(records).size(), 1u);
        const fs::path record = records / namesIn(records).front();
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            std::vector<std::string> said;
            if (c.cause == Cause::recordLocked) {
                testing::LockHolder holder(record);
                ASSERT_TRUE(holder.held());
                agent_export_detail::restoreKeptFilesOfKilledPlacements(
                    [&](const std::string& line) { said.push_back(line); });
            } else {
                fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
                agent_export_detail::restoreKeptFilesOfKilledPlacements(
                    [&](const std::string& line) { said.push_back(line); });
            }
            ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
            EXPECT_NE(said.front().find(dir.path().string()), std::string::npos) << said.front();
            EXPECT_NE(said.front().find("waits"), std::string::npos) << said.front();
            EXPECT_EQ(namesIn(records).size(), 1u);
        }
        fs::permissions(dir.path(), fs::perms::owner_all);
        agent_export_detail::restoreKeptFilesOfKilledPlacements();
        std::map<std::string, std::string> expected;
        for (size_t i = 0; i < userFiles; ++i) expected[stemNames[i]] = usersFile(i);
        EXPECT_EQ(contentsOf(dir.path()), expected);
        EXPECT_TRUE(namesIn(records).empty());
        AppPaths::resetForTesting();
    }
}

// Each line of a start's settling is said as soon as what it says is done, before the next step:
// a kill during the settling loses no line for a file it already moved.
TEST(AgentStemPlacementTest, AStartSaysEachLineOnceItsStepIsDone) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir dir;
    ASSERT_TRUE(killedPastTheCommit(dir.path()));
    // Two stems deleted after the commit: their earlier files go beside their names, one by one.
    fs::remove(dir / stemNames[0]);
    fs::remove(dir / stemNames[1]);
    const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
    std::vector<std::string> said;
    std::vector<size_t> besideWhenSaid;
    agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) {
        said.push_back(line);
        size_t beside = 0;
        for (const std::string& name : namesIn(dir.path())) beside += name.find("(earlier)") != std::string::npos;
        besideWhenSaid.push_back(beside);
        // Still being settled: its record is there.
        EXPECT_EQ(namesIn(records).size(), 1u);
    });
    ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
    EXPECT_EQ(besideWhenSaid, (std::vector<size_t>{1, 2}));
    EXPECT_NE(said[0].find("01-Lead (earlier).wav"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("02-贝斯 (earlier).wav"), std::string::npos) << said[1];
    EXPECT_TRUE(namesIn(records).empty());
    AppPaths::resetForTesting();
}

// A start killed once it has moved an earlier file beside its name and before it said so: the next
// start says that line, once, and a start after it says nothing more.
TEST(AgentStemPlacementTest, AStartKilledBetweenMovingAFileBesideAndSayingSoLeavesTheLineToTheNext) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir dir;
    ASSERT_TRUE(killedPastTheCommit(dir.path()));
    fs::remove(dir / stemNames[0]);
    const fs::path beside = dir / "01-Lead (earlier).wav";
    const std::optional<int> status = inChild([&] {
        agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string&) {
            // The move is done; the line dies with the host before anyone hears it.
            if (fs::exists(beside)) ::kill(::getpid(), SIGKILL);
        });
        return 0;
    });
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "the start was not killed";
    ASSERT_EQ(testing::readText(beside), usersFile(0));
    const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::vector<std::string> said;
        agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
        const auto naming = std::count_if(said.begin(), said.end(), [&](const std::string& line) {
            return line.find(beside.string()) != std::string::npos;
        });
        EXPECT_EQ(naming, start == 0 ? 1 : 0) << ::testing::PrintToString(said);
        EXPECT_TRUE(namesIn(records).empty());
    }
    EXPECT_EQ(testing::readText(beside), usersFile(0));
    AppPaths::resetForTesting();
}

// Bytes this process has read from files so far (/proc/self/io).
std::optional<std::uint64_t> bytesRead() {
    const std::string io = testing::readText("/proc/self/io");
    const size_t at = io.find("rchar: ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

// A placement that fails part-way takes back the stems it placed without reading them: what tells
// them is their mark, so no request waits on the main loop while a long song's stems are read.
TEST(AgentStemPlacementTest, AFailedPlacementTakesItsStemsBackWithoutReadingThem) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir dir;
    for (size_t i = 0; i < 2; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
    // A folder in the way of the third name: its placement fails.
    fs::create_directory(dir / stemNames[2]);
    constexpr size_t frames = size_t{1} << 20;
    std::vector<std::unique_ptr<StagedWAV>> files;
    for (size_t i = 0; i < 3; ++i) {
        const float level = 0.1f * static_cast<float>(i + 1);
        files.push_back(StagedWAV::write(
            PCMSampleBuffer({std::vector<float>(frames, level), std::vector<float>(frames, -level)}, 44100),
            dir / stemNames[i], 16, {}));
        files.back()->identify();
    }
    const std::uint64_t stemBytes = files.front()->size();
    ASSERT_GT(stemBytes, frames * 4);
    const std::optional<std::uint64_t> before = bytesRead();
    ASSERT_TRUE(before);
    EXPECT_ANY_THROW(agent_export_detail::placeAll(files));
    const std::optional<std::uint64_t> after = bytesRead();
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, stemBytes) << "the rollback read the stems it took back";
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < 2; ++i) expected[stemNames[i]] = usersFile(i);
    EXPECT_EQ(contentsOf(dir.path()), expected);
    EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    AppPaths::resetForTesting();
}

// Every file of `folder` given a new inode with the same content and modification time, as a
// remount of a disk without stable inode numbers (vfat, exFAT) shows them.
void renumberFiles(const fs::path& folder) {
    for (const std::string& name : namesIn(folder)) {
        const fs::path file = folder / name;
        if (!fs::is_regular_file(fs::symlink_status(file))) continue;
        const fs::path copy = folder / ("renumbered-" + name);
        fs::copy_file(file, copy);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
        fs::rename(copy, file);
    }
}

// A kill, then a remount that gives every file a new inode number (and the folder, whose birth
// time the disk keeps, another mount). On a disk that keeps one time for both the modification and
// the change (FAT, exFAT), a copy put back with its times kept looks just as the placement's file
// does, and on one whose change time the remount does not keep, so does the file itself: either
// way the next start cannot tell them from copies, and every name keeps what it holds and its
// earlier file beside it, each said, before the commit and after it.
TEST(AgentStemPlacementTest, AStartKnowsThePlacedFilesAfterARemountRenumberedThemOrKeepsBothFiles) {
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
    std::string mount = "a mount";
    agent_export_detail::setFolderLookForTesting(
        [&mount](const fs::path&, agent_export_detail::FolderIdentity& seen) { seen.mount = mount; });
    for (const bool oneTime : {true, false}) {
        agent_export_detail::setPlacementDiskKeepsOneTimeForTesting(oneTime);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (oneTime ? ", one time kept" : ", the change time not kept"));
            testing::TempDir dir;
            for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
            mount = "a mount";
            ASSERT_EQ(placeKilledAt(dir.path(), c.killAt, true), std::optional<bool>(true));
            mount = "the mount after";
            std::map<std::string, std::string> before;
            for (const std::string& name : stemNames)
                if (fs::exists(dir / name)) before[name] = testing::readText(dir / name);
            // The copies get other change times.
            for (const auto& [name, text] : before) afterLastChangeOf(dir / name);
            renumberFiles(dir.path());
            std::vector<std::string> said;
            agent_export_detail::restoreKeptFilesOfKilledPlacements(
                [&](const std::string& line) { said.push_back(line); });
            removeAtomicWriteLeftovers(dir.path());
            std::map<std::string, std::string> expected;
            for (size_t i = 0; i < stemNames.size(); ++i) {
                expected[stemNames[i]] = fresh[i];
                if (i < userFiles && (!c.allNew || i >= 1)) {
                    const fs::path beside = dir / (fs::path(stemNames[i]).stem().string() + " (earlier).wav");
                    expected[beside.filename().string()] = usersFile(i);
                    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
                        return line.find(beside.string()) != std::string::npos &&
                               line.find("cannot tell") != std::string::npos;
                    })) << ::testing::PrintToString(said);
                }
            }
            EXPECT_EQ(contentsOf(dir.path()), expected);
            EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
        }
    }
    agent_export_detail::setFolderLookForTesting({});
    agent_export_detail::setPlacementDiskKeepsOneTimeForTesting(false);
    AppPaths::resetForTesting();
}

// A disk as exfat-fuse gives it: its block device kept across a remount, no birth times, the
// modification time for the change time, the export's files named from the start, and each mount
// numbering its folders afresh, in the order they are looked at. Set before a child places, so
// that the child sees it too.
class ExfatFuseStandIn {
public:
    // `mount`: what the kernel says of the mount; empty, as before Linux 6.8, nothing that tells one
    // mount from the next.
    explicit ExfatFuseStandIn(std::string mount = "a mount") : mount_(std::move(mount)) {
        agent_export_detail::setPlacementDiskKeepsOneTimeForTesting(true);
        agent_export_detail::setStagedWithoutUnnamedFilesForTesting(true);
        agent_export_detail::setFolderLookForTesting(
            [this](const fs::path&, agent_export_detail::FolderIdentity& seen) {
                seen.inode = folderNumber_;
                seen.birth = 0;
                seen.mount = mount_;
            });
    }
    ~ExfatFuseStandIn() {
        agent_export_detail::setFolderLookForTesting({});
        agent_export_detail::setStagedWithoutUnnamedFilesForTesting(false);
        agent_export_detail::setPlacementDiskKeepsOneTimeForTesting(false);
    }
    ExfatFuseStandIn(const ExfatFuseStandIn&) = delete;
    ExfatFuseStandIn& operator=(const ExfatFuseStandIn&) = delete;

    // Unmounted and mounted again: the folder at the path is numbered `number` now.
    void remount(std::uint64_t number) {
        if (!mount_.empty()) mount_ += "+";
        folderNumber_ = number;
    }

private:
    std::string mount_;
    std::uint64_t folderNumber_ = 2;
};

// The hidden files of a placement in `folder`: its kept and its staged ones.
std::vector<std::string> hiddenIn(const fs::path& folder) {
    std::vector<std::string> hidden;
    for (const std::string& name : namesIn(folder))
        if (name.starts_with(".")) hidden.push_back(name);
    return hidden;
}

// On such a disk, a kill before the commit, then the folder moved, another made at its path with a
// `cp -p` copy of a stem, and a remount that gives the new folder the number the old one had: the
// start takes it for no folder it placed into. It changes neither folder and says, naming the
// earlier files it kept, where they are.
TEST(AgentStemPlacementTest, AFolderMadeAtThePathAfterARemountThatGaveItTheOldNumberIsNotSettled) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    ExfatFuseStandIn exfat;
    testing::TempDir parent;
    const fs::path folder = parent / "stems";
    const fs::path moved = parent / "moved";
    fs::create_directory(folder);
    for (size_t i = 0; i < userFiles; ++i) testing::writeText(folder / stemNames[i], usersFile(i));
    // Every name placed, the commit not yet on the disk.
    ASSERT_EQ(placeKilledAt(folder, 1 + userFiles + stemNames.size(), true), std::optional<bool>(true));
    fs::rename(folder, moved);
    fs::create_directory(folder);
    const std::string copied = stemNames.back();
    ASSERT_TRUE(copyAsTheUserDoes("-p", moved / copied, folder / copied));
    const std::map<std::string, std::string> made = contentsOf(folder);
    const std::map<std::string, std::string> left = contentsOf(moved);
    const std::vector<std::string> hidden = hiddenIn(moved);
    ASSERT_FALSE(hidden.empty());
    exfat.remount(2);
    std::vector<std::string> said;
    agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
    EXPECT_EQ(contentsOf(folder), made) << "the start settled the placement in a folder it did not place into";
    EXPECT_EQ(contentsOf(moved), left);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said.front().find(folder.string()), std::string::npos) << said.front();
    for (const std::string& name : hidden)
        if (keptExportOrigin(name)) {
            EXPECT_NE(said.front().find(name), std::string::npos) << name;
        }
    AppPaths::resetForTesting();
}

// On such a disk, a kill before the commit and a remount that numbers the folder anew: the record
// cannot show the folder is its own, and waits, each start naming the earlier files it keeps and
// the stems it had not placed, hidden. Once the user has put the earlier files back and deleted the
// hidden stems, nothing of it is left, and the next start lets the record go without touching a file.
TEST(AgentStemPlacementTest, AWaitingPlacementNamesItsHiddenFilesAndLetsGoOnceNoneIsLeft) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    ExfatFuseStandIn exfat;
    testing::TempDir dir;
    for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
    // Two names kept and placed; the other stems written under their hidden names.
    ASSERT_EQ(placeKilledAt(dir.path(), 5, true), std::optional<bool>(true));
    const std::vector<std::string> hidden = hiddenIn(dir.path());
    ASSERT_EQ(hidden.size(), 2 + (stemNames.size() - 2)) << ::testing::PrintToString(hidden);
    const std::map<std::string, std::string> before = contentsOf(dir.path());
    exfat.remount(3);
    const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::vector<std::string> said;
        agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        EXPECT_NE(said.front().find(dir.path().string()), std::string::npos) << said.front();
        for (const std::string& name : hidden) EXPECT_NE(said.front().find(name), std::string::npos) << name;
        EXPECT_EQ(contentsOf(dir.path()), before);
        EXPECT_EQ(namesIn(records).size(), 1u);
    }
    // What the line asks for, by hand: each earlier file back under its name, the hidden stems deleted.
    for (const std::string& name : hidden) {
        if (const auto origin = keptExportOrigin(name)) fs::rename(dir / name, dir / *origin);
        else fs::remove(dir / name);
    }
    const std::map<std::string, std::string> mended = contentsOf(dir.path());
    std::vector<std::string> said;
    agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
    EXPECT_TRUE(namesIn(records).empty()) << ::testing::PrintToString(said);
    for (const std::string& line : said) EXPECT_EQ(line.find("waits"), std::string::npos) << line;
    EXPECT_EQ(contentsOf(dir.path()), mended);
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < userFiles; ++i) expected[stemNames[i]] = usersFile(i);
    EXPECT_EQ(mended, expected);
    AppPaths::resetForTesting();
}

// On such a disk, within the mount the placement was made in (no remount), a stem moved out and
// copied back with its times kept (`cp -p`, a new file of the same bytes and modification time,
// which is also its change time there) is not taken for the export's own: its number tells it within one
// mount. Both files stay, said; left alone, the stems are known by their numbers and the placement
// is settled to one end.
TEST(AgentStemPlacementTest, WithinOneMountACopyPutBackWithItsTimesIsToldFromTheStemByItsNumber) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir reference;
    AudioFileFace::writeWAV(stem(0), reference / stemNames[0], 16);
    const std::string fresh = testing::readText(reference / stemNames[0]);
    ExfatFuseStandIn exfat;
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "a stem moved out and copied back with its times" : "nothing done");
        testing::TempDir dir;
        testing::TempDir elsewhere;
        for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
        ASSERT_EQ(placeKilledAt(dir.path(), 5, true), std::optional<bool>(true));
        const fs::path acted = dir / stemNames[0];
        if (copied) {
            // Moved out first, so that the copy cannot get its number, as ext4 would give it.
            afterLastChangeOf(acted);
            fs::rename(acted, elsewhere / stemNames[0]);
            ASSERT_TRUE(copyAsTheUserDoes("-p", elsewhere / stemNames[0], acted));
        }
        std::vector<std::string> said;
        agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
        std::map<std::string, std::string> expected;
        for (size_t i = 0; i < userFiles; ++i) expected[stemNames[i]] = usersFile(i);
        if (copied) {
            expected[stemNames[0]] = fresh;
            const fs::path beside = dir / "01-Lead (earlier).wav";
            expected[beside.filename().string()] = usersFile(0);
            EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
                return line.find(beside.string()) != std::string::npos;
            })) << ::testing::PrintToString(said);
        } else {
            EXPECT_TRUE(said.empty()) << ::testing::PrintToString(said);
        }
        EXPECT_EQ(contentsOf(dir.path()), expected);
        EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    }
    AppPaths::resetForTesting();
}

// On such a disk, under a kernel that tells no mount from the next: a placement that fails at a
// name it may not replace still takes back every stem it placed, by itself, as the folder it holds
// open is in the mount it placed in.
TEST(AgentStemPlacementTest, APlacementThatFailsTakesItselfBackWhereTheKernelTellsNoMountFromTheNext) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    ExfatFuseStandIn exfat("");
    testing::TempDir dir;
    for (size_t i = 0; i < userFiles; ++i) testing::writeText(dir / stemNames[i], usersFile(i));
    const auto files = writtenStems(dir.path());
    for (size_t i = 0; i < files.size(); ++i) files[i]->allowReplacing(i < userFiles);
    const fs::path late = dir / stemNames[userFiles];
    agent_export_detail::setPlacementStepHookForTesting(
        [&](size_t step) {
            if (step == 1 + 2 * userFiles) testing::writeText(late, "written meanwhile");
        },
        true, true);
    EXPECT_THROW(agent_export_detail::placeAll(files), agent_export_detail::NameTakenError);
    agent_export_detail::setPlacementStepHookForTesting({});
    std::map<std::string, std::string> expected = {{stemNames[userFiles], "written meanwhile"}};
    for (size_t i = 0; i < userFiles; ++i) expected[stemNames[i]] = usersFile(i);
    std::map<std::string, std::string> found = contentsOf(dir.path());
    EXPECT_TRUE(found.erase("05-Vox (export).wav"));
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    AppPaths::resetForTesting();
}

// A small exFAT disk mounted through exfat-fuse, for as long as it lives, where this machine has
// it (root, /dev/fuse, exfatprogs and exfat-fuse): it keeps its block device across a remount and
// numbers files afresh in each mount. Its daemon is a child that dies with the test.
class ExfatFuseDisk {
public:
    ExfatFuseDisk() {
        const fs::path image = dir_ / "disk.img";
        mount_ = dir_ / "disk";
        fs::create_directory(mount_);
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            problem_ = "/dev/fuse cannot be used here";
            return;
        }
        const std::string make = "truncate -s 64M '" + image.string() + "' && mkfs.exfat '" + image.string() +
                                 "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            problem_ = "mkfs.exfat could not make an image";
            return;
        }
        const std::string loop = dir_.path().string() + "/loop";
        const std::string attach = "losetup -f --show '" + image.string() + "' > '" + loop + "' 2>/dev/null";
        if (std::system(attach.c_str()) != 0) {
            problem_ = "the image could not be attached to a loop device (this needs root)";
            return;
        }
        device_ = testing::readText(loop);
        while (!device_.empty() && device_.back() == '\n') device_.pop_back();
        if (!mount()) problem_ = "exfat-fuse could not mount the image";
    }
    ~ExfatFuseDisk() {
        unmount(MNT_DETACH);
        if (!device_.empty()) std::system(("losetup -d '" + device_ + "' >/dev/null 2>&1").c_str());
    }
    ExfatFuseDisk(const ExfatFuseDisk&) = delete;
    ExfatFuseDisk& operator=(const ExfatFuseDisk&) = delete;

    const std::string& problem() const { return problem_; }
    const fs::path& path() const { return mount_; }
    // Unmounted and mounted again, as a drive plugged out and in.
    bool remount() { return unmount(0) && mount(); }

private:
    // Whether the folder is a mount of its own now.
    bool mounted() const {
        struct stat folder {};
        struct stat parent {};
        return ::stat(mount_.c_str(), &folder) == 0 && ::stat(dir_.path().c_str(), &parent) == 0 &&
               folder.st_dev != parent.st_dev;
    }
    // Starts the daemon in the foreground and waits for the mount table to show its mount, or for
    // the daemon to end.
    bool mount() {
        const FileDescriptor table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        daemon_ = ::fork();
        if (daemon_ < 0) return false;
        if (daemon_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execlp("mount.exfat-fuse", "mount.exfat-fuse", "-d", device_.c_str(), mount_.c_str(),
                     static_cast<char*>(nullptr));
            _exit(127);
        }
        const FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, daemon_, 0)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
        while (!mounted()) {
            struct pollfd events[2] = {{table.fd, POLLPRI, 0}, {ended.fd, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || table.fd < 0 || ended.fd < 0) break;
            if (::poll(events, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            if ((events[1].revents & POLLIN) != 0) break;
        }
        if (mounted()) return true;
        unmount(MNT_DETACH);
        return false;
    }
    bool unmount(int flags) {
        if (daemon_ <= 0) return true;
        const bool done = !mounted() || ::umount2(mount_.c_str(), flags) == 0;
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
        return done;
    }
    testing::TempDir dir_;
    fs::path mount_;
    std::string device_;
    std::string problem_;
    pid_t daemon_ = -1;
};

// On a real exFAT disk through exfat-fuse: a kill before the commit, the folder moved, another made
// at its path with a `cp -p` copy of a stem, and a remount: the start changes neither folder and
// lets the record go, saying where the earlier files are. Then a kill before the commit and a
// remount: the record waits, naming its hidden files, and lets go once the user has dealt with them.
TEST(AgentStemPlacementTest, OnARealExfatDiskARemountedFolderIsNeverSettledAgainstAnotherFolder) {
    ExfatFuseDisk exfat;
    if (!exfat.problem().empty()) GTEST_SKIP() << exfat.problem();
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    const fs::path folder = exfat.path() / "stems";
    const fs::path moved = exfat.path() / "moved";
    const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
    {
        fs::create_directory(folder);
        for (size_t i = 0; i < userFiles; ++i) testing::writeText(folder / stemNames[i], usersFile(i));
        ASSERT_EQ(placeKilledAt(folder, 1 + userFiles + stemNames.size(), false), std::optional<bool>(true));
        fs::rename(folder, moved);
        fs::create_directory(folder);
        ASSERT_TRUE(copyAsTheUserDoes("-p", moved / stemNames.back(), folder / stemNames.back()));
        const std::map<std::string, std::string> made = contentsOf(folder);
        const std::map<std::string, std::string> left = contentsOf(moved);
        ASSERT_TRUE(exfat.remount());
        std::vector<std::string> said;
        agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
        EXPECT_EQ(contentsOf(folder), made) << "the start settled the placement in a folder it did not place into";
        EXPECT_EQ(contentsOf(moved), left);
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        for (const std::string& name : hiddenIn(moved))
            if (keptExportOrigin(name)) {
                EXPECT_NE(said.front().find(name), std::string::npos) << name;
            }
        EXPECT_TRUE(namesIn(records).empty());
        fs::remove_all(folder);
        fs::remove_all(moved);
    }
    {
        fs::create_directory(folder);
        for (size_t i = 0; i < userFiles; ++i) testing::writeText(folder / stemNames[i], usersFile(i));
        ASSERT_EQ(placeKilledAt(folder, 5, false), std::optional<bool>(true));
        const std::vector<std::string> hidden = hiddenIn(folder);
        ASSERT_FALSE(hidden.empty());
        ASSERT_TRUE(exfat.remount());
        std::vector<std::string> said;
        agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { said.push_back(line); });
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        for (const std::string& name : hidden) EXPECT_NE(said.front().find(name), std::string::npos) << name;
        EXPECT_EQ(namesIn(records).size(), 1u);
        for (const std::string& name : hidden) {
            if (const auto origin = keptExportOrigin(name)) fs::rename(folder / name, folder / *origin);
            else fs::remove(folder / name);
        }
        agent_export_detail::restoreKeptFilesOfKilledPlacements();
        EXPECT_TRUE(namesIn(records).empty());
        std::map<std::string, std::string> expected;
        for (size_t i = 0; i < userFiles; ++i) expected[stemNames[i]] = usersFile(i);
        EXPECT_EQ(contentsOf(folder), expected);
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
        EXPECT_EQ(agent_export_detail::restoreKeptFilesOfKilledPlacements(
                      [&](const std::string& line) { notices.push_back(line); }),
                  0u);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices.front().find(folder.string()), std::string::npos) << notices.front();
        for (const std::string& name : keptNames) EXPECT_NE(notices.front().find(name), std::string::npos) << name;
        EXPECT_EQ(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").size(), 1u);
    }
    fs::rename(moved, folder);
    std::vector<std::string> notices;
    agent_export_detail::restoreKeptFilesOfKilledPlacements([&](const std::string& line) { notices.push_back(line); });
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
    testing::LockHolder holder(locked);
    ASSERT_TRUE(holder.held());

    std::vector<std::unique_ptr<StagedWAV>> files;
    files.push_back(StagedWAV::write(stem(0), dir / stemNames[0], 16, {}));
    files.push_back(StagedWAV::write(stem(1), locked, 16, {}));
    EXPECT_NO_THROW(agent_export_detail::placeAll(files));
    // Placed while the other program still holds its lock: its process waits for the test.
    EXPECT_TRUE(holder.stillHolds()) << "the placement waited for the other program's lock to go";
    holder.release();
    EXPECT_NE(testing::readText(locked), "the user's");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{stemNames[0], stemNames[1]}));
    AppPaths::resetForTesting();
}

// A file written at a name the placement may not replace, after the placement began and before that
// name's turn: the placement fails before its commit, every name it had placed gets the user's
// earlier file back (taken back by their mark), the file written stays, and the export's file for
// that name is beside it, the user's now: whole, and without the placement's mark (attribute or
// chunk), so that no start takes it for the placement's own.
TEST(AgentStemPlacementTest, AFileAtANameThePlacementMayNotReplaceUndoesTheWholePlacement) {
    testing::TempDir reference;
    AudioFileFace::writeWAV(stem(userFiles), reference / "stem.wav", 16);
    const std::string fresh = testing::readText(reference / "stem.wav");
    for (const bool withoutAttributes : {false, true}) {
        SCOPED_TRACE(withoutAttributes ? "mark in a chunk" : "mark in an attribute");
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
        agent_export_detail::setPlacementStepHookForTesting(
            [&](size_t step) {
                if (step != lastTurn) return;
                // The earlier names hold the new stems by now.
                written = testing::readText(dir / stemNames[0]) != usersFile(0);
                testing::writeText(late, "written meanwhile");
            },
            false, withoutAttributes);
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
        const std::map<std::string, std::string> raw = [&] {
            std::map<std::string, std::string> contents;
            for (const std::string& name : namesIn(dir.path())) contents[name] = testing::readText(dir / name);
            return contents;
        }();
        std::map<std::string, std::string> found = contentsOf(dir.path());
        EXPECT_TRUE(found.erase(besideName.filename().string()));
        EXPECT_EQ(found, expected);
        const auto kept = raw.find(besideName.filename().string());
        ASSERT_NE(kept, raw.end());
        EXPECT_EQ(kept->second, fresh) << "the file kept beside still carries the placement's mark chunk";
        char attribute[64];
        EXPECT_LT(::getxattr(besideName.c_str(), "user.qarn.placement", attribute, sizeof attribute), 0)
            << "the file kept beside still carries the placement's mark";
        // Settled: no record waits for a start.
        EXPECT_TRUE(namesIn(AppPaths::appSupportRoot() / ".qarn-placing").empty());
    }
    AppPaths::resetForTesting();
}

}  // namespace
}  // namespace qarn
