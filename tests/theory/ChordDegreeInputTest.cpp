/*
 * Covers the path of a typed chord degree: filtered strips characters that cannot belong to one,
 * step decides after a keystroke whether to wait, accept or hold, and commit resolves the text to
 * a chord in a key and mode. The three are tested separately, and they accept different character
 * sets.
 */
#include <gtest/gtest.h>

#include <string>

#include "theory/ChordDegreeInput.h"

namespace qarn {
namespace {

namespace Input = ChordDegreeInput;

TEST(ChordDegreeInput, FilterKeepsOnlyDegreeCharacters) {
    // Only #, lower-case b and the digits 1 to 7 survive, in their original order. The result need
    // not be a valid degree, as 1#2b34 shows. A stray non-UTF-8 byte is dropped without harming
    // the 5 after it.
    const std::pair<std::string, std::string> cases[] = {
        {"#4m7", "#47"},
        {"b 3", "b3"},
        {"1 #2 b3 c4", "1#2b34"},
        {"", ""},
        {"890", ""},
        {"B#5\u4E94", "#5"},
        {"\xE9"
         "5",
         "5"},
        {"\uFF15", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Input::filtered(text), expected) << text;
}

TEST(ChordDegreeInput, StepAfterEachKeystroke) {
    // Ready takes at most one accidental and exactly one degree digit. Chinese and full-width
    // digits count here although the filter drops them, while a 5 carrying a combining accent does
    // not.
    const std::pair<std::string, Input::Step> cases[] = {
        {"#", Input::AwaitDigit{"#"}},
        {"b", Input::AwaitDigit{"b"}},
        {"", Input::Hold{""}},
        {"5", Input::Ready{"5"}},
        {"b7", Input::Ready{"b7"}},
        {"#1", Input::Ready{"#1"}},
        {"8", Input::Hold{"8"}},
        {"0", Input::Hold{"0"}},
        {"#8", Input::Hold{"#8"}},
        {"1m", Input::Hold{"1m"}},
        {"12", Input::Hold{"12"}},
        {"##", Input::Hold{"##"}},
        {"\u4E94", Input::Ready{"\u4E94"}},
        {"b\uFF13", Input::Ready{"b\uFF13"}},
        {"5\u0301", Input::Hold{"5\u0301"}},
        {"x", Input::Hold{"x"}},
        {"b#", Input::Hold{"b#"}},
        {"#b7", Input::Hold{"#b7"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Input::step(text), expected) << text;
}

TEST(ChordDegreeInput, CommitInTheCurrentKey) {
    struct Case {
        std::string text, key, mode;
        Input::Commit expected;
    };
    // A bare degree takes its chord quality from the key, so b7 in F lowers E to Eb and stays dim;
    // a suffix such as m7 replaces it. A leading = passes the rest through as the chord name. The
    // sixth of C minor is spelled G#, not Ab.
    const Case cases[] = {
        {"  ", "C", "major", Input::Skip{}},
        {"", "C", "major", Input::Skip{}},
        {"\t \t", "C", "major", Input::Skip{}},
        {" 5 ", "C", "major", Chord("G", "maj")},
        {"\t5\t", "C", "major", Chord("G", "maj")},
        {"9", "C", "major", Input::Invalid{}},
        {"x", "C", "major", Input::Invalid{}},
        {"5\n", "C", "major", Chord("G", "\n")},  // line breaks are not trimmed
        {"b7", "F", "major", Chord("Eb", "dim")},
        {"2m7", "C", "major", Chord("D", "m7")},
        {"=Cadd9", "C", "major", Chord("Cadd9", "maj")},
        {"-", "C", "major", Chord("-", "maj")},
        {"6", "C", "minor", Chord("G#", "maj")},
        {"\u4E94", "D", "major", Chord("A", "maj")},
    };
    for (const Case& c : cases) EXPECT_EQ(Input::commit(c.text, c.key, c.mode), c.expected) << c.text;
}

}  // namespace
}  // namespace qarn
