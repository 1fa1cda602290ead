/*
 * Checks writing controller points into a track's blocks and clearing them again. Points carry
 * ticks counted from the song start, while the events stored in a block count from that block's
 * start, so expected positions are shifted by the block start. writeCC and clearCC change the
 * track they are given and report counts, so the tests check both the counts and the events left
 * behind. Cases that need the same starting state build a new track or work on a copy.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EditFixtures.h"
#include "edit/CCEditor.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using namespace CCEditor;

using testing::fourFourSlots;

// Event ticks are relative to start. Start is a double because blocks may begin at a fraction of a
// tick or before zero, as BlockBounds shows with 960.7 and -100.
Block blockAt(double start, double length, std::vector<MIDICCEvent> events = {}) {
    Block b;
    b.startTick = start;
    b.lengthTicks = length;
    b.ccEvents = std::move(events);
    return b;
}

using testing::trackWith;

// (controller, value, relative tick) of a block's events, in order.
std::vector<std::tuple<int, int, uint32_t>> events(const Block& b) {
    // The event id is left out, so comparisons cover content and order only. A test that cares
    // about identity checks the id itself.
    std::vector<std::tuple<int, int, uint32_t>> out;
    for (const auto& e : b.ccEvents) out.emplace_back(e.controller, e.value, e.startTick);
    return out;
}

using Events = std::vector<std::tuple<int, int, uint32_t>>;

// Leaving error out expects no message at all, which is also the outcome for a track without
// blocks: nothing is added, yet it is no error.
EditResult result(int64_t added, int64_t removed, std::optional<std::string> error = std::nullopt) {
    EditResult r;
    r.addedCount = added;
    r.removedCount = removed;
    r.errorMessage = std::move(error);
    return r;
}

TEST(CCEditorTest, InputsFromJson) {
    struct Case {
        const char* json;
        std::optional<CCInput> input;
    };
    // Values are capped to 0 to 127 and fractions are cut off, so 64.7 becomes 64. A tick of the
    // wrong type gives way to startTick, but a numeric tick out of range rejects the input even
    // when startTick is usable. A boolean counts as 1 or 0, while a value given as a string is
    // refused.
    const Case cases[] = {
        {R"({"tick":480,"value":200})", CCInput(480, 127)},
        {R"({"tick":480,"value":-5})", CCInput(480, 0)},
        {R"({"tick":480.9,"value":64.7})", CCInput(480, 64)},
        {R"({"tick":-1,"value":1})", std::nullopt},
        {R"({"tick":4294967296,"value":1})", std::nullopt},
        {R"({"tick":4294967296,"startTick":5,"value":1})", std::nullopt},
        {R"({"tick":"480","startTick":960,"value":1})", CCInput(960, 1)},
        {R"({"startTick":4294967295,"value":true})", CCInput(4294967295u, 1)},
        {R"({"tick":480})", std::nullopt},
        {R"({"tick":480,"value":"64"})", std::nullopt},
        {R"({"value":64})", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CCInput::fromJson(json::parse(c.json)), c.input) << c.json;
    EXPECT_EQ(CCInput(0, 255).value, 127);
}

TEST(CCEditorTest, MergeWrites) {
    Track t = trackWith({blockAt(0, 1920, {MIDICCEvent(64, 127, 100), MIDICCEvent(1, 5, 100)})});
    const UUID kept = t.blocks[0].ccEvents[0].id;
    // The count covers points written, not events gained: two points share tick 100 and the later
    // value 90 wins, so three writes leave only one new event.
    EXPECT_EQ(writeCC({CCInput(100, 10), CCInput(100, 90), CCInput(50, 3)}, 64, WriteMode::merge, t, fourFourSlots),
              result(3, 0));
    EXPECT_EQ(events(t.blocks[0]), (Events{{64, 3, 50}, {64, 90, 100}, {1, 5, 100}}));
    EXPECT_EQ(t.blocks[0].ccEvents[1].id, kept);  // overwritten in place, identity kept

    // Events come out sorted by position even when they were not.
    Track unsorted = trackWith({blockAt(0, 1920, {MIDICCEvent(7, 1, 900), MIDICCEvent(7, 2, 10)})});
    writeCC({CCInput(500, 9)}, 11, WriteMode::merge, unsorted, fourFourSlots);
    EXPECT_EQ(events(unsorted.blocks[0]), (Events{{7, 2, 10}, {11, 9, 500}, {7, 1, 900}}));
}

TEST(CCEditorTest, ReplaceClearsOnlyBlocksThatReceivePoints) {
    Track t = trackWith({blockAt(0, 1920, {MIDICCEvent(64, 127, 0), MIDICCEvent(64, 0, 1800), MIDICCEvent(1, 9, 5)}),
                         blockAt(3840, 1920, {MIDICCEvent(64, 127, 0)})});
    // The first block loses its controller 64 events at 0 and 1800, even though the new point lies
    // at neither tick, and keeps controller 1.
    EXPECT_EQ(writeCC({CCInput(960, 100)}, 64, WriteMode::replace, t, fourFourSlots), result(1, 2));
    EXPECT_EQ(events(t.blocks[0]), (Events{{1, 9, 5}, {64, 100, 960}}));
    EXPECT_EQ(events(t.blocks[1]), (Events{{64, 127, 0}}));
}

TEST(CCEditorTest, BlockBounds) {
    // A block's end is exclusive, so tick 1920 is outside the first block and becomes relative
    // tick 0 in the second. Tick 9999 is in no block and is dropped without an error, which leaves
    // 2 added.
    Track t = trackWith({blockAt(0, 1920), blockAt(1920, 1920), blockAt(960.7, 1920)});
    // 1920 lies only in blocks starting there; a block at 960.7 counts from 960. Where blocks
    // overlap, a point goes into the first that takes it: one value per tick.
    EXPECT_EQ(writeCC({CCInput(1920, 1), CCInput(960, 2), CCInput(9999, 3)}, 10, WriteMode::merge, t, fourFourSlots),
              result(2, 0));
    EXPECT_EQ(events(t.blocks[0]), (Events{{10, 2, 960}}));
    EXPECT_EQ(events(t.blocks[1]), (Events{{10, 1, 0}}));
    EXPECT_EQ(events(t.blocks[2]), (Events{}));

    Track none;
    EXPECT_EQ(writeCC({CCInput(0, 1)}, 10, WriteMode::merge, none, fourFourSlots), result(0, 0));
    // Having no points to write is an error, whereas points that land in no block are not.
    EXPECT_EQ(writeCC({}, 10, WriteMode::merge, t, fourFourSlots), result(0, 0, "writeCC events 不能为空"));

    // A block placed before the song start still takes the points that fall inside it.
    Track early = trackWith({blockAt(-100, 200)});
    // Relative to a start of -100, tick 50 becomes 150.
    writeCC({CCInput(50, 7)}, 1, WriteMode::merge, early, fourFourSlots);
    EXPECT_EQ(events(early.blocks[0]), (Events{{1, 7, 150}}));
}

// Overlapping blocks never make two values of one controller at one tick: a merge rewrites the
// value whichever block holds it, a replace clears every block that takes the point.
TEST(CCEditorTest, OneValuePerTickWhereBlocksOverlap) {
    // Built anew for each case, because writeCC changes the track. Ticks 1920 to 3839 lie in both
    // blocks.
    const auto overlapping = [] {
        return trackWith({blockAt(0, 3840, {MIDICCEvent(11, 5, 0)}), blockAt(1920, 1920, {MIDICCEvent(11, 7, 0)})});
    };
    struct Case {
        WriteMode mode;
        uint32_t tick;
        Events first, second;
        EditResult edit;
    };
    // At 1920 a merge rewrites the second block's event, since that block already has a value
    // there. At 2000 neither block has one, so the first takes the point. A replace at 1920 clears
    // both blocks, which removes 2, and then writes once into the first.
    const Case cases[] = {
        {WriteMode::merge, 1920, {{11, 5, 0}}, {{11, 64, 0}}, result(1, 0)},
        {WriteMode::merge, 0, {{11, 64, 0}}, {{11, 7, 0}}, result(1, 0)},
        {WriteMode::merge, 2000, {{11, 5, 0}, {11, 64, 2000}}, {{11, 7, 0}}, result(1, 0)},
        {WriteMode::replace, 1920, {{11, 64, 1920}}, {}, result(1, 2)},
    };
    for (const Case& c : cases) {
        Track t = overlapping();
        EXPECT_EQ(writeCC({CCInput(c.tick, 64)}, 11, c.mode, t, fourFourSlots), c.edit) << c.tick;
        EXPECT_EQ(events(t.blocks[0]), c.first) << c.tick;
        EXPECT_EQ(events(t.blocks[1]), c.second) << c.tick;
    }
}

TEST(CCEditorTest, WriteModeNames) {
    EXPECT_EQ(fromString<WriteMode>("merge"), WriteMode::merge);
    EXPECT_EQ(fromString<WriteMode>("replace"), WriteMode::replace);
    // Mode names are matched with their exact case.
    EXPECT_EQ(fromString<WriteMode>("Merge"), std::nullopt);
    EXPECT_EQ(toString(WriteMode::replace), "replace");
}

TEST(CCEditorTest, Clearing) {
    Track t = trackWith({blockAt(0, 7680,
                                 {MIDICCEvent(64, 1, 3839), MIDICCEvent(64, 2, 3840), MIDICCEvent(1, 2, 4000),
                                  MIDICCEvent(64, 3, 7679)}),
                         blockAt(7680, 1920, {MIDICCEvent(64, 4, 0)})});
    Track copy = t;
    // Bars count from 0 and the end bar is exclusive: bars 2 to 4 span ticks 3840 up to but not
    // including 7680. The events at 3840 and 7679 go, while 3839 and the event at 7680 in the next
    // block stay.
    EXPECT_EQ(clearCC(64, 2, 4, copy, fourFourSlots), 2);
    EXPECT_EQ(events(copy.blocks[0]), (Events{{64, 1, 3839}, {1, 2, 4000}}));
    EXPECT_EQ(events(copy.blocks[1]), (Events{{64, 4, 0}}));
    copy = t;
    EXPECT_EQ(clearCC(64, std::nullopt, std::nullopt, copy, fourFourSlots), 4);
    EXPECT_EQ(copy.blocks.size(), 2u);  // emptied blocks stay
    copy = t;
    // With no end bar the range runs to the end of the track. Bar 4 starts at 7680, so only the
    // second block's event is removed.
    EXPECT_EQ(clearCC(64, 4, std::nullopt, copy, fourFourSlots), 1);
    EXPECT_EQ(clearCC(99, std::nullopt, std::nullopt, copy, fourFourSlots), 0);
}

}  // namespace
}  // namespace qarn
