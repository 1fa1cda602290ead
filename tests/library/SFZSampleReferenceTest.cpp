/*
 * Runs SFZSampleReference over short SFZ texts and checks which sample values it finds, how it
 * rewrites them and when it reports that the text locates samples indirectly. Most cases sit in
 * tables whose rows state the input and the results expected from several methods, so one row
 * shows that reading and rewriting agree on where a value starts and ends. What lies outside a
 * value must come through byte for byte. The last test covers the path helper on its own.
 */
#include "library/SFZSampleReference.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

// One input text with the results expected from the four methods that read or rewrite it.
struct ReferenceCase {
    std::string text;
    // In order of appearance, with backslashes turned into slashes and a repeated value listed
    // once.
    std::vector<std::string> raw;
    // The last path component of each value, with its case kept.
    std::set<std::string> names;
    // Everything before the last "samples" folder is replaced by "..": a/samples/b/samples/c.wav
    // becomes ../samples/c.wav. A value without such a folder stays unchanged, and so does
    // Samples/c4.wav, since the match is case-sensitive.
    std::string redirected;  // rewritePaths
    // Each value becomes samples/ plus its last component, so subfolders are dropped:
    // lib\samples\piano\c4.wav becomes samples/c4.wav.
    std::string flat;        // rewriteFlatPaths
};

TEST(SFZSampleReferenceTest, ListsAndRewritesOnlyTheSampleValues) {
    // The opcode name is matched without case and may have spaces around "=", and values may
    // contain spaces. Texts with a NUL are built with an explicit length, since a plain literal
    // would stop at the first NUL; editing one means recounting. For instance, "samples/" adds 8
    // characters, so 33 becomes 41. In the quoted row the opening quote disappears with the
    // replaced prefix while the closing one remains part of the name.
    const std::vector<ReferenceCase> cases = {
        {"Sample = Piano C4.wav",
         {"Piano C4.wav"},
         {"Piano C4.wav"},
         "Sample = Piano C4.wav",
         "Sample = samples/Piano C4.wav"},
        {"sample=lib\\samples\\piano\\c4.wav",
         {"lib/samples/piano/c4.wav"},
         {"c4.wav"},
         "sample=../samples/piano/c4.wav",
         "sample=samples/c4.wav"},
        {"sample=Samples/c4.wav", {"Samples/c4.wav"}, {"c4.wav"}, "sample=Samples/c4.wav", "sample=samples/c4.wav"},
        {"sample=a/samples/b/samples/c.wav",
         {"a/samples/b/samples/c.wav"},
         {"c.wav"},
         "sample=../samples/c.wav",
         "sample=samples/c.wav"},
        // The value ends where the next opcode starts.
        {"<region> sample=samples/c4.wav lokey=60 hikey=62",
         {"samples/c4.wav"},
         {"c4.wav"},
         "<region> sample=../samples/c4.wav lokey=60 hikey=62",
         "<region> sample=samples/c4.wav lokey=60 hikey=62"},
        {"<region>sample=a b.wav\tkey=60",
         {"a b.wav"},
         {"a b.wav"},
         "<region>sample=a b.wav\tkey=60",
         "<region>sample=samples/a b.wav\tkey=60"},
        // Comments are not references, and end a value.
        {"// sample=old.wav\n<region> sample=new.wav",
         {"new.wav"},
         {"new.wav"},
         "// sample=old.wav\n<region> sample=new.wav",
         "// sample=old.wav\n<region> sample=samples/new.wav"},
        {"/* sample=x.wav\n */ sample=y.wav // note",
         {"y.wav"},
         {"y.wav"},
         "/* sample=x.wav\n */ sample=y.wav // note",
         "/* sample=x.wav\n */ sample=samples/y.wav // note"},
        // Generators name no file.
        {"<region> sample=*sine", {}, {}, "<region> sample=*sine", "<region> sample=*sine"},
        {"sample_quality=2 resample=x loop_sample=y default_path=z/",
         {},
         {},
         "sample_quality=2 resample=x loop_sample=y default_path=z/",
         "sample_quality=2 resample=x loop_sample=y default_path=z/"},
        // A head with nothing after it on its line has no value; the next line is its own opcode.
        {"sample=\nlokey=60", {}, {}, "sample=\nlokey=60", "sample=\nlokey=60"},
        {"sample=a.wav\r\nsample=b\\c.wav\r\n",
         {"a.wav", "b/c.wav"},
         {"a.wav", "c.wav"},
         "sample=a.wav\r\nsample=b\\c.wav\r\n",
         "sample=samples/a.wav\r\nsample=samples/c.wav\r\n"},
        {"sample=a.wav\n<region>sample=a.wav",
         {"a.wav"},
         {"a.wav"},
         "sample=a.wav\n<region>sample=a.wav",
         "sample=samples/a.wav\n<region>sample=samples/a.wav"},
        {"<region>sample=a.wav<region>sample=b.wav",
         {"a.wav", "b.wav"},
         {"a.wav", "b.wav"},
         "<region>sample=a.wav<region>sample=b.wav",
         "<region>sample=samples/a.wav<region>sample=samples/b.wav"},
        // Quotation marks are ordinary characters.
        {"sample=\"x/samples/c4.wav\"",
         {"\"x/samples/c4.wav\""},
         {"c4.wav\""},
         "sample=../samples/c4.wav\"",
         "sample=samples/c4.wav\""},
        // A value holding a NUL names no file.
        {std::string("\0<region> sample=a.wav\0", 23),
         {},
         {},
         std::string("\0<region> sample=a.wav\0", 23),
         std::string("\0<region> sample=a.wav\0", 23)},
        {std::string("sample=a\0b.wav key=1\nsample=c.wav", 33),
         {"c.wav"},
         {"c.wav"},
         std::string("sample=a\0b.wav key=1\nsample=c.wav", 33),
         std::string("sample=a\0b.wav key=1\nsample=samples/c.wav", 41)},
        {"no opcodes here", {}, {}, "no opcodes here", "no opcodes here"},
        {"", {}, {}, "", ""},
    };
    for (const ReferenceCase& c : cases) {
        // Adds the input text to a failure message, as the rows have no names.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SFZSampleReference::rawReferences(c.text), c.raw);
        EXPECT_EQ(SFZSampleReference::names(c.text), c.names);
        EXPECT_EQ(SFZSampleReference::rewritePaths(c.text), c.redirected);
        EXPECT_EQ(SFZSampleReference::rewriteFlatPaths(c.text), c.flat);
    }
}

TEST(SFZSampleReferenceTest, RewriteGivesEachValueToTheCaller) {
    std::vector<std::string> seen;
    const std::string out = SFZSampleReference::rewrite(
        "<region> sample=a\\b.wav key=1\n<region> sample=*saw\n<region> sample=c.wav", [&](const std::string& v) {
            seen.push_back(v);
            return "X";
        });
    EXPECT_EQ(out, "<region> sample=X key=1\n<region> sample=*saw\n<region> sample=X");
    EXPECT_EQ(seen, (std::vector<std::string>{"a/b.wav", "c.wav"}));
}

// Reading turns backslashes into slashes, and two slashes or a slash and a star begin a comment.
// Rewriting must therefore choose its separators so that the new text, read again, yields the
// value that was meant.
TEST(SFZSampleReferenceTest, RewrittenValuesReadBackAsWritten) {
    struct Case {
        std::string text;
        std::string value;  // what every reference becomes; empty: itself
        std::string rewritten;
        // Read from the rewritten text, so it shows what a later reader would see and not merely
        // which bytes were written.
        std::vector<std::string> raw;  // of the rewritten text
    };
    // In the first row, writing the normalised value would give "sample=//", a comment with no
    // value at all. In the row with "dir/" directly before "//note", plain joining gives
    // "dir///note", where the comment would start one character early and cut the value to "dir";
    // the backslash prevents that. With a space before the comment, the slash can stay.
    const std::vector<Case> cases = {
        // Unchanged values keep their bytes, so a backslash never becomes a comment's slash.
        {"sample=/\\", "", "sample=/\\", {"//"}},
        {"sample=a\\\\b.wav key=1", "", "sample=a\\\\b.wav key=1", {"a//b.wav"}},
        {"sample=x\\*y.wav", "", "sample=x\\*y.wav", {"x/*y.wav"}},
        // A slash that would open a comment is written as a backslash.
        {"sample=x.wav", "a//b.wav", "sample=a\\/b.wav", {"a//b.wav"}},
        {"sample=x.wav", "a/*b.wav", "sample=a\\*b.wav", {"a/*b.wav"}},
        {"sample=x.wav//note", "dir/", "sample=dir\\//note", {"dir/"}},
        {"sample=x.wav // note", "dir/", "sample=dir/ // note", {"dir/"}},
        {"sample=x.wav", "../samples/c4.wav", "sample=../samples/c4.wav", {"../samples/c4.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " -> " + c.value);
        const std::string out = SFZSampleReference::rewrite(
            c.text, [&](const std::string& v) { return c.value.empty() ? v : c.value; });
        EXPECT_EQ(out, c.rewritten);
        EXPECT_EQ(SFZSampleReference::rawReferences(out), c.raw);
        // Where the callback returns the value as it got it, the source text must read the same as
        // the result.
        if (c.value.empty()) {
            EXPECT_EQ(SFZSampleReference::rawReferences(c.text), c.raw);
        }
    }
}

// An include, a $ variable or default_path means that a sample's location cannot be read from its
// value alone. The sweep relies on this to keep samples it cannot judge. default_path is
// recognised in any case and with spaces around "=", and none of the three counts inside a
// comment.
TEST(SFZSampleReferenceTest, TellsIndirectSampleLocations) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"#include \"common.sfzh\"\n", true},
        {"<region> sample=$DIR/a.wav", true},
        {"<control> default_path=samples/\n<region> sample=a.wav", true},
        {"<control> Default_Path = x/", true},
        {"// #include \"x\" $Y default_path=z\n<region> sample=a.wav", false},
        {"/* $Y */ sample=a.wav", false},
        {"<region> sample=a.wav", false},
        {"", false},
    };
    for (const auto& [text, indirect] : cases) EXPECT_EQ(SFZSampleReference::usesIndirectPaths(text), indirect) << text;
}

// Trailing slashes are skipped before the last component is taken, so "Piano//" gives "Piano". A
// lone "/" is returned as it is, and an empty path stays empty.
TEST(SFZSampleReferenceTest, LastPathComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b/c.wav", "c.wav"}, {"c.wav", "c.wav"}, {"/lib/Piano/", "Piano"},
        {"Piano//", "Piano"},   {"/", "/"},         {"", ""},
    };
    for (const auto& [path, last] : cases) EXPECT_EQ(SFZSampleReference::lastPathComponent(path), last) << path;
}

}  // namespace
}  // namespace qarn
