/*
 * Checks how analysis matrices are encoded as files, kept in a cache folder and brought back after
 * a restart. A matrix put into the memory cache is passed to the attached store, which queues the
 * write; flush() waits for that queue, so the tests call it before they look at files or write
 * counts. Reading goes the other way: hydrate() asks the store for keys that memory lacks, and the
 * store decodes the file or counts a miss. The later tests cover removal and pruning, where file
 * times decide what goes first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/AnalysisMatrixFileCodec.h"
#include "analysis/display/AnalysisResultStore.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// The tag goes into the file name as well as into the file's head, so a matrix stored under one
// tag is not found under another.
const std::string& tag() { return TimeFrequencyMatrixAnalyzer::cacheVersion(); }

// Builds a matrix whose values differ by band, column and base: band 2 of column 3 with base -10
// is -10 - 2 - 1.5 = -13.5. Without a positive duration it derives one from the columns, so 3
// columns give 4096 / 48000, about 0.085 seconds.
TimeFrequencyMatrix matrixOf(int columns, float base, double durationSec = 0) {
    TimeFrequencyMatrix m;
    m.bandEdges = TimeFrequencyMatrixAnalyzer::standardBandEdges();
    m.sampleRate = 48000;
    for (int c = 0; c < columns; ++c) {
        std::vector<float> column(64);
        for (int b = 0; b < 64; ++b) column[std::size_t(b)] = base - float(b) - float(c) * 0.5f;
        m.frames.push_back(std::move(column));
    }
    m.durationSec = durationSec > 0 ? durationSec : (columns * 1024.0 + 1024.0) / 48000.0;
    return m;
}

std::string fileBytes(const fs::path& path) { return readFile(path); }

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller's next step.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class AnalysisResultStoreTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Declared after dir because it is built from it. Nothing creates the folder here; the first
    // write does, or the test itself.
    fs::path root = dir / "AnalysisCache";
    // The fingerprint contains "#", the same character that joins scope and fingerprint in the key
    // text.
    const AnalysisCacheKey key{"trackMatrix", "track-1#abc"};
};

TEST(AnalysisMatrixFileName, IsTheFnv1aOfTagScopeAndFingerprint) {
    // Pinned as a literal: a change to the hash or to the order of its inputs would rename the
    // files, and matrices already on disk would no longer be found.
    EXPECT_EQ(AnalysisResultStore::fileName({"trackMatrix", "abc"}, "a2.w2048.h1024.b64.lo20.hi20000.nf-120"),
              "f4e995ef9e4f068f.tfm");
    EXPECT_EQ(tag(), "a2.w2048.h1024.b64.lo20.hi20000.nf-120");
    // Empty scope and fingerprint still name one file: the hash of the tag, "|" and "#".
    const std::string empty = AnalysisResultStore::fileName({"", ""}, tag());
    ASSERT_GT(empty.size(), 4u);
    EXPECT_EQ(empty.substr(empty.size() - 4), ".tfm");
    // A 64-bit hash has at most 16 hex digits, and ".tfm" adds 4. Without leading zeros the name
    // can be shorter.
    EXPECT_LE(empty.size(), 20u);
    EXPECT_NE(empty[0], '0') << "no leading zeros";
    EXPECT_NE(empty, AnalysisResultStore::fileName({"", "x"}, tag()));
}

TEST(AnalysisMatrixFileCodecTest, LayoutAndRoundTrip) {
    const TimeFrequencyMatrix m = matrixOf(3, -10);
    const AnalysisCacheKey key{"mix", "f00"};
    const auto bytes = AnalysisMatrixFileCodec::encode(m, key, tag());
    ASSERT_TRUE(bytes);
    const std::string keyText = "mix#f00";
    // A fixed head of 56 bytes, the two texts, 65 edges of 8 bytes and 3 columns of 64 four-byte
    // values: 56 + 38 + 7 + 520 + 768 = 1389.
    EXPECT_EQ(bytes->size(), 56 + tag().size() + keyText.size() + 8 * 65 + 4 * 3 * 64);
    EXPECT_EQ(bytes->substr(0, 8), "QRNTFM01");
    std::uint32_t header[3];
    // Copied out with memcpy because the string's bytes need not be aligned for 32-bit reads. The
    // counts are edges, columns and bands, and there is one more edge than bands.
    std::memcpy(header, bytes->data() + 8, sizeof header);
    EXPECT_EQ(header[0], 65u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(header[2], 64u);
    EXPECT_EQ(bytes->substr(56, tag().size()), tag());
    EXPECT_EQ(bytes->substr(56 + tag().size(), keyText.size()), keyText);
    EXPECT_EQ(AnalysisMatrixFileCodec::decode(*bytes, key, tag()), m);

    TimeFrequencyMatrix ragged = m;
    // Column 1 now has 63 values while the others have 64, which a single band count in the head
    // could not describe.
    ragged.frames[1].pop_back();
    EXPECT_FALSE(AnalysisMatrixFileCodec::encode(ragged, key, tag()));
    TimeFrequencyMatrix oneEdge = m;
    // A single edge encloses no band. The frames are cleared so that uneven columns cannot be the
    // reason for the refusal.
    oneEdge.bandEdges = {20};
    oneEdge.frames.clear();
    EXPECT_FALSE(AnalysisMatrixFileCodec::encode(oneEdge, key, tag()));
}

TEST(AnalysisMatrixFileCodecTest, HostileCountsAreRefusedBeforeAnyRead) {
    const AnalysisCacheKey key{"mix", "f00"};
    std::string bytes = *AnalysisMatrixFileCodec::encode(matrixOf(2, 0), key, tag());
    // E and B near 2^32 and F = 2^32 − 1: 4·F·B wraps 64 bits when multiplied unchecked.
    const std::uint32_t counts[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu};
    // The edge count is still the band count plus one, as in a real file, so a mismatch between
    // those two cannot be what gets the data refused.
    std::memcpy(bytes.data() + 8, counts, sizeof counts);
    EXPECT_FALSE(AnalysisMatrixFileCodec::decode(bytes, key, tag()));
    // Length fields that point past the data.
    std::string longTexts = *AnalysisMatrixFileCodec::encode(matrixOf(2, 0), key, tag());
    const std::uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(longTexts.data() + 28, &huge, 4);
    std::memcpy(longTexts.data() + 48, &huge, 4);
    EXPECT_FALSE(AnalysisMatrixFileCodec::decode(longTexts, key, tag()));
    // One byte less than the fixed head.
    EXPECT_FALSE(AnalysisMatrixFileCodec::decode(std::string(55, 'Q'), key, tag()));
}

TEST_F(AnalysisResultStoreTest, WriteRestartAndHydrate) {
    const TimeFrequencyMatrix m = matrixOf(4, -20);
    {
        auto store = std::make_shared<AnalysisResultStore>(root, tag());
        TimeFrequencyMatrixCache cache;
        cache.setDisk(store);
        EXPECT_FALSE(fs::exists(root)) << "no folder before the first write";
        cache.store(m, key.scope, key.fingerprint);
        store->flush();
        EXPECT_TRUE(fs::is_regular_file(root / store->fileName(key)));
        EXPECT_EQ(store->stats().writes, 1);
        EXPECT_EQ(store->stats().byteSize, std::int64_t(fs::file_size(root / store->fileName(key))));
    }
    // A new store and a new cache on the same folder stand for a restart. The first pair is gone,
    // so the matrix can come only from the file, and the counters start again from zero.
    auto store = std::make_shared<AnalysisResultStore>(root, tag());
    TimeFrequencyMatrixCache cache;
    cache.setDisk(store);
    EXPECT_FALSE(cache.matrix(key.scope, key.fingerprint)) << "memory starts empty";
    // Two keys are asked for and one has a file: one matrix loaded, one hit, one miss.
    EXPECT_EQ(cache.hydrate({key, {"mix", "absent"}}), 1u);
    EXPECT_EQ(cache.matrix(key.scope, key.fingerprint), m);
    EXPECT_EQ(store->stats().hits, 1);
    EXPECT_EQ(store->stats().misses, 1);
    // Keys already in memory read nothing.
    EXPECT_EQ(cache.hydrate({key}), 0u);
    EXPECT_EQ(store->stats().hits, 1);
    cache.setDisk(nullptr);
    EXPECT_EQ(cache.hydrate({{"mix", "absent"}}), 0u);
}

// A shared entry is the matrix itself, not a copy; replacing it leaves earlier holders their
// matrix, and a shared matrix of another length still reaches the disk.
TEST_F(AnalysisResultStoreTest, SharedEntriesAreTheStoredMatrixAndOutliveTheirReplacement) {
    auto store = std::make_shared<AnalysisResultStore>(root, tag());
    TimeFrequencyMatrixCache cache;
    cache.setDisk(store);
    EXPECT_FALSE(cache.sharedMatrix(key.scope, key.fingerprint));
    const auto first = std::make_shared<const TimeFrequencyMatrix>(matrixOf(4, -20));
    cache.store(first, key.scope, key.fingerprint);
    store->flush();
    const auto held = cache.sharedMatrix(key.scope, key.fingerprint);
    // Compares the pointers, so an equal copy would fail here; the next check compares contents.
    EXPECT_EQ(held, first);
    EXPECT_EQ(cache.matrix(key.scope, key.fingerprint), *first);

    cache.store(matrixOf(6, -30), key.scope, key.fingerprint);
    EXPECT_EQ(*held, matrixOf(4, -20));
    EXPECT_EQ(cache.sharedMatrix(key.scope, key.fingerprint)->frameCount(), 6);
    store->flush();
    EXPECT_EQ(store->stats().writes, 2);
    // Empties memory so that hydrate has to read the file. The result must be the 6-column matrix,
    // which shows that the second write replaced the first.
    cache.clearMemory();
    EXPECT_EQ(*held, matrixOf(4, -20));
    EXPECT_EQ(cache.hydrate({key}), 1u);
    EXPECT_EQ(cache.matrix(key.scope, key.fingerprint), matrixOf(6, -30));
}

TEST_F(AnalysisResultStoreTest, DamagedOrForeignFilesLoadAsAbsentAndAreDeleted) {
    auto store = std::make_shared<AnalysisResultStore>(root, tag());
    const std::string good = *AnalysisMatrixFileCodec::encode(matrixOf(2, -3), key, tag());
    std::string badMagic = good;
    badMagic[0] = 'X';
    // Each entry breaks one thing in an otherwise valid file. The last but one matters because
    // file names are hashes: the key text inside the file is what tells two keys with the same
    // name apart.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte long", good + '\0'},
        {"another version tag", *AnalysisMatrixFileCodec::encode(matrixOf(2, -3), key, tag() + "x")},
        {"another key under the same name", *AnalysisMatrixFileCodec::encode(matrixOf(2, -3), {"mix", "other"}, tag())},
        {"bad magic", badMagic},
    };
    fs::create_directories(root);
    const fs::path file = root / store->fileName(key);
    std::int64_t misses = 0;
    for (const auto& c : cases) {
        // Written anew in each round, since the load before it deleted the file.
        writeBytes(file, c.bytes);
        EXPECT_FALSE(store->load(key)) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
        EXPECT_EQ(store->stats().misses, ++misses) << c.name;
    }
    writeBytes(file, good);
    EXPECT_EQ(store->load(key), matrixOf(2, -3));
    EXPECT_TRUE(fs::exists(file));
    // A missing file is a miss and nothing else.
    EXPECT_FALSE(store->load({"mix", "never"}));
    // Five bad files and one absent file make six misses; the good load in between added none.
    EXPECT_EQ(store->stats().misses, misses + 1);
}

TEST_F(AnalysisResultStoreTest, AReplacedEntryOfAnotherLengthReachesTheDisk) {
    auto store = std::make_shared<AnalysisResultStore>(root, tag());
    TimeFrequencyMatrixCache cache;
    cache.setDisk(store);
    cache.store(matrixOf(3, -10), key.scope, key.fingerprint);
    cache.store(matrixOf(3, -11), key.scope, key.fingerprint);  // same size: the same analysis again
    store->flush();
    // Taken as a baseline instead of a fixed number, so the test does not depend on how many
    // writes the two equal-sized matrices caused.
    const std::int64_t writesAfterSameSize = store->stats().writes;
    EXPECT_EQ(AnalysisMatrixFileCodec::decode(fileBytes(root / store->fileName(key)), key, tag())->frameCount(), 3);

    // The span patch extends a track matrix under its key: the longer one must survive a restart.
    const TimeFrequencyMatrix extended = matrixOf(5, -10);
    cache.store(extended, key.scope, key.fingerprint);
    store->flush();
    EXPECT_GT(store->stats().writes, writesAfterSameSize);
    TimeFrequencyMatrixCache restarted;
    restarted.setDisk(std::make_shared<AnalysisResultStore>(root, tag()));
    EXPECT_EQ(restarted.hydrate({key}), 1u);
    EXPECT_EQ(restarted.matrix(key.scope, key.fingerprint), extended);
}

TEST_F(AnalysisResultStoreTest, AWriteStillQueuedTakesTheNewerMatrix) {
    AnalysisResultStore store(root, tag());
    // No flush between the two calls, so the second can meet the first still in the queue. The
    // later matrix must be the one on disk.
    store.enqueueStore(matrixOf(2, -1), key);
    store.enqueueStore(matrixOf(6, -2), key);
    store.flush();
    EXPECT_EQ(store.load(key), matrixOf(6, -2));
    // A matrix without columns is never written.
    const AnalysisCacheKey empty{"mix", "empty"};
    store.enqueueStore(matrixOf(0, 0), empty);
    store.flush();
    EXPECT_FALSE(fs::exists(root / store.fileName(empty)));
}

TEST_F(AnalysisResultStoreTest, RemoveAndRemoveAllWaitForEarlierWrites) {
    auto store = std::make_shared<AnalysisResultStore>(root, tag());
    const AnalysisCacheKey other{"mix", "m"};
    store->enqueueStore(matrixOf(2, 0), key);
    store->enqueueStore(matrixOf(2, 0), other);
    // Called without a flush. If remove did not wait, the queued write could put the file back
    // after its deletion.
    store->remove({key});
    EXPECT_FALSE(fs::exists(root / store->fileName(key)));
    EXPECT_TRUE(fs::exists(root / store->fileName(other)));
    EXPECT_EQ(store->stats().deletes, 1);

    // Files of any name go; a link, its target outside and a folder stay.
    const fs::path outside = dir / "outside.tfm";
    writeBytes(outside, "keep");
    fs::create_symlink(outside, root / "link.tfm");
    fs::create_directories(root / "sub");
    writeBytes(root / "sub" / "inner.tfm", "keep");
    writeBytes(root / "notes.txt", "x");
    store->removeAll();
    EXPECT_FALSE(fs::exists(root / store->fileName(other)));
    EXPECT_FALSE(fs::exists(root / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "link.tfm"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(root / "sub" / "inner.tfm"));
    EXPECT_EQ(store->stats().byteSize, 0);
    // Both queued matrices were really written before their removal, not dropped from the queue.
    EXPECT_EQ(store->stats().writes, 2);
}

// Four files of 32768 × 64 × 4 bytes make 32 MiB, over the cap of 28. Pruning aims for three
// quarters of it, 21 MiB: one deletion leaves 24, still too much, and a second leaves 16.
TEST_F(AnalysisResultStoreTest, PruneDeletesTheOldestMatrixFilesDownToThreeQuartersOfTheCap) {
    constexpr int columns = 32768;  // 8 MiB of values: four files make the 32 MiB that prune
    constexpr std::int64_t cap = 28 * 1024 * 1024;
    AnalysisResultStore store(root, tag(), cap);
    const std::vector<AnalysisCacheKey> keys = {{"t", "1"}, {"t", "2"}, {"t", "3"}, {"t", "4"}};
    for (int i = 0; i < 3; ++i) store.enqueueStore(matrixOf(columns, float(i)), keys[std::size_t(i)]);
    store.flush();
    // Oldest first: key 3, then key 1, then key 2.
    const auto now = fs::file_time_type::clock::now();
    // Times are set by hand because files written moments apart may not differ clearly. The order
    // also differs from the write order, so pruning by order of writing would delete the wrong
    // pair.
    fs::last_write_time(root / store.fileName(keys[0]), now - std::chrono::hours(2));
    fs::last_write_time(root / store.fileName(keys[1]), now - std::chrono::hours(1));
    fs::last_write_time(root / store.fileName(keys[2]), now - std::chrono::hours(3));
    writeBytes(root / "big.bin", std::string(1024 * 1024, 'x'));
    EXPECT_EQ(store.stats().writes, 3);
    store.enqueueStore(matrixOf(columns, 3), keys[3]);
    store.flush();
    EXPECT_FALSE(fs::exists(root / store.fileName(keys[2])));
    EXPECT_FALSE(fs::exists(root / store.fileName(keys[0])));
    EXPECT_TRUE(fs::exists(root / store.fileName(keys[1])));
    EXPECT_TRUE(fs::exists(root / store.fileName(keys[3])));
    EXPECT_TRUE(fs::exists(root / "big.bin")) << "only matrix files are pruned";
    EXPECT_EQ(store.stats().byteSize, std::int64_t(fs::file_size(root / store.fileName(keys[1])) +
                                                   fs::file_size(root / store.fileName(keys[3]))));
}

// Measures the folder independently of the store's own byte count, so the two can be compared.
std::int64_t matrixBytes(const fs::path& root) {
    std::int64_t total = 0;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().extension() == ".tfm") total += std::int64_t(entry.file_size());
    return total;
}

// Each launch writes less than the prune allowance: the folder is measured at a launch's first
// write, so it exceeds the cap by at most one launch's writes instead of growing launch by launch.
TEST_F(AnalysisResultStoreTest, ALaunchPrunesAFolderThatEarlierLaunchesLeftOverTheCap) {
    constexpr int columns = 8192;  // 2 MiB of values
    constexpr std::int64_t cap = 8 * 1024 * 1024;
    for (int launch = 0; launch < 5; ++launch) {
        SCOPED_TRACE(launch);
        // A new store in each round plays a new launch. The launch number is part of the key, so
        // files pile up instead of replacing one another.
        AnalysisResultStore store(root, tag(), cap);
        std::int64_t written = 0;
        for (int i = 0; i < 5; ++i) {
            const AnalysisCacheKey key{"t", std::to_string(launch) + "-" + std::to_string(i)};
            store.enqueueStore(matrixOf(columns, float(i)), key);
            store.flush();
            written += std::int64_t(fs::file_size(root / store.fileName(key)));
            // Later files of this launch are newer than the earlier ones.
            fs::last_write_time(root / store.fileName(key),
                                fs::file_time_type::clock::now() - std::chrono::hours(100 - launch * 10 - i));
        }
        // Checks the premise: a launch that wrote more than this could prune because of its own
        // volume, and the test would prove nothing about the first write.
        ASSERT_LT(written, AnalysisResultStore::pruneEveryBytes);
        const std::int64_t total = matrixBytes(root);
        // Five files of 2 MiB per launch against a cap of 8 allow about 18 MiB, whereas five
        // launches without pruning would leave about 50.
        EXPECT_LE(total, cap + written);
        EXPECT_EQ(store.stats().byteSize, total);
    }
}

TEST(AnalysisResultStoreWithoutRoot, DoesNothingAndFindsNothing) {
    // With no root the writes and removals do nothing, yet a load still counts as a miss.
    AnalysisResultStore store(std::nullopt, tag());
    store.enqueueStore(matrixOf(2, 0), {"mix", "x"});
    store.flush();
    store.remove({{"mix", "x"}});
    store.removeAll();
    EXPECT_FALSE(store.load({"mix", "x"}));
    const AnalysisResultStore::Stats stats = store.stats();
    EXPECT_EQ(stats.misses, 1);
    EXPECT_EQ(stats.writes + stats.deletes + stats.hits + stats.byteSize, 0);
}

}  // namespace
}  // namespace qarn
