/*
 * Checks how 16-byte identifiers are parsed, written, compared, hashed and generated. Parsing
 * yields an optional that is empty for rejected text, and writing gives one upper-case form that
 * parses back to the same value. Generation is tested for the version and variant bits, and for
 * distinct results within a thread, across threads and across a fork. One test swaps the process's
 * generator for a counter and must put the random source back before it ends.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/UUID.h"

namespace qarn {
namespace {

TEST(UUID, ReadsAnyCaseAndWritesCanonicalUpperCase) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000"},
        {"123E4567-E89B-12D3-A456-426614174000", "123E4567-E89B-12D3-A456-426614174000"},
        {"aBcDeF01-2345-6789-AbCd-eF0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        auto id = UUID::fromString(c.text);
        ASSERT_TRUE(id) << c.text;
        EXPECT_EQ(id->string(), c.canonical);
        EXPECT_EQ(UUID::fromString(id->string()), id) << "written form reads back";
    }
    auto id = UUID::fromString("01234567-89ab-cdef-0123-456789abcdef");
    ASSERT_TRUE(id);
    // Hex pairs fill the bytes from left to right, hyphens skipped: the first pair 01 is byte 0,
    // the eighth pair ef is byte 7.
    EXPECT_EQ(id->bytes()[0], 0x01);
    EXPECT_EQ(id->bytes()[7], 0xef);
    EXPECT_EQ(id->bytes()[15], 0xef);
}

TEST(UUID, RejectsEveryOtherForm) {
    // Several entries are 36 bytes long, like a good one, so a length check alone would let them
    // through: a hyphen shifted by one, an underscore for a hyphen, a leading space before 35
    // characters, or two non-ASCII bytes at the end.
    const char* rejected[] = {
        "",
        "{123e4567-e89b-12d3-a456-426614174000}",
        "123e4567e89b12d3a456426614174000",
        "123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b-12d3-a456-4266141740000",
        "123e4567-e89b-12d3-a4564-26614174000",
        "123e456-7e89b-12d3-a456-426614174000",
        "123e4567-e89b-12d3-a456_426614174000",
        "g23e4567-e89b-12d3-a456-426614174000",
        "123e4567-e89b-12d3-a456-42661417400z",
        " 123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b-12d3-a456-426614174000\n",
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
        "+23e4567-e89b-12d3-a456-426614174000",
        "123e4567-e89b-12d3-a456-4266141740\xef\xbc",
    };
    for (const char* text : rejected) EXPECT_FALSE(UUID::fromString(text)) << '"' << text << '"';
    std::string withNul = "123e4567-e89b-12d3-a456-426614174000";
    withNul[34] = '\0';  // 36 characters, one of them a NUL
    // Passed as a std::string so that the length of 36 survives; as a C string the text would end
    // at the NUL.
    EXPECT_FALSE(UUID::fromString(withNul));
}

TEST(UUID, RandomIdentifiersAreVersion4AndDistinct) {
    std::set<UUID> seen;
    for (int i = 0; i < 2000; ++i) {
        UUID id = UUID::random();
        // The version is the high half of byte 6, and the variant is the top two bits of byte 8.
        // In the text, byte 6 starts at index 14: eight digits, a hyphen, four digits, a hyphen.
        EXPECT_EQ(id.bytes()[6] >> 4, 4) << id.string();
        EXPECT_EQ(id.bytes()[8] >> 6, 0b10) << id.string();
        EXPECT_EQ(id.string()[14], '4');
        EXPECT_FALSE(id.isNil());
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

// Identifiers come from a per-thread pool of random bytes; a forked child must not hand out the
// ones its parent holds in its copy of that pool.
TEST(UUID, AForkedChildDrawsOtherIdentifiersThanItsParent) {
    (void)UUID::random();  // the pool now holds bytes for the parent's next identifiers
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child makes no test assertions and leaves through _exit, so it neither goes on to run
    // the remaining tests nor flushes output buffers copied from the parent. Its exit status tells
    // the parent whether the write worked.
    if (child == 0) {
        std::array<uint8_t, 16 * 8> drawn{};
        for (size_t i = 0; i < 8; ++i) {
            const auto bytes = UUID::random().bytes();
            std::copy(bytes.begin(), bytes.end(), drawn.begin() + static_cast<std::ptrdiff_t>(i * 16));
        }
        // 8 identifiers of 16 bytes make 128 bytes, small enough for a pipe to take in one piece.
        const bool written = write(pipeEnds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
        _exit(written ? 0 : 1);
    }
    // While the parent holds a write end open, read() cannot report end of file, and the loop
    // below would hang if the child died early.
    close(pipeEnds[1]);
    std::array<uint8_t, 16 * 8> fromChild{};
    size_t got = 0;
    // A read may return fewer bytes than asked for, so this collects until the buffer is full, the
    // pipe ends or an error occurs.
    while (got < fromChild.size()) {
        const ssize_t n = read(pipeEnds[0], fromChild.data() + got, fromChild.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, fromChild.size());

    std::set<UUID> childIDs;
    for (size_t i = 0; i < 8; ++i) {
        std::array<uint8_t, 16> bytes;
        std::copy_n(fromChild.begin() + static_cast<std::ptrdiff_t>(i * 16), 16, bytes.begin());
        childIDs.insert(UUID(bytes));
    }
    EXPECT_EQ(childIDs.size(), 8u);
    // With a shared copy of the pool, the parent's next eight would be the same eight that the
    // child drew.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(childIDs.count(UUID::random()), 0u) << i;
}

// Each thread draws from its own pool; together they never repeat an identifier.
TEST(UUID, ThreadsDrawDistinctIdentifiers) {
    constexpr int threads = 4;
    constexpr int perThread = 1000;  // several pool refills each
    // Sized before the threads start, so the outer vector never reallocates; each worker appends
    // only to its own element and needs no lock.
    std::vector<std::vector<UUID>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < perThread; ++i) drawn[static_cast<size_t>(t)].push_back(UUID::random());
        });
    for (auto& worker : workers) worker.join();
    std::set<UUID> seen;
    for (const auto& ids : drawn) {
        for (const UUID& id : ids) {
            EXPECT_EQ(id.bytes()[6] >> 4, 4);
            EXPECT_EQ(id.bytes()[8] >> 6, 0b10);
            seen.insert(id);
        }
    }
    EXPECT_EQ(seen.size(), size_t{threads} * perThread);
}

TEST(UUID, NilDefaultAndOrdering) {
    EXPECT_TRUE(UUID().isNil());
    EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
    // The low value has its large byte last and the high value has a 1 first, so the order must be
    // decided from the first byte onwards.
    auto low = *UUID::fromString("00000000-0000-0000-0000-0000000000FF");
    auto high = *UUID::fromString("01000000-0000-0000-0000-000000000000");
    EXPECT_LT(low, high);
    EXPECT_NE(low, high);
}

TEST(UUID, HashAgreesWithEquality) {
    std::unordered_set<UUID> set;
    auto a = *UUID::fromString("123e4567-e89b-12d3-a456-426614174000");
    auto sameAsA = *UUID::fromString("123E4567-E89B-12D3-A456-426614174000");
    // The two texts differ only in letter case and parse to the same bytes, so equal values must
    // hash alike for the set to refuse the second one.
    EXPECT_EQ(std::hash<UUID>()(a), std::hash<UUID>()(sameAsA));
    set.insert(a);
    EXPECT_FALSE(set.insert(sameAsA).second);
    for (int i = 0; i < 100; ++i) set.insert(UUID::random());
    // One parsed identifier plus 100 random ones; the refused duplicate adds nothing.
    EXPECT_EQ(set.size(), 101u);
    EXPECT_TRUE(set.count(sameAsA));
}

TEST(UUID, TestGeneratorReplacesAndRestoresTheRandomSource) {
    int calls = 0;
    // The replacement's value is returned as it is: no version bits are stamped on it, so the
    // third group stays 0000.
    UUID::setGeneratorForTesting([&] {
        std::array<uint8_t, 16> bytes{};
        bytes[15] = static_cast<uint8_t>(++calls);
        return UUID(bytes);
    });
    EXPECT_EQ(UUID::random().string(), "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(UUID::random().string(), "00000000-0000-0000-0000-000000000002");
    // The installed lambda refers to the local counter, so it must be removed before this test
    // returns.
    UUID::setGeneratorForTesting(nullptr);
    UUID fresh = UUID::random();
    // Still 2 after a third identifier, which shows that the counter was not asked for it.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(fresh.bytes()[6] >> 4, 4);
}

}  // namespace
}  // namespace qarn
