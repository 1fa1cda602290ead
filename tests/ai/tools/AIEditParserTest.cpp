#include <gtest/gtest.h>

#include <string>

#include "ai/tools/AIEditParser.h"

namespace qarn {
namespace {

TEST(AIEditParser, ParseChordNameSplitsRootAndQuality) {
    struct Case {
        const char* name;
        const char* root;
        const char* type;
    };
    const Case cases[] = {
        // clang-format off
        {"C", "C", "maj"},          {"Am", "A", "min"},         {"Amin", "A", "min"},
        {"F#m7", "F#", "m7"},       {"Bbmin7", "Bb", "m7"},     {"Ebmaj7", "Eb", "maj7"},
        {"G9", "G", "9"},           {"Dmaj9", "D", "maj9"},     {"Cmin9", "C", "m9"},
        {"Bdim", "B", "dim"},       {"Bdim7", "B", "dim7"},     {"Caug", "C", "aug"},
        {"Bm7b5", "B", "m7b5"},     {"Dsus4", "D", "sus4"},     {"Dsus2", "D", "sus2"},
        {"A6", "A", "6"},           {"Am6", "A", "m6"},         {"Amin6", "A", "m6"},
        {"Bb7", "Bb", "7"},         {"CMAJ7", "C", "maj7"},     {"AM7", "A", "m7"},
        {" \tDm\t ", "D", "min"},   {"Cadd9", "C", "maj"},      {"C/E", "C", "maj"},
        {"am", "C", "maj"},         {"H7", "C", "maj"},         {"", "C", "maj"},
        {"E#", "E#", "maj"},        {"C m", "C", "maj"},        {"Bbmaj7", "Bb", "maj7"},
        {"Ebmin9", "Eb", "m9"},     {"Abm7b5", "Ab", "m7b5"},   {"Gsus4", "G", "sus4"},
        {"CM7", "C", "m7"},         {"  F#m7  ", "F#", "m7"},
        // clang-format on
        // Spaces of other widths are trimmed too (an ideographic space, a no-break space)...
        {"\xE3\x80\x80"
         "Am7\xC2\xA0",
         "A", "m7"},
        // ...but not line breaks: one in front keeps the name from matching.
        {"\nAm", "C", "maj"},
        {"Am7\n", "A", "m7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = AIEditParser::parseChordName(c.name);
        EXPECT_EQ(parsed.root, c.root);
        EXPECT_EQ(parsed.type, c.type);
    }
}

}  // namespace
}  // namespace qarn
