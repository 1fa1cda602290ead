/*
 * Compiles script texts and checks what they decide about single note or controller events. An
 * event is a MidiEnv, the answer a MidiResult that blocks or passes and may carry a pitch,
 * velocity or transpose. The tree walk serves as the reference against which the other forms of
 * evaluation are held, and routedNote adds the final pitch on top. Compiled expressions are shared
 * through a cache common to the whole process, so the fixture clears it around each test and
 * threads may use it at once. The last tests cover allocation and stack use during evaluation.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include "SmallStack.h"
#include "model/layers/MidiExpression.h"
#include "model/layers/MidiExpressionParser.h"
#include "support/AllocationProbe.h"

namespace qarn {
namespace {

using enum MidiExpressionDomain;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed compile is
// thus recorded here and the null result left for the caller to test before use.
std::shared_ptr<const MidiExpression> compiledOrFail(std::string_view text, MidiExpressionDomain domain) {
    auto result = MidiExpression::compile(text, domain);
    EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().description());
    return result.ok() ? result.value() : nullptr;
}

// The fields are pitch, velocity, channel, controller values, transpose, then controller number,
// value and bend. Channel 0 and an empty controller list apply unless a test builds its own
// MidiEnv; with the list empty, a ccN variable reads 0.
MidiEnv noteEvent(std::uint8_t pitch = 60, std::uint8_t velocity = 100, std::int64_t transpose = 0) {
    return MidiEnv{pitch, velocity, 0, {}, transpose, 0, 0, 8192};
}

// Pitch, velocity and transpose are filler here; bend defaults to 8192, the centre.
MidiEnv controlEvent(std::uint8_t number, std::uint8_t value, std::int64_t bend = 8192) {
    return MidiEnv{0, 0, 0, {}, 0, number, value, bend};
}

const MidiResult blocked{};
// An absent value means the script did not set it and the event's own stays in force, which is not
// the same as setting it to an equal number.
MidiResult passed(std::optional<std::uint8_t> pitch = std::nullopt, std::optional<std::uint8_t> velocity = std::nullopt,
                  std::optional<std::int64_t> transpose = std::nullopt) {
    return MidiResult{true, pitch, velocity, transpose};
}

// Leaves out pitch, velocity and transpose of a blocked result, so pitch = 72; block matches a
// plain block whatever was assigned first. The text also makes a failed comparison readable.
std::string describe(const MidiResult& r) {
    if (!r.pass) return "block";
    std::string out = "pass";
    if (r.pitch) out += " pitch " + std::to_string(*r.pitch);
    if (r.velocity) out += " velocity " + std::to_string(*r.velocity);
    if (r.transpose) out += " transpose " + std::to_string(*r.transpose);
    return out;
}

struct EvalCase {
    std::string text;
    MidiExpressionDomain domain;
    MidiEnv env;
    MidiResult expected;
};

// The compile cache outlives a single test. Without the reset before and after, the entry counts
// and the pointer comparisons below would depend on which tests ran earlier.
class MidiExpressionTest : public ::testing::Test {
protected:
    void SetUp() override { MidiExpression::resetCacheForTesting(); }
    void TearDown() override { MidiExpression::resetCacheForTesting(); }
};

// Reads of pitch and velocity give the event's values, not what the script assigned before: with
// velocity 50, velocity -= 30; velocity *= 2 yields 50 * 2 = 100, not 40. The last assignment
// wins, and a number as the final value is a chosen pitch, so pitch = 60; 72 ends at 72.
TEST_F(MidiExpressionTest, Evaluations) {
    static const std::array<std::uint8_t, 128> sustainDown = [] {
        std::array<std::uint8_t, 128> values{};
        values[64] = 127;
        return values;
    }();
    // Literals beyond the range of a double read as infinity.
    const std::string inf = "1" + std::string(400, '0');
    // Infinity minus infinity is not a number. The parentheses keep the subtraction together when
    // the text is placed next to another operator.
    const std::string nan = "(" + inf + " - " + inf + ")";
    // Pitch is held to 0 to 127, velocity to 1 to 127 and transpose to -48 to 48, with halves
    // rounded away from zero: -2.5 becomes -3 and 126.5 becomes 127. The remainder takes the sign
    // of its left side, so -7 % 3 is -1, and as a pitch that is 0. An assignment has the unclamped
    // number as its value: (velocity = 0) counts as false although the result carries velocity 1.
    // In controller scripts a number decides by being zero or not, while in note scripts 0 is a
    // pitch and passes.
    const EvalCase cases[] = {
        {"pitch + 12", note, noteEvent(), passed(72)},
        {"pitch + 12", note, noteEvent(120), passed(127)},
        {"velocity > 100 ? velocity = 100 : pass", note, noteEvent(60, 100), passed()},
        {"velocity > 100 ? velocity = 100 : pass", note, noteEvent(60, 110), passed(std::nullopt, 100)},
        {"if velocity < 80 { block } else if pitch > 84 { pitch = 84 }", note, noteEvent(60, 70), blocked},
        {"if velocity < 80 { block } else if pitch > 84 { pitch = 84 }", note, noteEvent(90, 90), passed(84)},
        {"if velocity < 80 { block } else if pitch > 84 { pitch = 84 }", note, noteEvent(60, 90), passed()},
        {"transpose = 12", note, noteEvent(), passed(std::nullopt, std::nullopt, 12)},
        {"transpose = 100", note, noteEvent(), passed(std::nullopt, std::nullopt, 48)},
        {"transpose = -2.5", note, noteEvent(), passed(std::nullopt, std::nullopt, -3)},
        {"transpose = 1 / 0", note, noteEvent(), passed(std::nullopt, std::nullopt, 0)},
        {"transpose = 0 - " + inf, note, noteEvent(), passed(std::nullopt, std::nullopt, -48)},
        {"pitch = 200", note, noteEvent(), passed(127)},
        {"pitch = -5", note, noteEvent(), passed(0)},
        {"velocity = 0", note, noteEvent(), passed(std::nullopt, 1)},
        {"velocity = 126.5", note, noteEvent(), passed(std::nullopt, 127)},
        {"velocity = 1.5", note, noteEvent(), passed(std::nullopt, 2)},
        {"pitch = 60; 72", note, noteEvent(), passed(72)},
        {"pitch = 72; block", note, noteEvent(), blocked},
        {"pitch = 60; velocity = pitch", note, noteEvent(64), passed(60, 64)},
        {"pitch = velocity = 300", note, noteEvent(), passed(127, 127)},
        {"velocity += 10", note, noteEvent(60, 120), passed(std::nullopt, 127)},
        {"velocity -= 30; velocity *= 2", note, noteEvent(60, 50), passed(std::nullopt, 100)},
        {"5 % 0", note, noteEvent(), passed(0)},
        {"-7 % 3", note, noteEvent(), passed(0)},
        {"7.5 % 2", note, noteEvent(), passed(2)},
        {"-7 % 3 == -1", note, noteEvent(), passed()},
        {"10 - 3 - 2 == 5 && 2 + 3 * 4 == 14", note, noteEvent(), passed()},
        {"cc64 > 63", note, noteEvent(), blocked},
        {"cc64 > 63", note, MidiEnv{60, 100, 0, sustainDown, 0, 0, 0, 8192}, passed()},
        {"cc127 == 0", note, MidiEnv{60, 100, 0, std::span(sustainDown).first(65), 0, 0, 0, 8192}, passed()},
        {"true && block", note, noteEvent(), blocked},
        {"pass || (velocity = 1)", note, noteEvent(), passed()},
        {"block && (velocity = 1)", note, noteEvent(), blocked},
        {"block || (velocity = 1)", note, noteEvent(), passed(std::nullopt, 1)},
        {"!block", note, noteEvent(), passed()},
        {"!pass", note, noteEvent(), blocked},
        {";", note, noteEvent(), passed()},
        {"{}", note, noteEvent(), passed()},
        {"if false { block }", note, noteEvent(), passed()},
        {"true ? pitch = 50 : pitch = 70", note, noteEvent(), passed(50)},
        {"(velocity = 0) ? block : pass", note, noteEvent(), passed(std::nullopt, 1)},
        {"transpose + 1", note, noteEvent(60, 100, -5), passed(0)},
        {"pitch == 60 && velocity >= 100 && channel == 0", note, noteEvent(), passed()},
        // A not-a-number value counts as true; comparisons with it are false.
        {nan + " ? pass : block", note, noteEvent(), passed()},
        {nan + " == " + nan, note, noteEvent(), blocked},
        {nan + " != 1", note, noteEvent(), passed()},
        {"!" + nan, note, noteEvent(), blocked},
        {nan, note, noteEvent(), passed(0)},
        {"pitch = " + inf, note, noteEvent(), passed(0)},
        {"velocity = 0 - " + inf, note, noteEvent(), passed(std::nullopt, 1)},
        // Controllers.
        {"cc != 64", control, controlEvent(64, 127), blocked},
        {"cc != 64", control, controlEvent(1, 127), passed()},
        {"if cc == 1 { block }", control, controlEvent(1, 10), blocked},
        {"if cc == 1 { block }", control, controlEvent(7, 10), passed()},
        {"cc != bendWheel", control, controlEvent(224, 64, 8192), blocked},
        {"value", control, controlEvent(7, 0), blocked},
        {"value", control, controlEvent(7, 1), passed()},
        {"0", control, controlEvent(7, 100), blocked},
        {nan, control, controlEvent(7, 100), passed()},
        {"bend - 8192", control, controlEvent(224, 64, 8192), blocked},
        {"bend - 8192", control, controlEvent(224, 0, 0), passed()},
    };
    for (const auto& c : cases) {
        auto expression = compiledOrFail(c.text, c.domain);
        if (!expression) continue;
        EXPECT_EQ(describe(expression->evaluate(c.env)), describe(c.expected)) << c.text;
        EXPECT_EQ(describe(expression->evaluateByWalking(c.env)), describe(c.expected)) << c.text;
        EXPECT_EQ(expression->passesControl(c.env), c.expected.pass) << c.text;
    }
}

TEST_F(MidiExpressionTest, CompiledFormsAgreeWithTheTreeWalk) {
    // Shapes the instruction list and the decision tree treat specially (fused tests, constant
    // operands, assignments of constants and of constant choices, dropped statement values,
    // short-circuits, jumps onto jumps, branches continued by more statements, tables of one
    // variable, comparisons of wide variables, scripts too branchy for a tree), each over a grid
    // of events: the evaluation, the instruction list alone, the pass alone and the routed note agree
    // with the walk.
    const std::string inf = "1" + std::string(400, '0');
    const std::string scripts[] = {
        "velocity < 20",
        "20 < velocity",
        "pitch > 84 ? pitch : 84",
        "cc64 > 63 ? 12 : true",
        "cc3 >= cc4 ? block : pitch * 0.5",
        "transpose = cc64 > 63 ? 12 : 0",
        "transpose = cc64 > 63 ? 12 : 0; pitch",
        "velocity = pitch > 60 ? 200 : -3; transpose = pitch < 30 ? -100 : 7.5",
        "pitch = velocity == 64 ? 1 : 2; block",
        "pitch = 84; velocity = velocity * 0.8",
        "pitch = pitch / 0; velocity = velocity % 0",
        "if velocity < 20 { block } else if pitch > 84 { pitch = 84; velocity = velocity * 0.8 } "
        "else { transpose = cc64 > 63 ? 12 : 0 }",
        "if pitch % 2 == 0 { if velocity > 50 { pass } } else { block }",
        "if !(pitch < 60) { 1 } else { 0 }",
        "pitch < 60 && velocity > 30 || cc1 == 0",
        "(pitch < 60 || block) && (velocity = 90)",
        "-pitch + -(velocity - channel) * 2 != transpose",
        "channel == 0 ? (transpose == 0 ? pass : block) : 5",
        "pitch - 1 - 2 - 3 - 4 - 5 - 6 - 7 - 8",
        "1 + (2 + (3 + (4 + (5 + (pitch + (velocity = 7))))))",
        "velocity = transpose = pitch = velocity + 12",
        "if pitch > 60 { velocity += 10 }",
        "if pitch > 60 { velocity += 10; }; ; transpose -= 1",
        "pitch = " + inf + "; velocity = 0 - " + inf + "; transpose = 1 / 0",
        "(" + inf + " - " + inf + ") > 1 ? block : pass",
        "cc != 64 && (cc != bendWheel || bend > 8192)",
        "value > 63 ? true : cc",
        "pitch = pitch + 12; velocity = velocity * 0.8",
        "transpose = cc3 % 5; velocity = cc1 / 100; pitch = channel - 3",
        "velocity = velocity / 0; transpose = transpose * 40",
        "(velocity = pitch + 1) > 60 ? pitch = cc70 - 0.5 : block",
        "pitch = cc127 * 2; velocity = cc64 + 0.5",
        "velocity = pitch - 0.5; pitch + 12",
        "transpose = velocity % 0.3; pitch < 64",
        "pitch = 40; velocity = 100; pass",
        "pitch > 64 ? 1 : 2",
        // Branches followed by more statements, values of one variable, constant and negated tests.
        "if pitch > 60 { velocity = 3 }; transpose = cc1 > 3 ? 1 : -1; pitch < 100",
        "if pitch > 60 { velocity = 3; block } else { pitch = 1 }; velocity = velocity * 1.5",
        "if pitch > 60 { } else { block }",
        "if pitch > 60 { velocity = 3 }",
        "pitch = 40; velocity + 1",
        "pitch = 40; (velocity + 1) * 0",
        "pitch % 2 == 0 ? velocity / 3 : cc7 - 60",
        "!(cc7 < 64 || !(channel != 2)) ? block : velocity = cc7 * cc7 / 100",
        "(velocity > 64 ? pitch > 30 : cc2 > 10) && 1 ? pass : block",
        "12 > pitch || 100 <= velocity",
        "cc100 > 5 || cc127 == 0 ? transpose = -cc127 : pitch = 0 - cc64",
        "true ? (false ? block : velocity = 200) : pass",
        "1 ? 2 : 3; pitch = 5; " + inf + " > pitch",
        "pitch + velocity",
        "pitch > velocity ? block : pass",
        "transpose > 0 ? block : transpose = 3",
        "-5 < transpose && transpose <= 2 ? 40 : 50",
        "bend >= 8192 && value > 3",
        "8192 < bend ? value : cc",
        "bend / 128 > value",
        "cc == bendWheel ? bend > 100 : !value",
        "channel % 3",
        "if pitch > 1 { pass }; if pitch > 2 { pass }; if pitch > 3 { pass }; if pitch > 4 { pass }; "
        "if pitch > 5 { pass }; if pitch > 6 { pass }; if pitch > 7 { velocity = 9 }",
    };
    std::array<std::uint8_t, 128> cc{};
    // 7 and 128 share no factor, so the 128 controllers get 128 different values: cc1 is 7, and
    // cc64 is 448 % 128 = 64, just over the 63 that scripts compare it with.
    for (std::size_t i = 0; i < cc.size(); ++i) cc[i] = static_cast<std::uint8_t>(i * 7 % 128);
    for (const std::string& text : scripts) {
        for (MidiExpressionDomain domain : allMidiExpressionDomains) {
            auto compiled = MidiExpression::compile(text, domain);
            if (!compiled.ok()) continue;  // a name of the other domain
            const auto& expression = *compiled.value();
            // 43 pitches, six velocities and three list lengths make 774 events per script and
            // domain. Velocities 19 and 20 straddle the velocity < 20 test, and a list of 65
            // values ends at cc64, so cc70, cc100 and cc127 read 0 there.
            for (int pitch = 0; pitch < 128; pitch += 3)
                for (int velocity : {0, 19, 20, 64, 100, 127})
                    for (std::size_t known : {std::size_t(0), std::size_t(65), cc.size()}) {
                        // The controller fields reuse the loop variables: velocity serves as
                        // controller number and pitch as value and, times 128, as bend, which
                        // reaches 126 * 128 = 16128 and so crosses 8192. The transpose runs from
                        // -2 to 2.
                        const MidiEnv env{std::uint8_t(pitch),
                                          std::uint8_t(velocity),
                                          std::uint8_t(pitch % 16),
                                          std::span(cc).first(known),
                                          pitch % 5 - 2,
                                          std::uint8_t(velocity),
                                          std::uint8_t(pitch),
                                          pitch * 128};
                        const MidiResult walked = expression.evaluateByWalking(env);
                        // The expected note is worked out from the walk: a pitch chosen by the
                        // script stays, and otherwise the event's pitch is shifted by the script's
                        // transpose or, without one, by the event's. At pitch 60 the event's is 60
                        // % 5 - 2 = -2, giving 58.
                        MidiResult routed = walked;
                        if (routed.pass && !routed.pitch)
                            routed.pitch = MidiExpression::clampedPitch(
                                double(env.pitch) + double(routed.transpose.value_or(env.transpose)));
                        ASSERT_EQ(describe(expression.evaluate(env)), describe(walked))
                            << text << " (" << toString(domain) << ") pitch " << pitch << " velocity " << velocity
                            << " controllers " << known;
                        // Runs the instruction list by itself; evaluate may answer from another
                        // compiled form, so a mistake in the list could stay hidden without this
                        // comparison.
                        ASSERT_EQ(describe(expression.evaluateByInstructions(env)), describe(walked))
                            << text << " (" << toString(domain) << ") pitch " << pitch << " velocity " << velocity
                            << " controllers " << known;
                        ASSERT_EQ(expression.passesControl(env), walked.pass)
                            << text << " (" << toString(domain) << ")";
                        ASSERT_EQ(describe(expression.routedNote(env)), describe(routed))
                            << text << " (" << toString(domain) << ") pitch " << pitch << " velocity " << velocity
                            << " controllers " << known;
                    }
        }
    }
}

// routedNote and routedPitch take the last step after evaluation: a chosen pitch is final,
// otherwise a single transpose is added, the script's or else the event's.
TEST_F(MidiExpressionTest, RoutedNotesApplyTranspositionOnlyWithoutAChosenPitch) {
    struct Case {
        const char* text;
        MidiEnv env;
        std::optional<std::uint8_t> pitch;  // absent: blocked
    };
    // 60 + INT64_MAX does not fit in 64 bits, so that row needs the sum to be formed without
    // integer overflow before it is held to 127.
    const Case cases[] = {
        {"pitch + 12", noteEvent(60, 100, 5), 72},      // a numeric result is final
        {"transpose = 12", noteEvent(60, 100, 0), 72},  // the script's transposition
        {"transpose = 12", noteEvent(60, 100, 5), 72},  // replaces the layer's
        {"pass", noteEvent(60, 100, 5), 65},
        {"pass", noteEvent(120, 100, 24), 127},
        {"pass", noteEvent(5, 100, -12), 0},
        {"pass", noteEvent(60, 100, INT64_MAX), 127},
        {"pass", noteEvent(60, 100, INT64_MIN), 0},
        {"pitch = 40; transpose = 12", noteEvent(60, 100, 5), 40},
        {"block", noteEvent(60, 100, 5), std::nullopt},
        {"velocity = 20", noteEvent(60, 100, 3), 63},
    };
    for (const auto& c : cases) {
        auto expression = compiledOrFail(c.text, note);
        if (!expression) continue;
        EXPECT_EQ(expression->routedPitch(c.env), c.pitch) << c.text;
    }
    auto velocity = compiledOrFail("velocity = 20", note);
    EXPECT_EQ(velocity->routedNote(noteEvent(60, 100, 3)), passed(63, 20));
    auto transpose = compiledOrFail("transpose = -7", note);
    // The script's -7 stands in for the event's 3, 60 - 7 = 53, and stays visible in the result
    // beside the finished pitch; adding it again would shift the note twice.
    EXPECT_EQ(transpose->routedNote(noteEvent(60, 100, 3)), passed(53, std::nullopt, -7));
}

TEST_F(MidiExpressionTest, ClampsAndExpressionProperties) {
    EXPECT_EQ(MidiExpression::clampedPitch(127.4), 127);
    EXPECT_EQ(MidiExpression::clampedPitch(0.5), 1);
    EXPECT_EQ(MidiExpression::clampedPitch(-0.5), 0);
    // Infinity and not-a-number go to the lowest value, whereas a huge finite number such as 1e300
    // goes to the highest. Clamping alone would put infinity at 127.
    EXPECT_EQ(MidiExpression::clampedPitch(INFINITY), 0);
    EXPECT_EQ(MidiExpression::clampedPitch(NAN), 0);
    EXPECT_EQ(MidiExpression::clampedPitch(1e300), 127);
    // 0.4 rounds to 0 and is raised to 1, since a note-on of velocity 0 means a release in MIDI.
    EXPECT_EQ(MidiExpression::clampedVelocity(0.4), 1);
    EXPECT_EQ(MidiExpression::clampedVelocity(INFINITY), 1);
    EXPECT_EQ(MidiExpression::clampedVelocity(126.5), 127);

    auto reads = compiledOrFail("velocity = cc11 * 2", note);
    EXPECT_TRUE(reads->usesControlState());
    EXPECT_FALSE(compiledOrFail("pitch > 60 ? velocity = 1 : pass", note)->usesControlState());
    // A controller read in one branch is enough, whether or not the event at hand takes that
    // branch.
    EXPECT_TRUE(compiledOrFail("if pitch > 1 { pass } else { pitch = 60; velocity = cc7 }", note)->usesControlState());
    EXPECT_EQ(reads->source(), "velocity = cc11 * 2");
    EXPECT_EQ(reads->domain(), note);
    EXPECT_EQ(reads->body().description(), "(= velocity (* cc11 2.0))");

    EXPECT_EQ(MidiExpression::completionWords(control),
              (std::vector<std::string>{"if", "else", "pass", "block", "true", "false", "cc", "value", "channel"}));
    // Lists four controllers as suggestions; scripts accept cc0 to cc127 all the same. Comparing
    // vectors pins the order of the words as well.
    EXPECT_EQ(MidiExpression::completionWords(note),
              (std::vector<std::string>{"if", "else", "pass", "block", "true", "false", "pitch", "velocity", "channel",
                                        "transpose", "cc1", "cc7", "cc11", "cc64"}));
}

TEST_F(MidiExpressionTest, CompileCachePolicy) {
    auto first = compiledOrFail("pitch > 60", note);
    EXPECT_EQ(compiledOrFail("pitch > 60", note), first);  // the same object
    EXPECT_EQ(MidiExpression::cachedExpressionCount(), 1u);
    // The same text for the other domain is another entry.
    EXPECT_TRUE(MidiExpression::compile("channel > 0", note).ok());
    EXPECT_TRUE(MidiExpression::compile("channel > 0", control).ok());
    EXPECT_EQ(MidiExpression::cachedExpressionCount(), 3u);
    // Texts are cached exactly as given: a blank around the text is another entry.
    EXPECT_NE(compiledOrFail(" pitch > 60", note), first);
    EXPECT_EQ(MidiExpression::cachedExpressionCount(), 4u);
    // Failures are never cached.
    EXPECT_FALSE(MidiExpression::compile("pitch >", note).ok());
    // Valid as a note script and cached as such above, but pitch is unknown to controllers; the
    // note entry must not be handed out for them.
    EXPECT_FALSE(MidiExpression::compile("pitch > 60", control).ok());
    EXPECT_EQ(MidiExpression::cachedExpressionCount(), 4u);

    // Filling the cache to its capacity keeps everything; the next distinct text empties it.
    MidiExpression::resetCacheForTesting();
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(MidiExpression::compile("pitch + " + std::to_string(i), note).ok());
    EXPECT_EQ(MidiExpression::cachedExpressionCount(), 128u);
    auto kept = compiledOrFail("pitch + 5", note);
    EXPECT_EQ(MidiExpression::cachedExpressionCount(), 128u);  // a hit adds nothing
    // The 129th text finds the cache full: all entries go at once and the new one is left alone,
    // which gives a count of 1 rather than 128 as dropping the oldest would.
    EXPECT_TRUE(MidiExpression::compile("pitch + 128", note).ok());
    EXPECT_EQ(MidiExpression::cachedExpressionCount(), 1u);
    // Expressions handed out stay valid after they leave the cache.
    EXPECT_EQ(kept->evaluate(noteEvent()).pitch, 65);
    // kept is still alive, so its address cannot be reused and an unequal pointer shows a fresh
    // compile.
    EXPECT_NE(compiledOrFail("pitch + 5", note), kept);
}

TEST_F(MidiExpressionTest, CompiledTrimsAndTurnsFailuresIntoNothing) {
    EXPECT_EQ(MidiExpression::compiled(std::nullopt, note), nullptr);
    EXPECT_EQ(MidiExpression::compiled("", note), nullptr);
    // White space beyond ASCII is trimmed as well, so this text counts as blank.
    EXPECT_EQ(MidiExpression::compiled(" \n\t\xE2\x80\xA8 ", note), nullptr);
    EXPECT_EQ(MidiExpression::compiled("pitch >", note), nullptr);
    auto trimmed = MidiExpression::compiled("\n  pitch + 1 \r\n", note);
    ASSERT_NE(trimmed, nullptr);
    EXPECT_EQ(trimmed->source(), "pitch + 1");
    // Trimming happens before the cache lookup, so the padded text shares the entry of the bare
    // one. compile itself would keep two entries.
    EXPECT_EQ(trimmed, compiledOrFail("pitch + 1", note));
}

TEST_F(MidiExpressionTest, CompilesConcurrentlyFromManyThreads) {
    std::vector<std::thread> threads;
    // Threads count failures here and the main thread does the checking once they have joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            // Each thread goes through 300 different texts, since 7 and 300 share no factor, and
            // then repeats 100 of them. That is more than the cache holds, so it is emptied during
            // the run while other threads may be looking up or evaluating. The numbers of the
            // threads overlap, which makes them ask for equal texts.
            for (int i = 0; i < 400; ++i) {
                auto result = MidiExpression::compile("pitch + " + std::to_string((i * 7 + t) % 300), note);
                // Pitch 0 plus the number gives the number itself, up to the clamp at 127.
                if (!result.ok() || result.value()->evaluate(noteEvent(0)).pitch != std::min((i * 7 + t) % 300, 127))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(MidiExpression::cachedExpressionCount(), MidiExpression::cacheCapacity);
}

TEST_F(MidiExpressionTest, EvaluationAllocatesNothing) {
    const char* scripts[] = {
        "if velocity < 80 { block } else if pitch > 84 { pitch = 84 } else { velocity = cc11 * 2; transpose = -12 }",
        "pitch == 36 || pitch == 38 || pitch == 42 ? velocity += 10 : block",
        "pitch = velocity = (cc64 > 63) ? 100 : 50 % 7",
    };
    std::array<std::uint8_t, 128> cc{};
    cc[11] = 40;
    std::vector<std::shared_ptr<const MidiExpression>> expressions;
    // Compiling builds strings and trees, so it has to be done before the probe starts counting.
    for (const char* s : scripts) expressions.push_back(compiledOrFail(s, note));
    auto controller = compiledOrFail("cc != bendWheel && value > 3 || bend > 9000", control);

    std::size_t allocations = 0;
    int passes = 0;
    {
        qarn::testing::AllocationProbe probe;
        for (int pitch = 0; pitch < 128; ++pitch) {
            for (const auto& e : expressions) {
                MidiEnv env{static_cast<std::uint8_t>(pitch), static_cast<std::uint8_t>(pitch), 0, cc, 3, 0, 0, 8192};
                passes += e->evaluate(env).pass;
                passes += e->routedNote(env).pass;
                passes += e->routedPitch(env).has_value();
            }
            passes += controller->passesControl(controlEvent(static_cast<std::uint8_t>(pitch), 10, pitch * 128));
        }
        // Read before the gtest macros run, as they may allocate themselves.
        allocations = probe.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Shows that the loop did reach passing results and did not count a run in which everything
    // was blocked.
    EXPECT_GT(passes, 0);
}

TEST_F(MidiExpressionTest, DeepestAcceptedScriptsEvaluate) {
    // The deepest trees the parser accepts evaluate without trouble, on a small thread stack.
    const int bound = MidiExpressionParser::maxExpressionDepth;
    std::string run = "pitch";
    // Starts at 1 because pitch itself is a level: bound - 1 subtractions make a tree exactly
    // bound high, the most the parser accepts.
    for (int i = 1; i < bound; ++i) run += " - 1";
    std::string links;
    for (int i = 1; i < bound; ++i) links += "velocity = ";
    links += "pitch";
    auto deepRun = compiledOrFail(run, note);
    auto deepLinks = compiledOrFail(links, note);
    ASSERT_TRUE(deepRun && deepLinks);
    std::optional<std::uint8_t> runPitch, linkVelocity;
    testutil::runOnSmallStack(
        [&] {
            // Just the evaluation runs on the 64 KiB stack; parsing and compiling are done by
            // then.
            runPitch = deepRun->evaluate(noteEvent(127)).pitch;
            linkVelocity = deepLinks->evaluate(noteEvent(90)).velocity;
        },
        64 * 1024);
    EXPECT_EQ(runPitch, 0);  // 127 - 255 clamps to 0
    // The value of pitch travels through each link unchanged, so 90 arrives.
    EXPECT_EQ(linkVelocity, 90);
}

}  // namespace
}  // namespace qarn
