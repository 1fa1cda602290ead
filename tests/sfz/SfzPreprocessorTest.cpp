// The textual stage: comments, defines, includes with their limits, and the expansion as a fixed
// point that reads as the same instrument.
#include <gtest/gtest.h>

#include "SfzTestSupport.h"
#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"
#include "support/TempDir.h"

namespace qarn::sfz {
namespace {

using testing::writeText;

TEST(SfzPreprocessor, CommentsAndDefinesAreApplied) {
    const auto result = Preprocessor::expand(
        "// a line comment\r\n"
        "#define $KEY 62\r\n"
        "#define $VEL lovel=10 hivel=20\n"
        "<region> sample=a.wav /* block\n comment */ key=$KEY $VEL // trailing\n"
        "<region> sample=b.wav key=$KEYS tune=$UNDEFINED\n"
        "#define $KEY 64\n"
        "<region> sample=c.wav key=$KEY\n",
        {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->skippedDirectives, 0u);
    const auto parsed = Parser::parse(result->text);
    ASSERT_EQ(parsed.regions.size(), 3u);
    EXPECT_EQ(parsed.regions[0].lokey, 62);
    EXPECT_EQ(parsed.regions[0].lovel, 10);
    EXPECT_EQ(parsed.regions[0].hivel, 20);
    EXPECT_EQ(parsed.regions[1].lokey, 0);  // "$KEYS" is not "$KEY"
    EXPECT_EQ(parsed.regions[2].lokey, 64);
    EXPECT_EQ(result->text.find("//"), std::string::npos);
    EXPECT_EQ(result->text.find("#define"), std::string::npos);
}

TEST(SfzPreprocessor, DefinesThatWouldReadDifferentlyOnceSubstitutedAreSkipped) {
    const auto result = Preprocessor::expand(
        "#define $A /\n#define $B #include \"x\"\n#define $C\n#define NOSIGN 1\n#pragma once\n"
        "<region> sample=$A/x.wav\n",
        {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->skippedDirectives, 5u);
}

TEST(SfzPreprocessor, IncludesResolveFromTheIncludingFileWithLimits) {
    qarn::testing::TempDir dir;
    writeText(dir / "main.sfz",
              "#define $K 70\n#include \"parts/Group.sfz\"\n#include \"missing.sfz\"\n"
              "#include \"main.sfz\"\n<region> sample=top.wav\n");
    // Found ignoring case from the including file's own folder, which holds the next include.
    writeText(dir / "Parts/group.sfz", "<group> volume=-3\n#include \"inner\\region.sfz\"\n");
    writeText(dir / "Parts/inner/region.sfz", "<region> sample=inner.wav key=$K\n#include \"../../main.sfz\"\n");

    const auto result = Preprocessor::expandFile(dir / "main.sfz");
    ASSERT_TRUE(result);
    // The missing file, and main.sfz included from itself twice (directly and through the cycle).
    EXPECT_EQ(result->skippedDirectives, 3u);
    const auto parsed = Parser::parse(result->text);
    ASSERT_EQ(parsed.regions.size(), 2u);
    EXPECT_EQ(parsed.regions[0].sample, "inner.wav");
    EXPECT_EQ(parsed.regions[0].lokey, 70);
    EXPECT_FLOAT_EQ(parsed.regions[0].volume, -3);
    EXPECT_EQ(parsed.regions[1].sample, "top.wav");

    // A text with no folder includes nothing.
    const auto virtualText = Preprocessor::expand("#include \"main.sfz\"\n<region> sample=*sine\n", {});
    ASSERT_TRUE(virtualText);
    EXPECT_EQ(virtualText->skippedDirectives, 1u);
}

TEST(SfzPreprocessor, IncludeDepthAndExpandedSizeAreBounded) {
    qarn::testing::TempDir dir;
    // A chain deeper than the limit stops at the limit.
    for (int i = 0; i < Preprocessor::maxIncludeDepth + 4; ++i) {
        writeText(dir / ("f" + std::to_string(i) + ".sfz"),
                  "<region> sample=x.wav\n#include \"f" + std::to_string(i + 1) + ".sfz\"\n");
    }
    const auto deep = Preprocessor::expandFile(dir / "f0.sfz");
    ASSERT_TRUE(deep);
    EXPECT_EQ(Parser::parse(deep->text).regions.size(), std::size_t(Preprocessor::maxIncludeDepth + 1));
    EXPECT_EQ(deep->skippedDirectives, 1u);

    // Each file includes the next twice: 2^16 copies of a large text exceed the bound and fail.
    const std::string filler(4096, ' ');
    for (int i = 0; i < 17; ++i) {
        const std::string next = "#include \"g" + std::to_string(i + 1) + ".sfz\"\n";
        writeText(dir / ("g" + std::to_string(i) + ".sfz"), "<region> sample=x.wav" + filler + "\n" + next + next);
    }
    EXPECT_FALSE(Preprocessor::expandFile(dir / "g0.sfz"));
}

TEST(SfzPreprocessor, ExpansionIsAFixedPointAndReadsAsTheSameInstrument) {
    const char* texts[] = {
        "#define $A x/y\n<region> sample=$A/z.wav /* c */ key=60\n",
        "#define $N 5\n<region> sample=a b.wav tune=$N$N lokey=$M\n",
        "<region>sample=a/ /*x*// b.wav\n",
        "/*unterminated\n<region> sample=never.wav",
        "  #define $A 1\n<group> tune=$A\n<region> sample=q.wav\r\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto once = Preprocessor::expand(text, {});
        ASSERT_TRUE(once);
        const auto twice = Preprocessor::expand(once->text, {});
        ASSERT_TRUE(twice);
        EXPECT_EQ(twice->text, once->text);
        EXPECT_EQ(Parser::parse(twice->text), Parser::parse(once->text));
    }
}

}  // namespace
}  // namespace qarn::sfz
