/*
 * Pins the archive format byte for byte and the errors the reader gives for damaged input.
 * Archives come from the writer itself where the layout should be right, and from raw entries with
 * overridden offsets, sizes and checksums where it should not. Damaged bytes mostly go through one
 * helper that turns the thrown error into a value, whose kind, path and text are then compared.
 * The later tests cover the format's limits and the streaming writer and reader, which must agree
 * with the whole-archive calls in bytes, order and errors.
 */
#include "storage/ZipArchive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "ZipBytes.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Entry = ZipArchive::Entry;
using ZipKind = ZipArchive::ZipError::Kind;
using namespace qarn::testing::zip;

// Returns the error by value so a test can go on checking it. If the read succeeds the failure is
// already recorded, so the placeholder returned at the end cannot make a test that expects this
// same kind pass.
ZipArchive::ZipError readError(std::string_view bytes) {
    try {
        ZipArchive::readData(bytes);
    } catch (const ZipArchive::ZipError& e) {
        return e;
    }
    ADD_FAILURE() << "read succeeded";
    return ZipArchive::ZipError::notAZipFile();
}

TEST(ZipArchiveTest, EmptyListIsTheEndRecordAlone) {
    // An archive without entries is still a valid one: 22 bytes with the counts, directory size
    // and offset at zero.
    const std::string bytes = ZipArchive::writeData({});
    // clang-format off
    EXPECT_EQ(hex(bytes), "504b0506" "0000" "0000" "0000" "0000" "00000000" "00000000" "0000");
    // clang-format on
    EXPECT_TRUE(ZipArchive::readData(bytes).empty());
}

TEST(ZipArchiveTest, WritesTheExactLayoutWithFixedStamps) {
    // One short entry keeps the offsets checkable by hand: 30 + 3 + 3 = 36 bytes before the
    // directory, and 46 + 3 = 49 in it. The date field 0x0021 is 1 January 1980, a fixed stamp
    // that keeps the output independent of the clock.
    const std::string bytes = ZipArchive::writeData({{"a/b", "abc"}});
    const std::string expected =
        // local header
        // clang-format off
        "504b0304" "1400" "0000" "0000" "0000" "2100" "c2412435" "03000000" "03000000" "0300" "0000"
        "612f62" "616263"
        // central directory
        "504b0102" "1400" "1400" "0000" "0000" "0000" "2100" "c2412435" "03000000" "03000000" "0300"
        "0000" "0000" "0000" "0000" "00000000" "00000000" "612f62"
        // end record: 1 entry, directory of 49 bytes at offset 36
        "504b0506" "0000" "0000" "0100" "0100" "31000000" "24000000" "0000";
    // clang-format on
    EXPECT_EQ(hex(bytes), expected);
    // The same checksum appears above as c2412435, because the format stores numbers with the low
    // byte first.
    EXPECT_EQ(ZipArchive::crc32("abc"), 0x352441C2u);
    EXPECT_EQ(ZipArchive::crc32(""), 0u);
    // The published check value for this CRC variant, which ties the function to the standard and
    // not just to our own reader.
    EXPECT_EQ(ZipArchive::crc32("123456789"), 0xCBF43926u);
}

TEST(ZipArchiveTest, RoundTripsEntriesInOrderAndIsDeterministic) {
    std::string binary;
    // The mixed bytes include zeros and values above 127, which would expose text handling or
    // signed comparisons.
    for (int i = 0; i < 100000; ++i) binary.push_back(static_cast<char>(i * 7 + i / 13));
    const std::vector<Entry> entries = {
        {"arrangement.json", "{\n  \"projectVersion\" : 1\n}"},
        {"assets/音频 1.wav", binary},
        {"empty", ""},
        {"assets/a", "x"},
    };
    const std::string first = ZipArchive::writeData(entries);
    // Equal input must give equal bytes, so nothing such as the time or a random value may enter
    // the archive.
    EXPECT_EQ(first, ZipArchive::writeData(entries));
    EXPECT_EQ(ZipArchive::readData(first), entries);
}

TEST(ZipArchiveTest, WritesAndReadsFilesAtomically) {
    testing::TempDir dir;
    const auto file = dir / "p.qarnzip";
    writeFileAtomically(file, "old");
    ZipArchive::write({{"x", "1"}, {"y/z", "2"}}, file);
    EXPECT_EQ(ZipArchive::read(file), (std::vector<Entry>{{"x", "1"}, {"y/z", "2"}}));
    // A file that cannot be read is reported by the file layer's own error type, so callers have
    // to expect both that and ZipError.
    EXPECT_THROW(ZipArchive::read(dir / "missing.qarnzip"), FileError);
    // A cap below the file's size refuses before parsing.
    EXPECT_THROW(ZipArchive::read(file, 10), FileError);
}

TEST(ZipArchiveTest, FindsTheEndRecordBehindACommentOfAtMost65535Bytes) {
    std::string archive = ZipArchive::writeData({{"a", "abc"}});
    // The record still declares a comment length of 0, yet the reader accepts the bytes behind it.
    // What counts is that the record starts within the last 22 + 65,535 bytes, and one more byte
    // moves it out of reach.
    std::string withComment = archive + std::string(65535, 'c');
    EXPECT_EQ(ZipArchive::readData(withComment).size(), 1u);
    EXPECT_EQ(readError(archive + std::string(65536, 'c')).kind(), ZipKind::notAZipFile);
}

TEST(ZipArchiveTest, RefusesWhatIsNotAnArchive) {
    // One byte less than the smallest possible archive.
    EXPECT_EQ(readError(std::string(21, '\0')).kind(), ZipKind::notAZipFile);
    EXPECT_EQ(readError(std::string(4096, 'x')).kind(), ZipKind::notAZipFile);
    EXPECT_EQ(readError("").kind(), ZipKind::notAZipFile);
    EXPECT_STREQ(ZipArchive::ZipError::notAZipFile().what(), "文件不是有效的 zip 归档");
    // The directory offset points past the end.
    std::string bytes = ZipArchive::writeData({{"a", "abc"}});
    // The directory offset sits at byte 16 of the 22-byte end record, which is 6 bytes before the
    // end of the file.
    patch32(bytes, bytes.size() - 6, 0xFFFFFFF0u);
    EXPECT_EQ(readError(bytes).kind(), ZipKind::notAZipFile);
}

TEST(ZipArchiveTest, DeflatedEntryIsAnUnsupportedMethod) {
    // A real deflated entry, as other tools write them.
    const std::string content(1000, 'q');
    // compressBound gives room for the worst case, so a single deflate call can finish the stream.
    std::string packed(compressBound(content.size()), '\0');
    z_stream z{};
    // Negative window bits produce a raw deflate stream without the zlib header and trailer, which
    // is the form zip entries hold.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from its worst-case size to the bytes actually produced.
    packed.resize(z.total_out);
    deflateEnd(&z);

    // The record is otherwise consistent, with method 8 and the CRC of the unpacked content, so
    // the method is the sole reason to refuse it. Returning the packed bytes as if they were
    // content would be wrong.
    std::string bytes = buildArchive({{"song.json", packed, 8, ZipArchive::crc32(content)}});
    const auto error = readError(bytes);
    EXPECT_EQ(error.kind(), ZipKind::unsupportedCompressionMethod);
    EXPECT_EQ(error.method(), 8);
    EXPECT_EQ(error.path(), "song.json");
    EXPECT_STREQ(error.what(), "zip 条目使用不支持的压缩方式（method 8）：song.json");
    EXPECT_EQ(error.describe(), "unsupportedCompressionMethod(path: \"song.json\", method: 8)");
}

TEST(ZipArchiveTest, ChangedContentIsACrcMismatch) {
    std::string bytes = ZipArchive::writeData({{"ok", "fine"}, {"bad", "content"}});
    // Neither entry name contains this word, so the search finds the second entry's content and
    // the sizes stay unchanged.
    const size_t at = bytes.find("content");
    bytes[at] = 'C';
    const auto error = readError(bytes);
    EXPECT_EQ(error.kind(), ZipKind::crcMismatch);
    EXPECT_STREQ(error.what(), "zip 条目校验失败（CRC 不匹配）：bad");
}

TEST(ZipArchiveTest, FolderEntriesAreSkippedEvenWithoutALocalHeader) {
    std::vector<RawEntry> raw = {{"dir/", "", 0, 0}, {"dir/f", "data", 0, ZipArchive::crc32("data")}};
    // Points far outside the file. The read succeeds only if the reader recognises the folder by
    // its trailing slash before it follows the offset.
    raw[0].localOffsetOverride = 0x7FFFFFF0u;
    const std::string bytes = buildArchive(raw);
    EXPECT_EQ(ZipArchive::readData(bytes), (std::vector<Entry>{{"dir/f", "data"}}));
}

TEST(ZipArchiveTest, EntryRangesMustStayInsideTheFileAndApart) {
    // Each case damages a valid two-entry archive, and the reader must blame the entry called two,
    // even where the first record was changed as well.
    struct Case {
        const char* name;
        std::function<void(std::vector<RawEntry>&)> damage;
    };
    // Each check is needed on its own. In the third case the 12-byte content grows to 52 and ends
    // 40 bytes into the 98-byte directory, which is still inside the file, so comparing against
    // the file's end alone would let it pass.
    const std::vector<Case> cases = {
        {"local header past the end", [](auto& r) { r[1].localOffsetOverride = 0x10000000u; }},
        {"content past the end", [](auto& r) { r[1].sizeOverride = 0xFFFFFFF0u; }},
        {"content runs into the directory", [](auto& r) { r[1].sizeOverride = uint32_t(r[1].data.size() + 40); }},
        {"two entries share one content", [](auto& r) { r[1].localOffsetOverride = 0; }},
        {"entry hidden inside another's content",
         [](auto& r) {
             // The first content carries a complete local header of the second entry.
             r[0].data = localHeader("two", r[1].data, 0, r[1].crc);
             // The checksum has to follow the new content, or the read would stop at the first
             // entry with a CRC mismatch and never reach the second.
             r[0].crc = ZipArchive::crc32(r[0].data);
             // 33 is where the content of the first entry begins, after its 30-byte header and the
             // 3-byte name.
             r[1].localOffsetOverride = 30 + 3;
         }},
        {"entry runs into another",
         [](auto& r) {
             // The first directory record names the second local entry; the second record
             // starts at offset 0 and its size reaches 5 bytes into that entry.
             r[0].localOffsetOverride = 30 + 3 + 11;
             // Makes the first record valid for the entry it now points to at offset 44, so that
             // it reads cleanly and the overlap is found at the second record.
             r[0].crc = r[1].crc;
             r[0].sizeOverride = uint32_t(r[1].data.size());
             r[1].localOffsetOverride = 0;
             // The content at offset 0's entry spans 33 to 49, while the other entry starts at 44.
             r[1].sizeOverride = 11 + 5;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because the damage changes it in place.
        std::vector<RawEntry> raw = {{"one", "first entry", 0, ZipArchive::crc32("first entry")},
                                     {"two", "second entry", 0, ZipArchive::crc32("second entry")}};
        c.damage(raw);
        const auto error = readError(buildArchive(raw));
        EXPECT_EQ(error.kind(), ZipKind::corruptEntry);
        EXPECT_EQ(error.path(), "two");
    }
    EXPECT_STREQ(ZipArchive::ZipError::corruptEntry("x").what(), "zip 条目损坏：x");
}

TEST(ZipArchiveTest, NameThatIsNotUTF8ReadsAsEmpty) {
    // Neither byte can occur in UTF-8. The entry is kept with an empty path instead of failing the
    // whole read.
    const std::string bytes = buildArchive({{std::string("\xff\xfe", 2), "v", 0, ZipArchive::crc32("v")}});
    EXPECT_EQ(ZipArchive::readData(bytes), (std::vector<Entry>{{"", "v"}}));
}

TEST(ZipArchiveTest, RefusesToWriteBeyondTheFormatsLimits) {
    // The end record counts entries in 16 bits, so 65,535 is the most it can express and 65,536 is
    // the first count to refuse.
    std::vector<Entry> many(65536);
    for (size_t i = 0; i < many.size(); ++i) many[i].path = std::to_string(i);
    try {
        ZipArchive::writeData(many);
        FAIL() << "65,536 entries written";
    } catch (const ZipArchive::ZipError& e) {
        EXPECT_EQ(e.kind(), ZipKind::tooLarge);
    }
    many.pop_back();
    const std::string bytes = ZipArchive::writeData(many);
    const auto back = ZipArchive::readData(bytes);
    ASSERT_EQ(back.size(), 65535u);
    EXPECT_EQ(back.back().path, "65534");

    // Name lengths are 16-bit fields too, with the same boundary.
    EXPECT_THROW(ZipArchive::writeData({{std::string(65536, 'n'), ""}}), ZipArchive::ZipError);
    EXPECT_NO_THROW(ZipArchive::writeData({{std::string(65535, 'n'), ""}}));

    std::string reason;
    // Takes the entry count, the total name bytes and the total content bytes. Each entry costs 30
    // + 46 = 76 bytes of headers, the 10 name bytes are stored twice, and the end record adds 22.
    // This content brings the sum to exactly 0xFFFFFFFE, the largest size accepted, and the next
    // line is one byte over.
    EXPECT_TRUE(ZipArchive::fitsFormat(2, 10, 0xFFFFFFFEull - 2 * 76 - 20 - 22));
    EXPECT_FALSE(ZipArchive::fitsFormat(2, 10, 0xFFFFFFFEull - 2 * 76 - 20 - 21, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(ZipArchive::fitsFormat(1, 0, uint64_t(1) << 40));
}

TEST(ZipArchiveTest, TooLargeWriteLeavesTheOldFileInPlace) {
    testing::TempDir dir;
    const auto file = dir / "p.qarnzip";
    writeFileAtomically(file, "old");
    // The name is too long for its length field, and the error must come before the existing file
    // is replaced.
    EXPECT_THROW(ZipArchive::write({{std::string(70000, 'n'), ""}}, file), ZipArchive::ZipError);
    EXPECT_EQ(readFile(file, 100), "old");
}

TEST(ZipArchiveTest, StreamedArchivesAreTheBytesOfTheWholeWrite) {
    testing::TempDir dir;
    // Larger than the copy chunk and the writer's buffer, so headers are filled in after the fact.
    std::string big(3 * (1 << 20) + 17, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two, so chunks written
    // twice or in the wrong order would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    writeFileAtomically(dir.path() / "big.wav", big);
    writeFileAtomically(dir.path() / "empty", "");
    const std::vector<Entry> entries = {{"arrangement.json", "{}"}, {"assets/big.wav", big}, {"assets/empty", ""}};

    const fs::path file = dir.path() / "streamed.qarnzip";
    {
        ZipArchive::Writer writer(file);
        writer.add("arrangement.json", "{}");
        EXPECT_TRUE(writer.addFile("assets/big.wav", dir.path() / "big.wav"));
        EXPECT_FALSE(writer.addFile("assets/missing", dir.path() / "missing"));  // left out
        // A folder is not a readable file, so like the missing one it returns false and adds no
        // entry, and the writer stays usable.
        EXPECT_FALSE(writer.addFile("assets/folder", dir.path()));
        EXPECT_TRUE(writer.addFile("assets/empty", dir.path() / "empty"));
        EXPECT_FALSE(fs::exists(file));  // nothing in place before the commit
        writer.commit();
    }
    // The streamed file must match the in-memory form byte for byte, including the headers
    // completed after their content was copied.
    EXPECT_EQ(readFile(file), ZipArchive::writeData(entries));
    EXPECT_EQ(ZipArchive::read(file), entries);

    // The reader hands the content over in pieces, checked as a whole.
    ZipArchive::Reader reader(file);
    ASSERT_EQ(reader.items().size(), 3u);
    EXPECT_FALSE(reader.failure());
    size_t pieces = 0;
    std::string joined;
    // The piece is a view that is copied at once, so the test does not depend on how long the
    // reader keeps its buffer.
    reader.stream(reader.items()[1], [&](std::string_view piece) {
        ++pieces;
        joined += piece;
    });
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(joined, big);

    // A writer dropped before its commit leaves the old file and no temporary file.
    { ZipArchive::Writer(file).add("x", "y"); }
    EXPECT_EQ(ZipArchive::read(file), entries);
    // The three are big.wav, empty and streamed.qarnzip, so a leftover temporary file would show
    // up as a fourth.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(ZipArchiveTest, DirectoryDamageIsReportedAfterTheEntriesBeforeIt) {
    // A read gives the error of the first entry that fails, whether its content or the directory
    // after it: the streaming reader keeps that order.
    std::string bytes = ZipArchive::writeData({{"a", "alpha"}, {"b", "beta"}});
    const size_t central = bytes.find("PK\x01\x02", 0);
    // Starting one byte further on skips the first directory header and finds the second.
    const size_t second = bytes.find("PK\x01\x02", central + 1);
    std::string damaged = bytes;
    damaged[second] = 'X';
    // The first entry reads correctly here, so the broken directory record is the first failure
    // met.
    EXPECT_EQ(readError(damaged).kind(), ZipKind::notAZipFile);
    ZipArchive::Reader reader{std::string_view(damaged)};
    // Building the reader does not throw for this damage. It keeps the records found before it and
    // holds the error in failure(), which a caller has to check after going through the items.
    EXPECT_EQ(reader.items().size(), 1u);
    EXPECT_TRUE(reader.failure());
    // Offsets are the same in both strings, so the intact copy can be searched. Now the first
    // entry is bad as well, and its CRC error takes precedence over the later directory damage.
    damaged[bytes.find("alpha")] = 'A';
    EXPECT_EQ(readError(damaged).kind(), ZipKind::crcMismatch);
}

}  // namespace
}  // namespace qarn
