#include <gtest/gtest.h>

#include "model/document/RecordName.h"

namespace qarn {
namespace {

// A name keeps no character that changes how the text around it reads: control characters become
// blanks, and the bidirectional controls, which are invisible, go without a trace.
TEST(RecordNameTest, ControlAndBidirectionalCharactersNeverReachAName) {
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {"Lead", "Lead"},
        {"a\x07"
         "b",
         "a b"},
        // Right-to-left override, pop, isolates: "abc\u202Edcba\u202C\u2066x\u2069".
        {"abc\u202E"
         "dcba\u202C\u2066x\u2069",
         "abcdcbax"},
        {"\u202Avo\u202Bx\u202Dy", "voxy"},
        {"r\u2067t\u2068l", "rtl"},
        {"mark\u200E\u200F\u061C", "mark"},
        {" \u202E ", ""},
        // Joiners and other format characters that belong to the text stay.
        {"👩\u200D💻", "👩\u200D💻"},
        {"می\u200Cخواهم", "می\u200Cخواهم"},
        {"bad\xFF"
         "byte",
         "bad byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordName::cleaned(c.given), c.stored) << c.given;
        EXPECT_EQ(RecordName::withoutControls(c.given), c.stored) << c.given;
    }
}

}  // namespace
}  // namespace qarn
