/*
 * Checks the engine that turns key presses and lifts into notes, octave and velocity changes and
 * pedal transitions. The key sequences are a table run step by step, with results flattened to
 * short strings so that a failure reads plainly; the other tests call the engine directly. A new
 * engine starts at base note 60 and level 5. What the tests examine is the state it carries from
 * call to call: the notes held down, the base, the level, the root offset and the last reported
 * pedal state.
 */
#include "midi/MusicalTypingEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "model/settings/AppSettings.h"

namespace qarn {
namespace {

using Result = MusicalTypingEngine::DownResult;

// The codes follow no numeric order: digit 9 is 25, while 24 is the equals key. Z and X shift the
// octave, minus and equals step the velocity level, and escape and grave lie outside the map.
constexpr std::int64_t keyA = 0, keyS = 1, keyZ = 6, keyX = 7, keyMinus = 27, keyEquals = 24, keyDigit1 = 18,
                       keyDigit9 = 25, keyEscape = 53, keyGrave = 50;

// One key event and what it should give: for a press "on <note> <velocity>", "state" or "pass";
// for a lift "off <note>" or "none". The base note and level afterwards, unless -1.
struct KeyStep {
    char action;  // 'p' press, 'l' lift
    std::int64_t key;
    std::string gives;
    int base = -1;
    int level = -1;
};

std::string describe(const Result& result) {
    switch (result.kind) {
        case Result::Kind::noteOn: return "on " + std::to_string(result.note) + " " + std::to_string(result.velocity);
        case Result::Kind::stateChange: return "state";
        case Result::Kind::passthrough: return "pass";
    }
    return "?";
}

std::string describe(const std::optional<std::uint8_t>& note) { return note ? "off " + std::to_string(*note) : "none"; }

TEST(MusicalTypingEngine, KeySequences) {
    struct Case {
        const char* name;
        std::vector<KeyStep> steps;
    };
    // Velocity 76 belongs to level 5. A second press of a held key gives "state", not another
    // note. Octave keys at a limit also give "state" but leave the base alone: from 60, four steps
    // down reach 12 and three steps up reach 96. Key 8 has offset -5 and key 42 has offset 23,
    // hence 55 and 83.
    const Case cases[] = {
        {"A, A again, lift twice",
         {{'p', keyA, "on 60 76"}, {'p', keyA, "state"}, {'l', keyA, "off 60"}, {'l', keyA, "none"}}},
        {"a note stops at the pitch it started",
         {{'p', keyA, "on 60 76"}, {'p', keyX, "state", 72}, {'l', keyA, "off 60"}, {'p', keyA, "on 72 76"}}},
        {"octave down to the floor",
         {{'p', keyZ, "state", 48},
          {'p', keyZ, "state", 36},
          {'p', keyZ, "state", 24},
          {'p', keyZ, "state", 12},
          {'p', keyZ, "state", 12}}},
        {"octave up to the ceiling",
         {{'p', keyX, "state", 72}, {'p', keyX, "state", 84}, {'p', keyX, "state", 96}, {'p', keyX, "state", 96}}},
        {"velocity steps stop at 1",
         {{'p', keyMinus, "state", -1, 4},
          {'p', keyMinus, "state", -1, 3},
          {'p', keyMinus, "state", -1, 2},
          {'p', keyMinus, "state", -1, 1},
          {'p', keyMinus, "state", -1, 1},
          {'p', keyA, "on 60 16"}}},
        {"velocity steps stop at 9",
         {{'p', keyDigit1, "state", -1, 1},
          {'p', keyEquals, "state", -1, 2},
          {'p', keyDigit9, "state", -1, 9},
          {'p', keyEquals, "state", -1, 9},
          {'p', keyS, "on 62 127"}}},
        {"keys outside the map",
         {{'p', keyEscape, "pass"}, {'p', keyGrave, "pass"}, {'l', keyEscape, "none"}, {'l', keyGrave, "none"}}},
        {"octave and level keys hold nothing",
         {{'p', keyX, "state"}, {'l', keyX, "none"}, {'p', keyDigit1, "state"}, {'l', keyDigit1, "none"}}},
        {"lower and upper keys of the layout",
         {{'p', 8, "on 55 76"}, {'p', 42, "on 83 76"}, {'l', 42, "off 83"}, {'l', 8, "off 55"}}},
    };
    for (const Case& c : cases) {
        // A new engine per case keeps held notes and a shifted base out of the next one.
        MusicalTypingEngine engine;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const KeyStep& step = c.steps[i];
            const std::string got = step.action == 'p' ? describe(engine.press(step.key))
                                                       : describe(engine.lift(step.key));
            EXPECT_EQ(got, step.gives) << c.name << ", step " << i;
            if (step.base >= 0) {
                EXPECT_EQ(engine.baseNote.get(), step.base) << c.name << ", step " << i;
            }
            if (step.level >= 0) {
                EXPECT_EQ(engine.velocityLevel.get(), step.level) << c.name << ", step " << i;
            }
        }
    }
}

TEST(MusicalTypingEngine, HeldKeysAndDrain) {
    MusicalTypingEngine engine;
    engine.press(keyA);
    engine.press(keyS);
    EXPECT_TRUE(engine.isHeld(keyA));
    EXPECT_FALSE(engine.isHeld(keyZ));
    std::vector<std::uint8_t> drained = engine.drainHeldNotes();
    std::sort(drained.begin(), drained.end());
    EXPECT_EQ(drained, (std::vector<std::uint8_t>{60, 62}));
    EXPECT_TRUE(engine.downNotes().empty());
    // The drain also forgets the keys, so a later lift cannot give a second note-off.
    EXPECT_EQ(engine.lift(keyA), std::nullopt);

    // Two keys that recorded the same note give it twice.
    engine.map.noteOffsets[keyZ] = 0;
    engine.press(keyA);
    // Z is still the octave-down key of this map, yet it records 60: a note offset wins over the
    // octave role.
    engine.press(keyZ);
    EXPECT_EQ(engine.drainHeldNotes(), (std::vector<std::uint8_t>{60, 60}));
}

TEST(MusicalTypingEngine, RootOffsetIsClampedAndAppliedAsADifference) {
    MusicalTypingEngine engine;
    // 20 is clamped to 12, so the base goes from 60 to 72. -30 is then clamped to -12, and the
    // base moves by the difference, -12 - 12 = -24, to 48. A reset gives 60 plus the current
    // offset, again 48.
    engine.applyRootOffset(20);
    EXPECT_EQ(engine.rootOffset(), 12);
    EXPECT_EQ(engine.baseNote.get(), 72);
    engine.applyRootOffset(-30);
    EXPECT_EQ(engine.rootOffset(), -12);
    EXPECT_EQ(engine.baseNote.get(), 48);
    engine.reset();
    EXPECT_EQ(engine.baseNote.get(), 48);

    // A refused shift keeps the base but takes the offset.
    MusicalTypingEngine high;
    for (int i = 0; i < 3; ++i) high.press(keyX);
    ASSERT_EQ(high.baseNote.get(), 96);
    // The shift would lead to 108, past the ceiling of 96. The stored offset still counts at the
    // reset below, which gives 60 + 12 = 72 and brings level 4 back to 5.
    high.applyRootOffset(12);
    EXPECT_EQ(high.baseNote.get(), 96);
    EXPECT_EQ(high.rootOffset(), 12);
    high.press(keyMinus);
    high.press(keyA);
    high.reset();
    EXPECT_EQ(high.baseNote.get(), 72);
    EXPECT_EQ(high.velocityLevel.get(), 5);
    EXPECT_TRUE(high.downNotes().empty());
    EXPECT_EQ(high.rootOffset(), 12);
}

// pedalTransition compares the wanted state (option on and a key held) with the last one it
// reported, and returns a value only on a change. The call itself records the new state, so asking
// twice gives nullopt the second time.
TEST(MusicalTypingEngine, AutoPedalFollowsTheHeldKeys) {
    MusicalTypingEngine engine;
    engine.press(keyA);
    EXPECT_EQ(engine.pedalTransition(), std::nullopt);  // the option is off
    engine.lift(keyA);

    engine.autoPedalEnabled = true;
    engine.press(keyA);
    EXPECT_EQ(engine.pedalTransition(), true);
    EXPECT_TRUE(engine.isAutoPedalDown());
    engine.press(keyS);
    EXPECT_EQ(engine.pedalTransition(), std::nullopt);
    engine.lift(keyA);
    EXPECT_EQ(engine.pedalTransition(), std::nullopt);
    engine.lift(keyS);
    EXPECT_EQ(engine.pedalTransition(), false);

    engine.press(keyA);
    EXPECT_EQ(engine.pedalTransition(), true);
    // Turning the option off under a held key asks for a release, and turning it on again asks for
    // a press without a new key event.
    engine.autoPedalEnabled = false;
    EXPECT_EQ(engine.pedalTransition(), false);
    EXPECT_EQ(engine.pedalTransition(), std::nullopt);
    engine.autoPedalEnabled = true;
    EXPECT_EQ(engine.pedalTransition(), true);
    engine.drainHeldNotes();
    EXPECT_EQ(engine.pedalTransition(), false);
}

TEST(MusicalTypingEngine, EveryWriteOfAPublishedPropertyNotifies) {
    MusicalTypingEngine engine;
    std::vector<std::int64_t> levels;
    std::vector<int> bases;
    auto levelWatch = engine.velocityLevel.subscribe([&](const std::int64_t& level) { levels.push_back(level); });
    auto baseWatch = engine.baseNote.subscribe([&](const std::uint8_t& base) { bases.push_back(base); });
    // This writes 5 over 5 and is still reported, so a subscriber must not take a call as proof of
    // a different value. Subscribing itself reports nothing, or the list would hold two entries.
    engine.press(23);  // digit 5 at level 5
    EXPECT_EQ(levels, (std::vector<std::int64_t>{5}));
    engine.reset();
    EXPECT_EQ(levels, (std::vector<std::int64_t>{5, 5}));
    EXPECT_EQ(bases, (std::vector<int>{60}));
    for (int i = 0; i < 5; ++i) engine.press(keyZ);  // the fifth is refused and writes nothing
    EXPECT_EQ(bases, (std::vector<int>{60, 48, 36, 24, 12}));
}

TEST(MusicalTypingEngine, SettingsBringTheMapOffsetAndOption) {
    AppSettings settings;
    // Taken as it is, not normalised again.
    settings.musicalTypingMap = MusicalTypingMapSettings{{{keyA, 40}, {keyS, 2}}, 6, 7, 27, 24, {{keyDigit1, 0}}};
    settings.musicalTypingRootOffset = 5;
    settings.autoSustainEnabled = true;
    MusicalTypingEngine engine;
    engine.press(keyS);
    engine.applyTypingSettings(settings);
    EXPECT_EQ(engine.map, settings.musicalTypingMap);
    EXPECT_EQ(engine.rootOffset(), 5);
    EXPECT_EQ(engine.baseNote.get(), 65);
    EXPECT_TRUE(engine.autoPedalEnabled);
    EXPECT_TRUE(engine.isHeld(keyS));
    EXPECT_FALSE(engine.isAutoPedalDown());
    // S was held before the option came on, so the first call already asks for the pedal down;
    // isAutoPedalDown stays false until that call.
    EXPECT_EQ(engine.pedalTransition(), true);
    // The new offset made the base 65, and 65 + 40 = 105. Level 0 is then stored as it is and
    // plays at 16, the velocity of level 1.
    EXPECT_EQ(engine.press(keyA), Result::noteOn(105, 76));
    EXPECT_EQ(engine.press(keyDigit1), Result::stateChange());
    EXPECT_EQ(engine.velocityLevel.get(), 0);
    EXPECT_EQ(engine.currentVelocity(), 16);
    EXPECT_EQ(engine.lift(keyS), 62);  // started before the offset changed
}

TEST(MusicalTypingEngine, OffsetsOfAnUnnormalisedMapNeverWrap) {
    // With base 60, 68 gives 128 and -61 gives -1, just past the ends. 196 gives 256 and -316
    // gives -256, both of which would become 0 if cut to eight bits. The INT64 limits test the
    // addition itself, since INT64_MAX + 60 overflows.
    const std::int64_t offsets[] = {100, 68, -61, -100, 196, -316, INT64_MAX, INT64_MIN};
    for (std::int64_t offset : offsets) {
        MusicalTypingEngine engine;
        engine.map.noteOffsets = {{keyA, offset}};
        EXPECT_EQ(engine.press(keyA), Result::stateChange()) << offset;
        EXPECT_FALSE(engine.isHeld(keyA)) << offset;
        EXPECT_EQ(engine.lift(keyA), std::nullopt) << offset;
        EXPECT_TRUE(MusicalTypingEngine::coveredNotes(engine.map, 60, true).empty()) << offset;
    }
    // The ends of the range still play.
    MusicalTypingEngine engine;
    engine.map.noteOffsets = {{keyA, 67}, {keyS, -60}};
    EXPECT_EQ(engine.press(keyA), Result::noteOn(127, 76));
    EXPECT_EQ(engine.press(keyS), Result::noteOn(0, 76));
}

TEST(MusicalTypingEngine, CoveredNotes) {
    const auto& map = MusicalTypingMapSettings::defaults();
    // The 29 notes from 55 to 83, less the offsets without a key (-4, -2, 18, 20 and 22), leave
    // 24.
    std::set<std::uint8_t> atSixty;
    for (int note = 55; note <= 83; ++note)
        if (note != 56 && note != 58 && note != 78 && note != 80 && note != 82) atSixty.insert(note);
    EXPECT_EQ(MusicalTypingEngine::coveredNotes(map, 60, true), atSixty);
    EXPECT_EQ(atSixty.size(), 24u);

    // Offset 23 would reach 133, but notes above 127 are left out: 23 notes less two gaps leave
    // 21.
    std::set<std::uint8_t> atHundredTen;
    for (int note = 105; note <= 127; ++note)
        if (note != 106 && note != 108) atHundredTen.insert(note);
    EXPECT_EQ(MusicalTypingEngine::coveredNotes(map, 110, true), atHundredTen);
    EXPECT_EQ(atHundredTen.size(), 21u);

    EXPECT_TRUE(MusicalTypingEngine::coveredNotes(map, 60, false).empty());
    // At base 2 the twin offsets both give 5 and merge in the set, while -5 gives -3 and is left
    // out.
    const MusicalTypingMapSettings twins{{{1, 3}, {2, 3}, {3, -5}}, 6, 7, 27, 24, {}};
    EXPECT_EQ(MusicalTypingEngine::coveredNotes(twins, 2, true), (std::set<std::uint8_t>{5}));
}

}  // namespace
}  // namespace qarn
