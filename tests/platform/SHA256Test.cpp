/*
 * Checks the SHA-256 hasher against known digests, through the one-shot calls, the streaming
 * object and the file reader. The three shared digests tie these routes together: the same input
 * must give the same hex however it is fed in. Streaming tests call update repeatedly and read the
 * result with finishHex, which may be called midway without ending the stream. File tests write
 * into a temporary directory and compare with the in-memory hash.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/SHA256.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

const char* const emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const millionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Binary mode keeps the bytes on disk identical to the string, which the digest comparisons depend
// on.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

TEST(SHA256, KnownVectors) {
    EXPECT_EQ(SHA256::hashHex(""), emptyDigest);
    EXPECT_EQ(SHA256::hashHex("abc"), abcDigest);
    EXPECT_EQ(SHA256::hashHex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(SHA256::hashHex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                              "lmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    auto digest = SHA256::hash("abc");
    // The first and last bytes pin the byte order: the hex form starts with ba and ends with ad.
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

TEST(SHA256, OneMillionAStreamedInUnevenChunks) {
    const std::string chunk(997, 'a');  // a prime, so chunks straddle the 64-byte blocks
    SHA256 hasher;
    size_t fed = 0;
    while (fed < 1000000) {
        // The last chunk is cut short: 1003 full chunks make 999,991 bytes, leaving 9.
        size_t n = std::min(chunk.size(), 1000000 - fed);
        hasher.update(chunk.data(), n);
        fed += n;
    }
    EXPECT_EQ(hasher.finishHex(), millionADigest);
    EXPECT_EQ(SHA256::hashHex(std::string(1000000, 'a')), millionADigest);
}

TEST(SHA256, FinishingLeavesTheRunningStateIntact) {
    SHA256 hasher;
    EXPECT_EQ(hasher.finishHex(), emptyDigest);
    hasher.update("a");
    // A null pointer with zero length must add nothing, so the digest below is still that of "a"
    // alone.
    hasher.update(nullptr, 0);
    EXPECT_EQ(hasher.finishHex(), SHA256::hashHex("a"));
    hasher.update(std::string_view("bc"));
    EXPECT_EQ(hasher.finishHex(), abcDigest);
    EXPECT_EQ(hasher.finishHex(), abcDigest);

    // A move has to carry the partly hashed input along, since the target goes on to accept "d"
    // and must yield the digest of "abcd".
    SHA256 moved(std::move(hasher));
    EXPECT_EQ(moved.finishHex(), abcDigest);
    SHA256 assigned;
    assigned = std::move(moved);
    assigned.update("d");
    EXPECT_EQ(assigned.finishHex(), SHA256::hashHex("abcd"));
}

TEST(SHA256, HexIsLowerCase) {
    SHA256::Digest digest{};
    digest[0] = 0xAB;
    digest[31] = 0x0F;
    const std::string hex = SHA256::hex(digest);
    EXPECT_EQ(hex.size(), 64u);
    // Bytes below 0x10 need their leading zero, or the text would be shorter than 64 characters.
    EXPECT_EQ(hex.substr(0, 4), "ab00");
    EXPECT_EQ(hex.substr(60), "000f");
}

TEST(SHA256, HashesFilesInChunks) {
    testing::TempDir dir;
    writeFile(dir / "abc.txt", "abc");
    writeFile(dir / "empty", "");
    // Larger than several read chunks and not a whole number of them.
    std::string big(3 * (1 << 20) + 17, '\0');
    // The pattern repeats every 251 bytes, out of step with power-of-two chunks, so a skipped or
    // repeated chunk would change the digest.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    writeFile(dir / "big.bin", big);

    EXPECT_EQ(SHA256::hashFileHex(dir / "abc.txt"), abcDigest);
    EXPECT_EQ(SHA256::hashFileHex(dir / "empty"), emptyDigest);
    EXPECT_EQ(SHA256::hashFileHex(dir / "big.bin"), SHA256::hashHex(big));
}

TEST(SHA256, UnreadableFilesThrow) {
    testing::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);  // must fail, not wait for a writer
    for (const auto& path : {dir / "missing", dir.path(), dir / "pipe"}) {
        try {
            SHA256::hashFile(path);
            // Reached only if hashFile returned instead of throwing.
            ADD_FAILURE() << "hashed " << path;
        } catch (const SHA256Error& error) {
            EXPECT_EQ(error.kind(), SHA256Error::Kind::fileUnreadable);
            EXPECT_EQ(error.detail(), path.string());
            EXPECT_NE(error.errorNumber(), 0);
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qarn
