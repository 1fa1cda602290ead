// A process killed while it saves must leave a project that opens, holding either the document
// it had or the one being saved, with every asset that document names stored and intact.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/AssetRepository.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

constexpr int maxGenerations = 400;

fs::path sourceFile(const fs::path& dir, int generation) { return dir / "src" / (std::to_string(generation) + ".wav"); }

// Generation g: a document of a few hundred kilobytes naming g, with one clip whose audio is new
// in this generation.
Arrangement generationDocument(const fs::path& dir, int generation) {
    Arrangement a("gen-" + std::to_string(generation));
    a.modifiedAt = Date(800000000.0 + generation);
    for (int t = 0; t < 300; ++t) {
        Track track("gm-" + std::to_string(t % 128));
        track.customName = "Track " + std::to_string(t) + " of generation " + std::to_string(generation);
        a.tracks.push_back(std::move(track));
    }
    a.audioTracks.push_back(
        AudioTrackItem("Audio", {AudioClip(ClipAssetRef::external(sourceFile(dir, generation).string()), 0, 1)}));
    return a;
}

int generationOf(const Arrangement& a) { return std::stoi(a.name.substr(4)); }

// Saves generations from `first` on until killed, writing one byte to `progress` after each.
[[noreturn]] void saveForever(const fs::path& dir, const fs::path& root, int first, int progress) {
    SoundLibraryStore library(dir / "sounds", OfficialSoundCatalog{}, false);
    try {
        for (int g = first; g < maxGenerations; ++g) {
            ProjectDocument::save(generationDocument(dir, g), root, library);
            if (::write(progress, "s", 1) != 1) _exit(3);
        }
    } catch (...) {
        _exit(2);
    }
    _exit(0);
}

TEST(ProjectDocumentCrashTest, KilledSavesLeaveTheOldOrTheNewDocument) {
    testing::TempDir dir;
    const fs::path root = dir / "Song";
    fs::create_directories(dir / "src");
    for (int g = 0; g < maxGenerations; ++g)
        writeFileAtomically(sourceFile(dir.path(), g),
                            "audio of generation " + std::to_string(g) + std::string(20000, char('a' + g % 26)));
    SoundLibraryStore library(dir / "sounds", OfficialSoundCatalog{}, false);
    ProjectDocument::save(generationDocument(dir.path(), 0), root, library);

    std::mt19937 random(7);
    int generation = 0;
    for (int round = 0; round < 20 && generation + 10 < maxGenerations; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            saveForever(dir.path(), root, generation + 1, fds[1]);
        }
        ::close(fds[1]);

        // Let a few saves finish, then kill the child somewhere inside the next one.
        const int wanted = 1 + static_cast<int>(random() % 3);
        int completed = 0;
        char byte;
        while (completed < wanted && ::read(fds[0], &byte, 1) == 1) ++completed;
        ASSERT_EQ(completed, wanted) << "the saving process stopped by itself";
        // A little jitter so that the kill lands at varied points of the next save.
        volatile unsigned sink = 0;
        const unsigned spin = random() % 400000;
        for (unsigned i = 0; i < spin; ++i) sink = sink + i;
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        while (::read(fds[0], &byte, 1) == 1) ++completed;
        ::close(fds[0]);

        const ProjectDocument::Snapshot snapshot = ProjectDocument::load(root);
        const int found = generationOf(snapshot.arrangement);
        // The save after the last reported one may have replaced the file before it could report.
        EXPECT_TRUE(found == generation + completed || found == generation + completed + 1)
            << "found " << found << " after " << generation << " + " << completed;
        ASSERT_EQ(snapshot.arrangement.tracks.size(), 300u);
        EXPECT_EQ(snapshot.arrangement.tracks.back().customName, "Track 299 of generation " + std::to_string(found));

        const ClipAssetRef& ref = snapshot.arrangement.audioTracks.at(0).clips.at(0).asset();
        ASSERT_EQ(ref.kind, ClipAssetRef::Kind::project);
        bool stored = false;
        for (const auto& entry : AssetRepository::loadEntriesChecked(root))
            if (entry.assetID == ref.value) stored = AssetRepository::verify(entry, root);
        EXPECT_TRUE(stored) << "the document's audio is in the repository and intact";

        for (const auto& item : fs::directory_iterator(root)) {
            const std::string name = item.path().filename().string();
            EXPECT_TRUE(name.starts_with(".") || name == "arrangement.json" || name == "assets" || name == "history")
                << name;
        }
        generation = found;
    }
    EXPECT_GT(generation, 20);
}

// The hidden files of `folder` with the atomic writer's temporary naming.
std::vector<std::string> writerLeftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(folder))
        if (atomicWriteTarget(item.path().filename().string())) out.push_back(item.path().filename().string());
    return out;
}

TEST(ProjectDocumentCrashTest, OpeningRemovesWhatAKilledSaveLeftAndRecoversACompleteDocument) {
    testing::TempDir dir;
    const fs::path root = dir / "Song";
    SoundLibraryStore library{dir / "sounds", OfficialSoundCatalog{}, false};
    ProjectDocument::save(Arrangement("old"), root, library);
    const std::string old = testing::readText(root / "arrangement.json");

    // A save killed while it writes: the file size limit stops the process inside the write of
    // the large new document, with nothing cleaned up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit noCore { 0, 0 };
        const struct rlimit small { 65536, 65536 };
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &small);
        Arrangement large = generationDocument(dir.path(), 1);
        large.audioTracks.clear();
        try {
            ProjectDocument::save(large, root, library);
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    const std::vector<std::string> left = writerLeftovers(root);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(atomicWriteTarget(left[0]), "arrangement.json");
    EXPECT_EQ(fs::file_size(root / left[0]), 65536u);
    EXPECT_EQ(testing::readText(root / "arrangement.json"), old);
    const std::string partial = testing::readText(root / left[0]);

    // Opening with the document in place: the document stays, the part of the new one goes.
    testing::LogCapture log;
    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(root));
    EXPECT_TRUE(writerLeftovers(root).empty());
    EXPECT_EQ(testing::readText(root / "arrangement.json"), old);
    EXPECT_EQ(log.messages(LogLevel::info),
              std::vector<std::string>{"[ProjectDocument] 已清理中断保存留下的临时文件：1 个"});

    // Without a document, a part of one is never moved into place nor removed; a complete one,
    // flushed before the save was killed, is recovered, and the part then goes.
    fs::remove(root / "arrangement.json");
    writeFileAtomically(root / left[0], partial);
    log.clear();
    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(root));
    EXPECT_EQ(writerLeftovers(root), left);
    EXPECT_TRUE(log.messages().empty());
    const std::string complete = ".arrangement.json.Zz9Yy8";
    writeFileAtomically(root / complete, old);
    EXPECT_TRUE(ProjectDocument::recoverTmpIfNeeded(root));
    EXPECT_EQ(testing::readText(root / "arrangement.json"), old);
    EXPECT_TRUE(writerLeftovers(root).empty());
    EXPECT_EQ(log.messages(LogLevel::info),
              (std::vector<std::string>{"[ProjectDocument] 崩溃恢复：" + complete + " → arrangement.json",
                                        "[ProjectDocument] 已清理中断保存留下的临时文件：1 个"}));
    EXPECT_EQ(ProjectDocument::load(root).arrangement.name, "old");
}

}  // namespace
}  // namespace qarn
