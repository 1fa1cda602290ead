/*
 * Checks how JSON input becomes a set of optional note changes and how the outcome of an edit is
 * written back as JSON. A field that is missing or unusable stays unset and raises no error.
 * Lyrics need the extra flag lyricsSet, because clearing them and leaving them alone both carry no
 * text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edit/NoteChanges.h"
#include "edit/NoteEditResult.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using NoteEditor::EditResult;
using NoteEditor::NoteChanges;

// Sets lyricsSet from its own argument, while the NoteChanges constructor works it out from the
// lyrics, so expected values do not rely on that logic.
NoteChanges changes(std::optional<uint8_t> note, std::optional<uint8_t> vel, std::optional<int64_t> tick,
                    std::optional<uint32_t> dur, std::optional<std::string> lyrics, bool lyricsSet) {
    NoteChanges c;
    c.note = note;
    c.vel = vel;
    c.tick = tick;
    c.dur = dur;
    c.lyrics = std::move(lyrics);
    c.lyricsSet = lyricsSet;
    return c;
}

TEST(NoteChangesTest, FromJson) {
    const auto none = std::nullopt;
    struct Case {
        const char* json;
        NoteChanges expected;
    };
    // Out-of-range numbers are treated in two ways: note 300 is held at 255 and velocity -4 at 0,
    // but a duration of 0 or 4294967296 is dropped. Fractions are cut, so tick 12.7 becomes 12.
    const Case cases[] = {
        {"{}", changes(none, none, none, none, none, false)},
        {R"({"note":300,"vel":-4})", changes(255, 0, none, none, none, false)},
        {R"({"note":"C4","vel":"90","tick":"5","dur":"10"})", changes(none, none, none, none, none, false)},
        {R"({"tick":-960})", changes(none, none, -960, none, none, false)},
        {R"({"tick":12.7,"dur":480.9})", changes(none, none, 12, 480, none, false)},
        {R"({"dur":0})", changes(none, none, none, none, none, false)},
        {R"({"dur":4294967295})", changes(none, none, none, 4294967295u, none, false)},
        {R"({"dur":4294967296})", changes(none, none, none, none, none, false)},
        {R"({"lyrics":"la"})", changes(none, none, none, none, "la", true)},
        {R"({"lyrics":""})", changes(none, none, none, none, none, true)},
        {R"({"lyrics":null})", changes(none, none, none, none, none, true)},
        {R"({"lyrics":5})", changes(none, none, none, none, none, false)},
        {R"({"note":true,"vel":false})", changes(1, 0, none, none, none, false)},
    };
    for (const Case& c : cases) EXPECT_EQ(NoteChanges::fromJson(json::parse(c.json)), c.expected) << c.json;
    EXPECT_EQ(NoteChanges::fromJson(json::parse("[]")), NoteChanges());
}

TEST(NoteChangesTest, IsEmptyAndConstructor) {
    EXPECT_TRUE(NoteChanges().isEmpty());
    // Each key is present but its value is unusable, so the result counts as no change.
    EXPECT_TRUE(NoteChanges::fromJson(json::parse(R"({"lyrics":5,"dur":0,"note":"x"})")).isEmpty());
    // Null lyrics ask for the text to be cleared, which is a change in itself.
    EXPECT_FALSE(NoteChanges::fromJson(json::parse(R"({"lyrics":null})")).isEmpty());
    // A field counts by being present, so moving to tick 0 is a change.
    EXPECT_FALSE(NoteChanges::fromJson(json::parse(R"({"tick":0})")).isEmpty());

    // An empty string means clearing: the flag is set and no text is stored.
    const NoteChanges cleared(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string());
    EXPECT_TRUE(cleared.lyricsSet);
    EXPECT_EQ(cleared.lyrics, std::nullopt);
    const NoteChanges set(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("ah"));
    EXPECT_TRUE(set.lyricsSet);
    EXPECT_EQ(set.lyrics, "ah");
    // With the lyrics argument left out, the flag stays false; the note alone makes the change
    // non-empty.
    const NoteChanges untouched(70, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(untouched.lyricsSet);
    EXPECT_FALSE(untouched.isEmpty());
}

TEST(NoteChangesTest, EditResultReport) {
    EditResult result;
    result.requested = 3;
    result.matched = 2;
    result.changed = 2;
    result.createdBlocks = 1;
    result.removedBlocks = 4;
    // The comparison is on exact text, so the keys must come out in alphabetical order, and error
    // is absent when no message was given.
    EXPECT_EQ(json::write(result.report()),
              R"({"changed":2,"createdBlocks":1,"matched":2,"removedBlocks":4,"requested":3})");
    EXPECT_EQ(
        json::write(EditResult("updateNotes 未提供任何修改项").report()),
        R"({"changed":0,"createdBlocks":0,"error":"updateNotes 未提供任何修改项","matched":0,"removedBlocks":0,"requested":0})");
    EXPECT_EQ(EditResult(), EditResult{});
}

}  // namespace
}  // namespace qarn
