/*
 * Checks that a GGUF model header yields a context length and three template flags, and that an
 * unusable header yields nothing. Cases about the header's content build bytes with GGUFWriter and
 * pass them through ggufDetectBoth, which asks the buffer reader and the file reader and wants one
 * answer. Two kinds of absence matter: an empty result means the header was refused, while an
 * empty field inside a result means it was read but did not say. The last two tests use the file
 * side alone, for paths that cannot be read and for a descriptor already moved forward.
 */
#include "ai/transport/LocalAIModelCapabilityDetector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/AllocationProbe.h"
#include "support/GGUFWriter.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::GGUFWriter;
using Cap = LocalAIModelCapability;

// The answer of the buffer reader, checked against the file reader's over the same bytes.
std::optional<Cap> ggufDetectBoth(const std::string& bytes) {
    testing::TempDir dir;
    const auto path = dir / "model.gguf";
    {
        // The inner block closes the stream before detect opens the path; bytes still waiting in
        // its buffer would make the file look cut short.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto fromBuffer = LocalAIModelCapabilityDetector::parse(bytes);
    const auto fromFile = LocalAIModelCapabilityDetector::detect(path);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(fromBuffer, fromFile) << "the file and the buffer readers disagree";
    return fromBuffer;
}

// A header whose single pair is the template, so the flags depend on this text alone and the
// context length stays unset.
std::string ggufTemplate(std::string_view text) {
    return GGUFWriter().addString("tokenizer.chat_template", text).bytes();
}

TEST(LocalAIModelCapabilityDetectorTest, ReadsContextAndTemplateFlags) {
    // The two arrays sit between the context length and the template, so each must be stepped over
    // by exactly its size for the template to be found.
    const auto bytes = GGUFWriter()
                           .addString("general.architecture", "llama")
                           .addU32("llama.context_length", 8192)
                           .addU32("llama.rope.scaling.original_context_length", 32768)
                           .addStringArray("tokenizer.ggml.tokens", {"<s>", "</s>", "\xff\xfe", "你好"})
                           .addArray("tokenizer.ggml.scores", GGUFWriter::f32, 4, 4)
                           .addString("tokenizer.chat_template", "{% if tools %}…{% endif %}{{ reasoning_content }}")
                           .bytes();
    // The fields are context length, tools, thinking and reasoning effort. The word reasoning
    // inside reasoning_content sets the thinking flag, but reasoning_effort does not occur, so the
    // last flag is false.
    EXPECT_EQ(ggufDetectBoth(bytes), (Cap{8192, true, true, false}));

    // The original context of a rope scaling never counts, whichever comes first.
    const auto reversed = GGUFWriter()
                              .addU32("llama.rope.scaling.original_context_length", 32768)
                              .addU32("llama.context_length", 8192)
                              .bytes();
    // This header has no template, so the flags are unset rather than false.
    EXPECT_EQ(ggufDetectBoth(reversed), (Cap{8192, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(LocalAIModelCapabilityDetectorTest, TemplateFlagsAreCaseSensitiveSubstrings) {
    struct Case {
        const char* text;
        Cap expected;
    };
    // A template that is present decides all three flags, even when it is empty. The capitals keep
    // "Tools and Thinking" from matching, and reasoning_effort sets two flags because it contains
    // reasoning as well.
    const std::vector<Case> cases = {
        {"plain", {std::nullopt, false, false, false}},    {"Tools and Thinking", {std::nullopt, false, false, false}},
        {"tools", {std::nullopt, true, false, false}},     {"<thinking>", {std::nullopt, false, true, false}},
        {"reasoning", {std::nullopt, false, true, false}}, {"tools reasoning_effort", {std::nullopt, true, true, true}},
        {"", {std::nullopt, false, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(ggufDetectBoth(ggufTemplate(c.text)), c.expected) << c.text;
}

TEST(LocalAIModelCapabilityDetectorTest, ContextLengthTypes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<int64_t> expected;
    };
    // 2^63 is one above the largest int64_t, and all bits set read as i64 is -1. Both leave the
    // 1024 of the earlier key in place, where a usable later value such as 2048 replaces it. The
    // rope key ends in .context_length like the accepted ones and still does not count.
    const std::vector<Case> cases = {
        {"u32", GGUFWriter().addU32("qwen3.context_length", 40960).bytes(), 40960},
        {"u64", GGUFWriter().addU64("qwen3.context_length", 131072).bytes(), 131072},
        {"i64", GGUFWriter().addU64("qwen3.context_length", 262144, GGUFWriter::i64).bytes(), 262144},
        {"i32 never counts", GGUFWriter().addI32("llama.context_length", 4096).bytes(), std::nullopt},
        {"f32 never counts", GGUFWriter().addF32("llama.context_length", 4096).bytes(), std::nullopt},
        {"a later key wins", GGUFWriter().addU32("a.context_length", 1024).addU64("b.context_length", 2048).bytes(),
         2048},
        {"u64 beyond the signed range is ignored",
         GGUFWriter().addU32("a.context_length", 1024).addU64("b.context_length", uint64_t(1) << 63).bytes(), 1024},
        {"negative i64 is ignored",
         GGUFWriter()
             .addU32("a.context_length", 1024)
             .addU64("b.context_length", ~uint64_t(0), GGUFWriter::i64)
             .bytes(),
         1024},
        {"rope key", GGUFWriter().addU32("llama.rope.context_length", 4096).bytes(), std::nullopt},
        {"other key", GGUFWriter().addU32("llama.block_count", 32).bytes(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = ggufDetectBoth(c.bytes);
        // Unset here means a field inside a readable result. The test stops if the header was
        // refused, since reading through an empty optional is undefined.
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->contextLimit, c.expected) << c.name;
    }
}

TEST(LocalAIModelCapabilityDetectorTest, UnusableHeadersGiveNothing) {
    // A good header from which some cases below are cut or altered in one place, so that this
    // place is what the readers must refuse.
    const std::string valid = GGUFWriter().addU32("llama.context_length", 8192).bytes();
    // Written by hand in the order of the format: magic, version, tensor count, pair count, then
    // key, type and value. The count of 1 and the complete u32 value are right, which leaves only
    // the key, ending in a lead byte with no continuation.
    std::string badKey = "GGUF";
    GGUFWriter::putU32(badKey, 3);
    GGUFWriter::putU64(badKey, 0);
    GGUFWriter::putU64(badKey, 1);
    GGUFWriter::putString(badKey, "bad\xc3");
    GGUFWriter::putU32(badKey, GGUFWriter::u32);
    GGUFWriter::putU32(badKey, 1);
    // No input here is followed by 2^40 bytes. The u8 array with this count must be refused,
    // although a last array that claims 1000 absent bytes is passed over in
    // EdgesOfTheReadableHeader.
    std::string hugeLength, hugeCount, hugeKey;
    GGUFWriter::putU64(hugeLength, uint64_t(1) << 40);
    GGUFWriter::putU32(hugeCount, GGUFWriter::u8);
    GGUFWriter::putU64(hugeCount, uint64_t(1) << 40);
    GGUFWriter::putU64(hugeKey, uint64_t(1) << 40);
    // An array value starts with its element type and then its count. These two hold just that
    // start, since the element type has to be reason enough to refuse them.
    std::string nested, unknownElement;
    GGUFWriter::putU32(nested, GGUFWriter::array);
    GGUFWriter::putU64(nested, 1);
    GGUFWriter::putU32(unknownElement, 13);
    GGUFWriter::putU64(unknownElement, 1);
    // The limit on the length of a string holds inside arrays too, even though the text there is
    // not decoded.
    std::string arrayStringTooLong;
    GGUFWriter::putU32(arrayStringTooLong, GGUFWriter::string);
    GGUFWriter::putU64(arrayStringTooLong, 1);
    GGUFWriter::putU64(arrayStringTooLong, 10'000'001);

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Sixteen bytes hold magic, version and tensor count (4 + 4 + 8), so that input ends where the
    // pair count would begin. Two bytes less than the valid header leaves half of its last u32.
    // The bad string after the context shows that a late failure also discards the 8192 already
    // read. The bytes ed a0 80 encode a surrogate, which UTF-8 does not allow.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"three bytes", "GGU"},
        {"other magic", "GGML" + valid.substr(4)},
        {"magic only", "GGUF"},
        {"no pair count", valid.substr(0, 16)},
        {"cut inside a pair", valid.substr(0, valid.size() - 2)},
        {"pair missing", GGUFWriter().addU32("x", 1).bytes(2)},
        {"key not UTF-8", badKey},
        {"string value not UTF-8 after the context",
         GGUFWriter().addU32("llama.context_length", 8192).addString("general.name", "caf\xe9").bytes()},
        {"template not UTF-8", ggufTemplate("\xed\xa0\x80")},
        {"string length 2^40", GGUFWriter().addRaw("general.name", GGUFWriter::string, hugeLength).bytes()},
        {"key length 2^40", GGUFWriter().bytes(1) + hugeKey},
        {"array count 2^40", GGUFWriter().addRaw("a", GGUFWriter::array, hugeCount).bytes()},
        {"array of arrays", GGUFWriter().addRaw("a", GGUFWriter::array, nested).bytes()},
        {"array of unknown type", GGUFWriter().addRaw("a", GGUFWriter::array, unknownElement).bytes()},
        {"array string over the limit", GGUFWriter().addRaw("a", GGUFWriter::array, arrayStringTooLong).bytes()},
        {"value type 13", GGUFWriter().addRaw("a", 13, "\0\0\0\0").bytes()},
    };
    for (const auto& c : cases) EXPECT_EQ(ggufDetectBoth(c.bytes), std::nullopt) << c.name;
}

TEST(LocalAIModelCapabilityDetectorTest, EdgesOfTheReadableHeader) {
    // A header without pairs is readable and says nothing, so the result is present with its
    // fields unset.
    EXPECT_EQ(ggufDetectBoth(GGUFWriter().bytes()), Cap{});

    // Strings inside arrays are passed over undecoded.
    EXPECT_EQ(ggufDetectBoth(GGUFWriter().addStringArray("t", {"\xff", "\xc3"}).addU32("x.context_length", 7).bytes()),
              (Cap{7, std::nullopt, std::nullopt, std::nullopt}));

    // A last value that claims more bytes than follow is passed over; nothing reads past it.
    std::string claimedArray;
    // Only the type and the count are written: 1000 elements are declared and none follow.
    GGUFWriter::putU32(claimedArray, GGUFWriter::u8);
    GGUFWriter::putU64(claimedArray, 1000);
    EXPECT_EQ(ggufDetectBoth(
                  GGUFWriter().addU32("x.context_length", 9).addRaw("big", GGUFWriter::array, claimedArray).bytes()),
              (Cap{9, std::nullopt, std::nullopt, std::nullopt}));
    // The same claim before another pair leaves that pair unreadable.
    EXPECT_EQ(ggufDetectBoth(
                  GGUFWriter().addRaw("big", GGUFWriter::array, claimedArray).addU32("x.context_length", 9).bytes()),
              std::nullopt);

    // Only the first 10000 pairs are read.
    GGUFWriter many;
    // The template becomes pair 10001 and goes unseen, which leaves the flags unset without being
    // an error. With 9999 pairs before it, as below, it is pair 10000 and counts. The repeated key
    // does no harm.
    for (int i = 0; i < 10000; ++i) many.addBool("flag", true);
    many.addString("tokenizer.chat_template", "tools");
    EXPECT_EQ(ggufDetectBoth(many.bytes()), Cap{});
    GGUFWriter enough;
    for (int i = 0; i < 9999; ++i) enough.addBool("flag", true);
    enough.addString("tokenizer.chat_template", "tools");
    EXPECT_EQ(ggufDetectBoth(enough.bytes()), (Cap{std::nullopt, true, false, false}));
}

TEST(LocalAIModelCapabilityDetectorTest, LongStringsCrossTheFileWindow) {
    // Three-byte characters, so that the window's edge falls inside one; checked as UTF-8 on both
    // readers, the template read whole.
    std::string description;
    for (int i = 0; i < 150'001; ++i) description += "模";
    // The word tools comes after 450,003 bytes, so its flag is true only if the end of the
    // template is reached. The context length behind it is found only if reading goes on at the
    // right byte.
    std::string longTemplate = description + " tools ";
    const auto bytes = GGUFWriter()
                           .addString("general.description", description)
                           .addString("tokenizer.chat_template", longTemplate)
                           .addU32("llama.context_length", 4096)
                           .bytes();
    EXPECT_EQ(ggufDetectBoth(bytes), (Cap{4096, true, false, false}));

    std::string broken = description;
    // The string has 450,003 bytes, so this is index 225001, the second byte of a character, and
    // ff occurs nowhere in UTF-8. The description sets no field, yet it must still be checked and
    // cause the header to be refused.
    broken[broken.size() / 2] = '\xff';
    EXPECT_EQ(ggufDetectBoth(GGUFWriter().addString("general.description", broken).bytes()), std::nullopt);
}

TEST(LocalAIModelCapabilityDetectorTest, DeclaredLengthsAllocateNothingTheInputDoesNotHold) {
    testing::TempDir dir;
    std::string claim;
    GGUFWriter::putU64(claim, 9'999'999);  // under the limit, but the file holds a few bytes
    // Both inputs declare 9,999,999 bytes and hold three. Unlike the array that claims too much, a
    // string cut short is refused even in the last pair.
    const auto templateClaim =
        GGUFWriter().addRaw("tokenizer.chat_template", GGUFWriter::string, claim + "abc").bytes();
    const auto keyClaim = GGUFWriter().bytes(1) + claim + "abc";
    for (const auto& bytes : {templateClaim, keyClaim}) {
        const auto path = dir / "claim.gguf";
        {
            std::ofstream out(path, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        // Created once the input and its file are ready, so that it watches the two reads.
        testing::AllocationProbe probe;
        EXPECT_EQ(LocalAIModelCapabilityDetector::detect(path), std::nullopt);
        EXPECT_EQ(LocalAIModelCapabilityDetector::parse(bytes), std::nullopt);
        // The bound is 1,048,576 bytes, about a tenth of the declared length. Reserving room by
        // the claim would exceed it; growing with the bytes that arrive does not.
        EXPECT_LT(probe.largest(), std::size_t(1) << 20);
    }
}

TEST(LocalAIModelCapabilityDetectorTest, FilesThatCannotBeRead) {
    testing::TempDir dir;
    EXPECT_EQ(LocalAIModelCapabilityDetector::detect(dir / "missing.gguf"), std::nullopt);
    // Opening a folder read-only can succeed, so a successful open does not yet mean that there is
    // a file to read.
    EXPECT_EQ(LocalAIModelCapabilityDetector::detect(dir.path()), std::nullopt);
    // Nothing opens the writing end of this pipe. A plain blocking open for reading would wait for
    // a writer and hang the test, so the reader has to give up without waiting.
    const auto fifo = dir / "fifo.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(LocalAIModelCapabilityDetector::detect(fifo), std::nullopt);
}

TEST(LocalAIModelCapabilityDetectorTest, OpenFileIsReadFromItsPosition) {
    testing::TempDir dir;
    const auto path = dir / "offset.bin";
    const std::string bytes = "junk" + GGUFWriter().addU32("llama.context_length", 2048).bytes();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // At position 0 the reader meets "junk" where the magic should be. The descriptor must stay
    // open afterwards, as the test goes on using it and closes it itself.
    EXPECT_EQ(LocalAIModelCapabilityDetector::parseFile(fd), std::nullopt);
    // The first read may have moved the position, so it is set anew, to the byte after the four of
    // "junk". A reader that went back to the start of the file would fail the next check.
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    EXPECT_EQ(LocalAIModelCapabilityDetector::parseFile(fd), (Cap{2048, std::nullopt, std::nullopt, std::nullopt}));
    ::close(fd);
}

}  // namespace
}  // namespace qarn
