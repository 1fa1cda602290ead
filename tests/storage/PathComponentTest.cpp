/*
 * Checks by example which strings pass as one path component and which relative paths split into
 * such components.
 */
#include "foundation/PathComponent.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

TEST(PathComponentTest, PlainNamesAndPaths) {
    for (const char* ok : {"a", "a.wav", "..a", "a..", "...", ".hidden", "音频 1.wav"})
        EXPECT_TRUE(pathcomponent::isPlain(ok)) << ok;
    // The explicit length 3 keeps the NUL; without it the string would be "a", which is accepted.
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/"),
                            std::string("a\0b", 3), std::string(256, 'x')})
        EXPECT_FALSE(pathcomponent::isPlain(bad)) << bad;

    EXPECT_EQ(pathcomponent::splitPlain("assets/rec/a.wav"), (std::vector<std::string>{"assets", "rec", "a.wav"}));
    // Nothing is normalised: "a/../b" is refused, not reduced to "b".
    for (const char* bad : {"", "/abs", "a//b", "a/", "./a", "a/../b", "a/."})
        EXPECT_FALSE(pathcomponent::splitPlain(bad)) << bad;
}

}  // namespace
}  // namespace qarn
