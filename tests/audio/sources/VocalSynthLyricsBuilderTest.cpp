#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/sources/VocalSynthLyricsBuilder.h"

namespace qarn {
namespace {

TEST(VocalSynthLyricsBuilder, KeepsCharactersAndDropsSpacesAndPunctuation) {
    struct Case {
        const char* text;
        std::vector<std::string> characters;
    };
    // clang-format off
    const Case cases[] = {
        {"你好，世界。", {"你", "好", "世", "界"}},
        {"la la", {"l", "a", "l", "a"}},
        {"a-b", {"a", "b"}},
        {"♪ la!", {"♪", "l", "a"}},                 // a symbol is no punctuation
        {"one\ntwo\t", {"o", "n", "e", "t", "w", "o"}},
        {"e\xCC\x81\xE3\x80\x80!", {"e\xCC\x81"}},  // a combining accent stays with its letter; ideographic space
        {"「歌」、", {"歌"}},
        {"", {}},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(VocalSynthLyricsBuilder::lyricsCharacters(c.text), c.characters) << c.text;
}

TEST(VocalSynthLyricsBuilder, JoinsTheNotesLyricsWithSingleSpaces) {
    const auto notes = [](std::vector<std::optional<std::string>> lyrics) {
        std::vector<MIDINote> out;
        for (auto& text : lyrics) out.emplace_back(60, 100, 0, 480, std::move(text));
        return out;
    };
    EXPECT_EQ(VocalSynthLyricsBuilder::lyricsString(notes({"你", std::nullopt, "好"})), "你 a 好");
    // An empty lyric stays empty, so its neighbours are two spaces apart.
    EXPECT_EQ(VocalSynthLyricsBuilder::lyricsString(notes({"la", "", "li"})), "la  li");
    EXPECT_EQ(VocalSynthLyricsBuilder::lyricsString(notes({std::nullopt})), "a");
    EXPECT_EQ(VocalSynthLyricsBuilder::lyricsString({}), "");
}

}  // namespace
}  // namespace qarn
