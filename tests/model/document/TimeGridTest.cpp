/*
 * Checks the conversions between bars, ticks and seconds, along with the small musical helpers and
 * JSON forms built around them. Bar cases go through signature lists and time cases through tempo
 * lists; the main tables run each pair both ways, so a row proves the two directions are inverses
 * for that input. The numbers rest on 480 ticks to a quarter note, which makes a 4/4 bar 1920
 * ticks, and on 120 as the tempo when no slot is given. Later tests cover degenerate, non-finite
 * and negative values, where the results follow special rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/document/AppConstants.h"
#include "model/document/KeySlot.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/Json.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using namespace AppConstants;
using Signatures = std::vector<TimeSignatureSlot>;
using Tempos = std::vector<TempoSlot>;

TEST(TimeGrid, BarsAndTicksOverSignatureLists) {
    // Each row is read in both directions. With 4/4 until tick 1920 and 3/4 after it, bar 2 is
    // 1920 + 1440 = 3360; a 7/8 bar is 7 * 240 = 1680 ticks, so two of them also end at 3360.
    struct Case {
        Signatures signatures;
        double bar;
        double tick;
    };
    const std::vector<Case> cases = {
        {{}, 1, 1920},
        {{}, 0.5, 960},
        {{TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(1920, 3, 4)}, 2, 3360},
        {{TimeSignatureSlot(0, 6, 8)}, 1, 1440},
        {{TimeSignatureSlot(0, 7, 8)}, 2, 3360},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(barToTick(c.bar, c.signatures), c.tick);
        EXPECT_DOUBLE_EQ(tickToBar(c.tick, c.signatures), c.bar);
    }
    // A change off the bar line leaves a fractional bar before it.
    EXPECT_DOUBLE_EQ(barToTick(1, {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(960, 3, 4)}), 1680);
    // Negative bars extend backwards from tick 0, but the reverse conversion stops at 0 for
    // negative or NaN ticks, so the two are inverses only from zero upwards.
    EXPECT_DOUBLE_EQ(barToTick(-1, {TimeSignatureSlot(0, 4, 4)}), -1920);
    EXPECT_EQ(tickToBar(0, {}), 0);
    EXPECT_EQ(tickToBar(-5, {}), 0);
    EXPECT_EQ(tickToBar(std::nan(""), {}), 0);
}

TEST(TimeGrid, EffectiveSignaturesKeepTheLastAtOneTick) {
    TimeSignatureSlot first(0, 3, 4), second(0, 5, 4), later(1920, 6, 8);
    // The input is deliberately out of order: the result must be sorted by tick, and of the two
    // slots at tick 0 the one later in the list wins.
    auto effective = effectiveTimeSignatures({later, first, second});
    ASSERT_EQ(effective.size(), 2u);
    EXPECT_EQ(effective[0], second);
    EXPECT_EQ(effective[1], later);
    EXPECT_TRUE(effectiveTimeSignatures({}).empty());
    auto fallback = timeSignature(3, {});
    EXPECT_EQ(fallback.beatsPerBar, 4);
    EXPECT_EQ(fallback.tick, 0);
}

TEST(TimeGrid, DegenerateSignaturesAndTemposStayFinite) {
    // Zero beats make a bar of zero ticks, and a zero tempo makes a beat of endless length. Either
    // would put a division by zero into the conversion unless it is guarded.
    Signatures zeroBeats = {TimeSignatureSlot(0, 0, 4), TimeSignatureSlot(1920, 4, 4)};
    EXPECT_TRUE(std::isfinite(barToTick(3, zeroBeats)));
    EXPECT_TRUE(std::isfinite(tickToBar(5000, zeroBeats)));
    Tempos zeroTempo = {TempoSlot(0, 0), TempoSlot(960, 120)};
    EXPECT_TRUE(std::isfinite(tickToSec(1920, zeroTempo)));
    EXPECT_TRUE(std::isfinite(secToTick(3, zeroTempo)));
    EXPECT_TRUE(std::isfinite(tickToSec(480, {TempoSlot(0, 0)})));
    // A beat unit of zero is ignored, as documented.
    EXPECT_DOUBLE_EQ(ticksPerBar(3, 0), 1440);

    // Non-finite values are guarded like zero.
    const double inf = std::numeric_limits<double>::infinity();
    for (double tempo : {inf, -inf, std::nan("")}) {
        SCOPED_TRACE(tempo);
        // The default 120 takes over: 960 ticks are two beats, or one second.
        EXPECT_DOUBLE_EQ(tickToSec(960, {TempoSlot(0, tempo)}), 1.0);
        EXPECT_DOUBLE_EQ(secToTick(1.0, {TempoSlot(0, tempo)}), 960);
    }
    // An infinite third argument makes the bar one tick long, not 1920.
    EXPECT_DOUBLE_EQ(barToTick(1, {TimeSignatureSlot(0, 4, 4)}, inf), 1.0);
}

TEST(TimeGrid, NegativeTemposAndBarLengthsFollowTheFormulas) {
    // A negative tempo runs the clock backwards; it is not replaced by the default.
    EXPECT_DOUBLE_EQ(tickToSec(960, {TempoSlot(0, -60)}), -2.0);
    // One second at -60 is minus one beat, hence -480 ticks.
    EXPECT_DOUBLE_EQ(secToTick(1.0, {TempoSlot(0, -60)}), -480);
    const Tempos mixed = {TempoSlot(0, 120), TempoSlot(960, -120)};
    // The first 960 ticks add 1.0 second at 120, and the next 480 take 0.5 away at -120.
    EXPECT_DOUBLE_EQ(tickToSec(1440, mixed), 1.0 - 0.5);
    // A negative bar length gives positions measured in negative bars.
    EXPECT_DOUBLE_EQ(barToTick(1, {TimeSignatureSlot(0, -4, 4)}), -1920);
    EXPECT_DOUBLE_EQ(tickToBar(1920, {TimeSignatureSlot(0, -4, 4)}), -1);
    // A bar of -3/8 is -720 ticks, so two give -1440.
    EXPECT_DOUBLE_EQ(barToTick(2, {TimeSignatureSlot(0, -3, 8)}), -1440);
    EXPECT_DOUBLE_EQ(barToTick(1, {TimeSignatureSlot(0, 4, 4)}, -480), -1920);
}

TEST(TimeGrid, TicksAndSeconds) {
    struct Case {
        Tempos tempos;
        double tick;
        double seconds;
    };
    // With two slots the time counts from the first one: tick 2400 is 960 ticks at 120 (1.0
    // second) plus 480 ticks at 60 (1.0 second).
    const std::vector<Case> cases = {
        {{}, 960, 1.0},
        {{TempoSlot(960, 60)}, 480, 1.0},  // a single slot rules from tick 0
        {{TempoSlot(960, 120), TempoSlot(1920, 60)}, 1920, 1.0},
        {{TempoSlot(960, 120), TempoSlot(1920, 60)}, 2400, 2.0},
        {{TempoSlot(960, 120), TempoSlot(1920, 60)}, 2160, 1.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(tickToSec(c.tick, c.tempos), c.seconds) << c.tick;
        EXPECT_DOUBLE_EQ(secToTick(c.seconds, c.tempos), c.tick) << c.seconds;
    }
    Tempos twoSlots = {TempoSlot(960, 120), TempoSlot(1920, 60)};
    EXPECT_EQ(tickToSec(500, twoSlots), 0);  // the clock starts at the first slot
    // Second 0 maps to tick 0 and not to the first slot at 960, so the round trip does not hold at
    // the very start.
    EXPECT_EQ(secToTick(0, twoSlots), 0);
    EXPECT_EQ(secToTick(-1, twoSlots), 0);
    EXPECT_EQ(tickToSec(-10, {}), 0);
    EXPECT_DOUBLE_EQ(audioClipEndTick(0, 1.0, {TempoSlot(0, 120)}), 960);
    EXPECT_DOUBLE_EQ(audioClipEndTick(700, 0, {}), 700);
    // Three bars back from 960 would be -4800; the result is held at 0.
    EXPECT_DOUBLE_EQ(startTickShiftedByBars(960, -3, {}), 0);
}

TEST(TimeGrid, ChordLengthsAndVoiceLimits) {
    struct Case {
        double tempo;
        int64_t beats, unit;
        double bars;
    };
    // The limits are inclusive and depend on the signature: 120 gives a whole bar in 4/4 while
    // 119.9 gives half, yet in 3/4 a tempo of 80 is enough for the whole bar. NaN must land on the
    // half bar too.
    const std::vector<Case> cases = {{120, 4, 4, 1}, {119.9, 4, 4, 0.5}, {160, 4, 4, 2},
                                     {150, 3, 4, 2}, {80, 3, 4, 1},      {79, 3, 4, 0.5},
                                     {200, 6, 8, 1}, {139, 6, 8, 0.5},   {std::nan(""), 4, 4, 0.5}};
    for (const auto& c : cases) EXPECT_EQ(chordDurationBars(c.tempo, c.beats, c.unit), c.bars) << c.tempo;
    EXPECT_EQ(clampedPlaybackVoiceLimit(10), 64);
    EXPECT_EQ(clampedPlaybackVoiceLimit(300), 256);
    EXPECT_EQ(clampedPlaybackVoiceLimit(128), 128);
}

TEST(TimeGrid, NoteMapHoldsOnlyItsSpellings) {
    EXPECT_EQ(noteMap().size(), 17u);
    EXPECT_EQ(pitchClass("Db"), 1);
    EXPECT_EQ(pitchClass("B"), 11);
    EXPECT_FALSE(pitchClass("E#"));
    EXPECT_FALSE(pitchClass("c"));
}

TEST(TimeGrid, SlotJsonIsLenientButTyped) {
    auto tempo = testing::readRecord<TempoSlot>("{}");
    EXPECT_EQ(tempo.tick, 0);
    EXPECT_EQ(tempo.tempo, 120);
    // A record without an id gets a fresh one on each read, so two reads of the same text differ.
    EXPECT_NE(tempo.id, testing::readRecord<TempoSlot>("{}").id);
    EXPECT_THROW(testing::readRecord<TempoSlot>(R"({"tempo": "fast"})"), JsonError);
    EXPECT_EQ(testing::readRecord<KeySlot>(R"({"tick": null})").key, "C");
    EXPECT_THROW(testing::readRecord<TimeSignatureSlot>(R"({"beatsPerBar": 3.5})"), JsonError);

    TimeSignatureSlot slot(960, 6, 8);
    auto back = TimeSignatureSlot::fromJson(slot.toJson());
    EXPECT_EQ(back, slot);
    EXPECT_EQ(testing::keysOf(KeySlot(0, "F#").toJson()), (std::vector<std::string>{"id", "key", "tick"}));
}

}  // namespace
}  // namespace qarn
