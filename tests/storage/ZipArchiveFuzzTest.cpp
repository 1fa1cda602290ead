// The reader on damaged archives: cut at every byte, bytes flipped, header fields patched with
// boundary values, and random damage from a fixed-seed generator. Each read must either fail with
// a ZipError or return entries that fit in the input; no allocation may follow a declared size.
#include <gtest/gtest.h>

#include <random>

#include "ZipBytes.h"
#include "storage/ZipArchive.h"
#include "support/AllocationProbe.h"

namespace qarn {
namespace {

using testing::AllocationProbe;
using namespace qarn::testing::zip;

// Kept to about 2 KB because the tests below reread it thousands of times, once per damaged byte
// and more. The mixed wave bytes vary the content, and the empty entry covers a size of zero.
std::string sampleArchive() {
    std::string wave;
    for (int i = 0; i < 1500; ++i) wave.push_back(static_cast<char>((i * 37) ^ (i >> 3)));
    return ZipArchive::writeData({
        {"arrangement.json", "{\n  \"arrangement\" : {\n    \"name\" : \"Song\"\n  },\n  \"projectVersion\" : 1\n}"},
        {"assets/0A1B2C3D-4E5.wav", wave},
        {"sounds/user-piano/piano.sfz", "<region> sample=a.wav"},
        {"empty", ""},
    });
}

// Fails the test on anything but a clean result or a ZipError; checks that results and
// allocations stay within the input's size.
void readDamaged(const std::string& bytes, const std::string& what) {
    // Declared outside the try block because the probe lives inside it and is gone by the time the
    // limit is checked at the end.
    size_t largest = 0;
    try {
        AllocationProbe probe;
        std::vector<ZipArchive::Entry> entries;
        try {
            entries = ZipArchive::readData(bytes);
        } catch (...) {
            // The probe is destroyed as the exception leaves the outer block, so the failing path
            // has to read it here and then pass the error on.
            largest = probe.largest();
            throw;
        }
        largest = probe.largest();
        uint64_t total = 0;
        // A stored entry needs at least a 30-byte local header, its name and its content. If the
        // sum over the results exceeds the input, some bytes were handed out more than once.
        for (const auto& e : entries) total += e.path.size() + e.data.size() + 30;
        EXPECT_LE(total, bytes.size()) << what;
    } catch (const ZipArchive::ZipError&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": unexpected " << e.what();
    }
    // Checked for failed reads too. For the sample the bound is roughly 8 KB, so reserving a
    // patched size such as 0x7FFFFFFF would break it at once, while the constant 4096 leaves room
    // for small bookkeeping on very short inputs.
    EXPECT_LE(largest, 4096 + 2 * bytes.size()) << what;
}

TEST(ZipArchiveFuzzTest, EveryTruncationFailsCleanly) {
    const std::string archive = sampleArchive();
    // Shows that the undamaged archive reads, since otherwise the failures below would prove
    // nothing.
    ASSERT_EQ(ZipArchive::readData(archive).size(), 4u);
    for (size_t length = 0; length < archive.size(); ++length) {
        readDamaged(archive.substr(0, length), "prefix " + std::to_string(length));
        // In the last round the start equals the archive's size, which substr accepts and answers
        // with an empty string.
        readDamaged(archive.substr(length + 1), "without the first " + std::to_string(length + 1));
    }
}

TEST(ZipArchiveFuzzTest, EveryFlippedByteFailsCleanlyOrStaysWithinTheInput) {
    const std::string archive = sampleArchive();
    for (size_t at = 0; at < archive.size(); ++at) {
        // The masks flip the lowest bit, a middle bit, the top bit and the whole byte, giving
        // small and large changes to whichever field the byte belongs to.
        for (unsigned mask : {0x01u, 0x10u, 0x80u, 0xFFu}) {
            std::string bytes = archive;
            bytes[at] = static_cast<char>(bytes[at] ^ mask);
            readDamaged(bytes, "byte " + std::to_string(at) + " ^ " + std::to_string(mask));
        }
    }
}

TEST(ZipArchiveFuzzTest, PatchedSizesCountsAndOffsetsFailCleanly) {
    const std::string archive = sampleArchive();
    // The writer adds no archive comment, so the 22-byte end record is the very end of the file.
    // Its field at offset 16 holds the start of the directory.
    const size_t endAt = archive.size() - 22;
    const size_t centralAt = read32(archive, endAt + 16);
    std::vector<size_t> centralHeaders;
    for (size_t pos = centralAt; pos < endAt;) {
        centralHeaders.push_back(pos);
        // A directory header is 46 fixed bytes plus the name, whose length is the little-endian
        // pair at 28. Extra field and comment are empty in our archives, so they need not be
        // added.
        pos += 46 +
               (static_cast<unsigned char>(archive[pos + 28]) | static_cast<unsigned char>(archive[pos + 29]) << 8);
    }
    ASSERT_EQ(centralHeaders.size(), 4u);

    // One header field to overwrite: its absolute position in the archive and its size in bytes, 2
    // or 4.
    struct Field {
        size_t at;
        int width;
    };
    std::vector<Field> fields = {{endAt + 8, 2}, {endAt + 10, 2}, {endAt + 12, 4}, {endAt + 16, 4}, {endAt + 20, 2}};
    for (size_t header : centralHeaders) {
        // The two-byte fields are the method and the lengths of name, extra field and comment. The
        // four-byte ones are the CRC, both sizes and the local header's offset. The local header's
        // own copies follow, found through that offset.
        for (size_t offset : {10, 28, 30, 32}) fields.push_back({header + offset, 2});
        for (size_t offset : {16, 20, 24, 42}) fields.push_back({header + offset, 4});
        const size_t local = read32(archive, header + 42);
        for (size_t offset : {8, 26, 28}) fields.push_back({local + offset, 2});
        for (size_t offset : {14, 18, 22}) fields.push_back({local + offset, 4});
    }

    const auto size = static_cast<uint32_t>(archive.size());
    // Includes values on both sides of a boundary: 21 and 22 around the end record's length, 45
    // and 46 around a directory header's, the signed and unsigned limits, and the archive's own
    // size.
    const std::vector<uint32_t> values = {0,          1,          2,        21,     22,       45,         46,
                                          0x7FFF,     0x8000,     0xFFFE,   0xFFFF, 0x10000,  0x7FFFFFFF, 0x80000000,
                                          0xFFFFFFFE, 0xFFFFFFFF, size - 1, size,   size + 1, size / 2};
    for (const Field& field : fields) {
        for (uint32_t value : values) {
            std::string bytes = archive;
            // The cast keeps the low 16 bits, so 0x10000 becomes 0 and 0xFFFFFFFF becomes 0xFFFF
            // in a narrow field.
            if (field.width == 2) patch16(bytes, field.at, static_cast<uint16_t>(value));
            else patch32(bytes, field.at, value);
            readDamaged(bytes, "field at " + std::to_string(field.at) + " = " + std::to_string(value));
        }
    }
}

TEST(ZipArchiveFuzzTest, RandomDamageFailsCleanly) {
    const std::string archive = sampleArchive();
    // The standard fixes this generator's output for a given seed, so a round number in a failure
    // message leads back to the same bytes.
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = archive;
        const int edits = 1 + static_cast<int>(random() % 8);
        // Erasing can use up the input, and the emptiness test stops the loop before the modulo by
        // size would divide by zero.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0: bytes[at] = static_cast<char>(random()); break;
                case 1: bytes.insert(at, 1, static_cast<char>(random())); break;
                case 2: bytes.erase(at, 1 + random() % 16); break;
                case 3: {
                    // Signature bytes in odd places make the parser follow false headers.
                    static const char* signatures[] = {"PK\3\4", "PK\1\2", "PK\5\6"};
                    const std::string sig = signatures[random() % 3];
                    // The count is clamped to what is left, but the whole signature is written. At
                    // the last byte, one byte is replaced by four and the input grows by three.
                    bytes.replace(at, std::min(sig.size(), bytes.size() - at), sig);
                    break;
                }
            }
        }
        readDamaged(bytes, "round " + std::to_string(round));
    }
}

TEST(ZipArchiveFuzzTest, DirectoryRecordsSharingOneContentAreRefusedWithoutCopying) {
    // A bomb: a thousand directory records all naming one large stored entry.
    const std::string content(1 << 20, 'z');
    std::vector<RawEntry> raw = {{"big", content, 0, ZipArchive::crc32(content)}};
    for (int i = 0; i < 1000; ++i) {
        RawEntry copy = raw[0];
        copy.name = "copy" + std::to_string(i);
        copy.data.clear();
        // The copies store no content of their own but declare the full size and point at the
        // local header at offset 0. The CRC copied from the first record matches too, so the
        // shared range is what must give them away.
        copy.sizeOverride = uint32_t(content.size());
        copy.localOffsetOverride = 0;
        raw.push_back(copy);
    }
    const std::string bytes = buildArchive(raw);
    AllocationProbe probe;
    try {
        ZipArchive::readData(bytes);
        FAIL() << "read";
    } catch (const ZipArchive::ZipError& e) {
        EXPECT_EQ(e.kind(), ZipArchive::ZipError::Kind::corruptEntry);
        // The first record may own the content, so the error has to name the first one that claims
        // it again.
        EXPECT_EQ(e.path(), "copy0");
    }
    // Leaves room for one copy of the 1 MiB content. The probe starts after the archive is built,
    // so building it does not count.
    EXPECT_LE(probe.largest(), 2 * bytes.size());
}

TEST(ZipArchiveFuzzTest, AHugeDeclaredCountOnATinyFileFailsAtOnce) {
    // A lone 22-byte end record that claims 65,535 entries and a directory of 0xFFFFFFFF bytes at
    // offset 0.
    std::string bytes;
    put32(bytes, 0x06054B50);
    put16(bytes, 0);
    put16(bytes, 0);
    put16(bytes, 0xFFFF);
    put16(bytes, 0xFFFF);
    put32(bytes, 0xFFFFFFFF);
    put32(bytes, 0);
    put16(bytes, 0);
    AllocationProbe probe;
    EXPECT_THROW(ZipArchive::readData(bytes), ZipArchive::ZipError);
    // Reserving room for the declared number of entries would already exceed this limit, so the
    // count has to be checked against the file first.
    EXPECT_LE(probe.largest(), 4096u);
}

}  // namespace
}  // namespace qarn
