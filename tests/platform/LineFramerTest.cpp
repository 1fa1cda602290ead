/*
 * Feeds a LineFramer through append() and takes its lines back through next(), to check where it
 * cuts and when it refuses. framedLines() repeats next() until the status is no longer line, so
 * the tests compare whole batches. The limit given to the constructor bounds a line's text, not
 * its newline.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/LineFramer.h"

namespace qarn {
namespace {

std::vector<std::string> framedLines(LineFramer& framer, LineFramer::Status* last = nullptr) {
    std::vector<std::string> lines;
    std::string line;
    LineFramer::Status status;
    while ((status = framer.next(line)) == LineFramer::Status::line) lines.push_back(line);
    if (last) *last = status;
    return lines;
}

TEST(LineFramerTest, CutsLinesAcrossAppends) {
    LineFramer framer(16);
    framer.append("ab");
    EXPECT_TRUE(framedLines(framer).empty());
    // Only \n cuts a line: the held "ab" becomes "abc", "d" keeps its \r, and "e" waits as the one
    // pending byte.
    framer.append("c\n\nd\r\ne");
    EXPECT_EQ(framedLines(framer), (std::vector<std::string>{"abc", "", "d\r"}));
    EXPECT_EQ(framer.pendingBytes(), 1u);
    framer.append("f\n");
    EXPECT_EQ(framedLines(framer), (std::vector<std::string>{"ef"}));
    EXPECT_EQ(framer.pendingBytes(), 0u);
}

TEST(LineFramerTest, LimitOnBothSides) {
    struct Case {
        std::string input;
        LineFramer::Status expected;
    };
    // With a limit of 8, a ninth byte is lineTooLong when the newline has come and overflow when
    // it has not.
    const std::vector<Case> cases = {
        {std::string(8, 'a') + "\n", LineFramer::Status::line},
        {std::string(9, 'a') + "\n", LineFramer::Status::lineTooLong},
        {std::string(8, 'a'), LineFramer::Status::needMore},
        {std::string(9, 'a'), LineFramer::Status::overflow},
    };
    for (const auto& c : cases) {
        LineFramer framer(8);
        framer.append(c.input);
        std::string line;
        EXPECT_EQ(framer.next(line), c.expected) << c.input;
    }
    // A long stream of short lines never trips the limit.
    LineFramer framer(8);
    std::size_t count = 0;
    // Each round frames "1234567" and "123", so 12,000 bytes pass through a limit of 8.
    for (int i = 0; i < 1000; ++i) {
        framer.append("1234567\n12");
        framer.append("3\n");
        count += framedLines(framer).size();
    }
    EXPECT_EQ(count, 2000u);
    EXPECT_EQ(framer.pendingBytes(), 0u);
}

}  // namespace
}  // namespace qarn
