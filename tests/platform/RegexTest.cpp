/*
 * Exercises `Regex` from compilation through matching, searching and replacing to its errors. Text
 * goes in and comes out as UTF-8, and positions are byte offsets, although characters are matched
 * as whole code points. Failures arrive as `RegexError`, whose kind separates a bad pattern, a bad
 * replacement template and a match that ran too long. The later tests cover ill-formed text,
 * runaway patterns and copies used from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Regex.h"

namespace qarn {
namespace {

TEST(Regex, MatchesTheWholeText) {
    Regex digits("\\d+");
    EXPECT_TRUE(digits.matches("123"));
    EXPECT_FALSE(digits.matches("123a"));
    EXPECT_FALSE(digits.matches(""));
    EXPECT_TRUE(Regex("\\p{L}+").matches("caf\u00E9\u4E2D\u6587"));
    // Groups are counted from the pattern, so the optional one is included even though it may take
    // no part in a match.
    EXPECT_EQ(Regex("(a)(b)?").groupCount(), 2u);
}

TEST(Regex, SearchGivesCapturesAsUTF8TextWithByteRanges) {
    const std::string text = "\u2192 caf\u00E9-42 ok";
    auto match = Regex("(\\p{L}+)-(\\d+)").search(text);
    ASSERT_TRUE(match);
    ASSERT_EQ(match->groups.size(), 3u);
    EXPECT_EQ(match->whole().text, "caf\u00E9-42");
    EXPECT_EQ(match->group(1), "caf\u00E9");
    EXPECT_EQ(match->group(2), "42");
    EXPECT_EQ(match->start(), 4u);  // after the three-byte arrow and a space
    // "caf" is three bytes and the accented letter two, so group 1 ends at 4 + 5 = 9, and "-42"
    // brings the match to 12. Counted in UTF-16 units, the same positions would be 6 and 9.
    EXPECT_EQ(match->groups[1]->end, 9u);
    EXPECT_EQ(match->end(), 12u);
    for (const auto& group : match->groups)
        EXPECT_EQ(text.substr(group->start, group->end - group->start), group->text);
    // Asking for a group beyond the last one gives an empty optional, not an error.
    EXPECT_EQ(match->group(3), std::nullopt);
}

TEST(Regex, NonASCIIPatterns) {
    auto match = Regex("\u65E5\u672C(\\p{Script=Han}*)").search("\u306B\u307B\u3093\u65E5\u672C\u8A9E!");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group(1), "\u8A9E");
    // Three kana of three bytes each come before the match, hence 9.
    EXPECT_EQ(match->start(), 9u);
    EXPECT_TRUE(Regex("\u00E9t\u00E9", Regex::caseInsensitive).matches("\u00C9T\u00C9"));
    // The emoji takes two UTF-16 units and four bytes, so the pattern reaches exactly three only
    // when code points are counted.
    EXPECT_TRUE(Regex("^.{3}$").matches("\U0001F600a\u00E9"));  // "." is a code point, not a byte
}

TEST(Regex, GroupsThatTakeNoPartAreEmpty) {
    auto match = Regex("(a)|(b)").search("xb");
    ASSERT_TRUE(match);
    // A group that took no part is an empty entry, which is distinct from one that matched empty
    // text.
    EXPECT_FALSE(match->groups[1]);
    EXPECT_EQ(match->group(1), std::nullopt);
    EXPECT_EQ(match->group(2), "b");
    EXPECT_EQ(match->groups[2]->start, 1u);
}

TEST(Regex, Options) {
    struct Case {
        const char* pattern;
        unsigned options;
        const char* text;
        bool found;
    };
    // The last row needs all three options: "B" must match "b", the anchors must work at inner
    // lines, and "." must match the newline between "b" and "c".
    const Case cases[] = {
        {"abc", 0, "xABCx", false},
        {"abc", Regex::caseInsensitive, "xABCx", true},
        {"^b$", 0, "a\nb\nc", false},
        {"^b$", Regex::multiline, "a\nb\nc", true},
        {"a.b", 0, "a\nb", false},
        {"a.b", Regex::dotAll, "a\nb", true},
        {"^B.C$", Regex::caseInsensitive | Regex::multiline | Regex::dotAll, "a\nb\nc\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Regex(c.pattern, c.options).search(c.text).has_value(), c.found) << c.pattern << " " << c.options;
}

TEST(Regex, SearchFromAnOffsetAndFindAll) {
    Regex word("\\w+");
    auto second = word.search("one two three", 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->whole().text, "two");
    // A start offset at or past the end finds nothing here and does not fail.
    EXPECT_FALSE(word.search("one", 3));
    EXPECT_FALSE(word.search("one", 10));

    auto all = word.findAll("\u00E9t\u00E9, hiver; \u6625");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].whole().text, "\u00E9t\u00E9");
    EXPECT_EQ(all[1].whole().text, "hiver");
    EXPECT_EQ(all[2].whole().text, "\u6625");
    // The first word is 5 bytes, ", " ends at 7, "hiver" at 12 and "; " at 14.
    EXPECT_EQ(all[2].start(), 14u);

    // Empty matches advance instead of looping.
    auto empties = Regex("x*").findAll("axb");
    // The four matches are empty at 0, "x" at 1, empty at 2 and empty at 3, the end of the text.
    ASSERT_EQ(empties.size(), 4u);
    EXPECT_EQ(empties[1].whole().text, "x");
    EXPECT_EQ(empties[3].start(), 3u);
    EXPECT_TRUE(Regex("z").findAll("abc").empty());
}

TEST(Regex, LineAnchoredCapturesOverManyLines) {
    // The `\b` keeps "resample" out, since there is no word boundary before its "sample". The
    // value runs to the end of the line, so it keeps spaces and any text that follows, such as
    // "lokey=1".
    Regex sample("(\\bsample\\s*=\\s*)(\\S.*)$", Regex::caseInsensitive | Regex::multiline);
    const std::string sfz = "<region> sample=Piano C4.wav\n<region>SAMPLE = d\u00FCr/x.flac lokey=1\nresample=no\n";
    auto all = sample.findAll(sfz);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].group(2), "Piano C4.wav");
    EXPECT_EQ(all[1].group(1), "SAMPLE = ");
    EXPECT_EQ(all[1].group(2), "d\u00FCr/x.flac lokey=1");
    EXPECT_EQ(sfz.substr(all[1].groups[2]->start, all[1].groups[2]->end - all[1].groups[2]->start),
              "d\u00FCr/x.flac lokey=1");
}

TEST(Regex, ReplaceAllWithTemplates) {
    struct Case {
        const char* pattern;
        const char* text;
        const char* replacement;
        const char* result;
    };
    // "$0" is the whole match, so "$0$1" doubles each "o" and "foo" becomes "foooo"; a backslash
    // makes "$" literal. The lazy `*?` removes each tool_call block separately, where a greedy one
    // would also swallow the "b" between them.
    const Case cases[] = {
        {"(\\w+)@(\\w+)", "a@b c@d", "$2@$1", "b@a d@c"},
        {"(\u00E4+)", "x\u00E4\u00E4y\u00E4", "[$1]", "x[\u00E4\u00E4]y[\u00E4]"},
        {"<tool_call>[\\s\\S]*?</tool_call>", "a<tool_call>x\ny</tool_call>b<tool_call></tool_call>", "", "ab"},
        {"o", "foo", "\\$1", "f$1$1"},
        {"(o)", "foo", "$0$1", "foooo"},
        {"(?<v>\\d)", "a1b2", "<${v}>", "a<1>b<2>"},
        {"z", "unchanged \u00E9", "y", "unchanged \u00E9"},
    };
    for (const Case& c : cases) EXPECT_EQ(Regex(c.pattern).replaceAll(c.text, c.replacement), c.result) << c.pattern;
}

TEST(Regex, ReplacementNamingAMissingGroupFails) {
    try {
        Regex("(a)").replaceAll("aaa", "$7");
        FAIL() << "expected RegexError";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.kind(), RegexError::Kind::invalidTemplate);
        EXPECT_NE(std::string(error.what()).find("$7"), std::string::npos);
    }
    EXPECT_EQ(Regex("(a)").replaceAll("bbb", "$7"), "bbb");  // no match, template never read
}

TEST(Regex, CompileErrorsCarryTheReasonAndPosition) {
    struct Case {
        const char* pattern;
        const char* reason;
    };
    // Each reason is only a fragment to look for in `detail()`. In the accented row the
    // parenthesis ends at byte 5 but at UTF-16 unit 3, so an unconverted offset would show.
    const Case cases[] = {
        {"a(b", "mismatched paren at offset 3"},
        {"[z-a]", "invalid range"},
        {"*a", "rule syntax"},
        {"\u00E9\u00E9(", "mismatched paren at offset 5"},  // offset in bytes, not UTF-16 units
        {"a{2,1}", "max lt min"},
        {"(?<n>a)(?<n>b)", "invalid capture group name"},
    };
    for (const Case& c : cases) {
        try {
            Regex regex(c.pattern);
            // Records the failure without leaving the test, so the remaining patterns are still
            // tried.
            ADD_FAILURE() << "compiled: " << c.pattern;
        } catch (const RegexError& error) {
            EXPECT_EQ(error.kind(), RegexError::Kind::invalidPattern);
            EXPECT_EQ(error.pattern(), c.pattern);
            EXPECT_NE(error.detail().find(c.reason), std::string::npos) << error.detail();
            EXPECT_NE(std::string(error.what()).find(c.pattern), std::string::npos) << error.what();
            EXPECT_EQ(error.describe().rfind("invalidPattern(\"", 0), 0u) << error.describe();
        }
    }
    // A lone 0xFF byte is never valid UTF-8. Patterns containing it are refused, whereas searched
    // text may contain it.
    EXPECT_THROW(Regex("\xFF"), RegexError);
    const Error* asBase = nullptr;
    try {
        Regex("(");
    } catch (const Error& error) {
        // The exception object ends with its handler, so this pointer serves only to show that the
        // base-class handler ran and must not be dereferenced later.
        asBase = &error;
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    EXPECT_NE(asBase, nullptr);
}

TEST(Regex, IllFormedUTF8InTheTextIsHandled) {
    // The literal is split because "\xFFb" would be read as one longer hex escape.
    const std::string text =
        "a\xFF"
        "b\xC3";
    auto match = Regex("b").search(text);
    ASSERT_TRUE(match);
    // The bad byte counts as the one byte it occupies, not as the three bytes of U+FFFD that stand
    // for it in replaced text.
    EXPECT_EQ(match->start(), 2u);
    EXPECT_EQ(Regex("b").replaceAll(text, "c"),
              "a\uFFFD"
              "c\uFFFD");
    // A start offset inside a multi-byte character neither crashes nor finds text before it.
    auto later = Regex("a").search("\u00E9a\u00E9a", 1);
    ASSERT_TRUE(later);
    // Offset 1 falls inside the first two-byte letter. The "a"s are at 2 and 5, and the check
    // leaves open which is found.
    EXPECT_GE(later->start(), 1u);
}

TEST(Regex, RunawayBacktrackingStopsWithAnError) {
    // Nested repetition can split 40 "a"s in 2^39 ways, and the final "b" makes each fail, so only
    // the limit ends the search promptly.
    Regex evil("(a+)+$");
    evil.setTimeLimit(20);
    std::string text(40, 'a');
    text += 'b';
    try {
        evil.search(text);
        FAIL() << "expected RegexError";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.kind(), RegexError::Kind::matchLimitExceeded);
    }
    // Hitting the limit must not spoil the object; a later short search still succeeds.
    EXPECT_TRUE(evil.search("aaa"));
}

TEST(Regex, CopiesShareOnePatternAcrossThreads) {
    const Regex pattern("(\\d+)-(\\d+)");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        // `pattern` is captured by value, so each thread searches through its own copy, while
        // `good` is shared and therefore atomic.
        threads.emplace_back([pattern, t, &good] {
            for (int i = 0; i < 200; ++i) {
                const std::string text = "x" + std::to_string(t) + "-" + std::to_string(i) + "y";
                auto match = pattern.search(text);
                if (match && match->group(1) == std::to_string(t) && match->group(2) == std::to_string(i)) ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 800);
}

}  // namespace
}  // namespace qarn
