/*
 * Checks how long the resolver reuses its answers about file existence and manifest entries, and
 * what makes it look again. The tests change files without telling the resolver, then move a
 * hand-driven clock or drop the caches, and compare the answer with the old and the new state on
 * disk. Within one second the old answer stands; from a full second on, or after an invalidation,
 * the disk is consulted. The last test runs on the real clock with several readers beside a
 * writer.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Files.h"
#include "storage/AssetRepository.h"
#include "storage/AssetResolver.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

class AssetResolverCacheTest : public ::testing::Test {
protected:
    // The caches and the clock belong to the resolver and not to the fixture, so both are reset
    // before and after each test.
    void SetUp() override {
        AssetResolver::invalidateExistenceCache();
        AssetResolver::setClockForTesting([this] { return clock; });
    }
    void TearDown() override {
        AssetResolver::setClockForTesting(nullptr);
        AssetResolver::invalidateExistenceCache();
    }

    // In seconds. The installed clock reads this member, so time passes only when a test adds to
    // it.
    double clock = 1000;
    testing::TempDir dir;
};

TEST_F(AssetResolverCacheTest, ExistenceIsReusedForLessThanASecond) {
    const fs::path file = dir / "a.wav";
    writeFileAtomically(file, "x");
    EXPECT_TRUE(AssetResolver::fileExistsCached(file));
    fs::remove(file);
    // Just inside the window; the next step completes the second, at which the answer is no longer
    // reused.
    clock += 0.999;
    EXPECT_TRUE(AssetResolver::fileExistsCached(file)) << "still the cached answer";
    clock += 0.001;
    EXPECT_FALSE(AssetResolver::fileExistsCached(file));

    writeFileAtomically(file, "x");
    // A negative answer is cached as well, so a file that has just appeared stays unseen until the
    // window ends or the cache is dropped.
    EXPECT_FALSE(AssetResolver::fileExistsCached(file));
    AssetResolver::invalidateExistenceCache();
    EXPECT_TRUE(AssetResolver::fileExistsCached(file));
    EXPECT_TRUE(AssetResolver::fileExistsCached(dir.path())) << "a folder counts";
}

TEST_F(AssetResolverCacheTest, ManifestRewrittenWithTheSameModificationTimeIsStillSeen) {
    const fs::path root = dir.path();
    AssetRepository::writeEntries({{"AAAAAAAA-AAA", "s", "a", AssetRepository::Kind::audio, 1, "AAAAAAAA-AAA.wav"}},
                                  root);
    ASSERT_EQ(AssetResolver::cachedEntries(root).size(), 1u);

    // Another writer replaces the manifest and puts the old time back.
    struct stat before {};
    ASSERT_EQ(stat(AssetRepository::manifestURL(root).c_str(), &before), 0);
    writeFileAtomically(AssetRepository::manifestURL(root), "[]");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // With the old time restored, a comparison of modification times alone would take the
    // rewritten manifest for the one already loaded.
    ASSERT_EQ(utimensat(AT_FDCWD, AssetRepository::manifestURL(root).c_str(), times, 0), 0);

    EXPECT_EQ(AssetResolver::cachedEntries(root).size(), 1u) << "within the second";
    clock += 1;
    EXPECT_TRUE(AssetResolver::cachedEntries(root).empty());
}

TEST_F(AssetResolverCacheTest, InvalidationDropsTheManifestsToo) {
    const fs::path root = dir.path();
    AssetRepository::writeEntries({}, root);
    EXPECT_TRUE(AssetResolver::cachedEntries(root).empty());
    // Written behind the cache's back, without a clock step.
    writeFileAtomically(AssetRepository::manifestURL(root),
                        R"([{"assetID":"B","sha256":"s","origName":"o","kind":"audio","bytes":1,"fileName":"B"}])");
    // The direct write did not go through writeEntries, so nothing told the resolver about it.
    EXPECT_TRUE(AssetResolver::cachedEntries(root).empty());
    AssetResolver::invalidateExistenceCache();
    EXPECT_EQ(AssetResolver::cachedEntries(root).size(), 1u);
}

TEST_F(AssetResolverCacheTest, ProjectWithoutAManifestIsLookedAtEveryCheck) {
    const fs::path root = dir.path();
    EXPECT_TRUE(AssetResolver::cachedEntries(root).empty());
    // The absence of a manifest is looked at again once the window has passed, so one that appears
    // later is found without an invalidation.
    clock += 2;
    fs::create_directories(AssetRepository::assetsDirectory(root));
    writeFileAtomically(AssetRepository::manifestURL(root),
                        R"([{"assetID":"B","sha256":"s","origName":"o","kind":"audio","bytes":1,"fileName":"B"}])");
    EXPECT_EQ(AssetResolver::cachedEntries(root).size(), 1u);
}

TEST_F(AssetResolverCacheTest, ManyThreadsReadWhileTheManifestChanges) {
    // Real time lets cached answers expire while the threads run, so loading and reuse both take
    // place.
    AssetResolver::setClockForTesting(nullptr);
    const fs::path root = dir.path();
    AssetRepository::writeEntries({}, root);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                const auto entries = AssetResolver::cachedEntries(root);
                // The list grows from 0 to 20 entries, so a larger result could not come from any
                // manifest written here.
                EXPECT_LE(entries.size(), 20u);
                AssetResolver::fileExistsCached(root / "assets" / "x");
                ++reads;
            }
        });
    // Every reader has been through the cache once before the manifest starts changing.
    while (reads.load() < 4) std::this_thread::yield();
    std::vector<AssetRepository::Entry> entries;
    for (int i = 0; i < 20; ++i) {
        entries.push_back(
            {"ID" + std::to_string(i), "s", "o", AssetRepository::Kind::audio, i, "f" + std::to_string(i)});
        // Rewrites the whole list with one entry more, which gives the readers 20 changes to run
        // into.
        AssetRepository::writeEntries(entries, root);
    }
    // The readers loop until this is set, so it has to come before the joins; they also use local
    // variables and must end before those do.
    stop = true;
    for (auto& t : readers) t.join();
    // A reader that loaded the manifest just before the last write may have cached that answer
    // for its freshness window; dropping the caches makes the final read deterministic.
    AssetResolver::invalidateExistenceCache();
    EXPECT_EQ(AssetResolver::cachedEntries(root).size(), 20u);
}

}  // namespace
}  // namespace qarn
