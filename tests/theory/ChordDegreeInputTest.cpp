#include <gtest/gtest.h>

#include <string>

#include "theory/ChordDegreeInput.h"

namespace qarn {
namespace {

using namespace ChordDegreeInput;

TEST(ChordDegreeInput, FilterKeepsOnlyDegreeCharacters) {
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
    for (const auto& [text, expected] : cases) EXPECT_EQ(filtered(text), expected) << text;
}

TEST(ChordDegreeInput, StepAfterEachKeystroke) {
    const std::pair<std::string, Step> cases[] = {
        {"#", AwaitDigit{"#"}},
        {"b", AwaitDigit{"b"}},
        {"", Hold{""}},
        {"5", Ready{"5"}},
        {"b7", Ready{"b7"}},
        {"#1", Ready{"#1"}},
        {"8", Hold{"8"}},
        {"0", Hold{"0"}},
        {"#8", Hold{"#8"}},
        {"1m", Hold{"1m"}},
        {"12", Hold{"12"}},
        {"##", Hold{"##"}},
        {"\u4E94", Ready{"\u4E94"}},
        {"b\uFF13", Ready{"b\uFF13"}},
        {"5\u0301", Hold{"5\u0301"}},
        {"x", Hold{"x"}},
        {"b#", Hold{"b#"}},
        {"#b7", Hold{"#b7"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(step(text), expected) << text;
}

TEST(ChordDegreeInput, CommitInTheCurrentKey) {
    struct Case {
        std::string text, key, mode;
        Commit expected;
    };
    const Case cases[] = {
        {"  ", "C", "major", Skip{}},
        {"", "C", "major", Skip{}},
        {"\t \t", "C", "major", Skip{}},
        {" 5 ", "C", "major", Chord("G", "maj")},
        {"\t5\t", "C", "major", Chord("G", "maj")},
        {"9", "C", "major", Invalid{}},
        {"x", "C", "major", Invalid{}},
        {"5\n", "C", "major", Chord("G", "\n")},  // line breaks are not trimmed
        {"b7", "F", "major", Chord("Eb", "dim")},
        {"2m7", "C", "major", Chord("D", "m7")},
        {"=Cadd9", "C", "major", Chord("Cadd9", "maj")},
        {"-", "C", "major", Chord("-", "maj")},
        {"6", "C", "minor", Chord("G#", "maj")},
        {"\u4E94", "D", "major", Chord("A", "maj")},
    };
    for (const Case& c : cases) EXPECT_EQ(commit(c.text, c.key, c.mode), c.expected) << c.text;
}

}  // namespace
}  // namespace qarn
