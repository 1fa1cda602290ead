/*
 * Checks how loosely typed note data turns into a bounded note: pitch names and JSON values go in,
 * and a value or nullopt comes out. The object cases combine the rules for single fields with the
 * limits of the constructor. Most tests are tables that print the failing input, so a new rule
 * usually needs one more row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edit/NoteInput.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using NoteEditor::NoteInput;

TEST(NoteInputTest, PitchNameGrammar) {
    struct Case {
        const char* name;
        std::optional<uint8_t> pitch;
    };
    // The number is 12 * (octave + 1) plus the letter's semitone plus the sum of the accidentals:
    // C#b#4 gives 60 + 1 - 1 + 1 = 61. A missing octave counts as 4. A leading b is the letter and
    // a following b a flat, so bb3 is 48 + 11 - 1 = 58. Results outside 0 to 127 are refused, not
    // clamped: Cb-1 would be -1 and G#9 would be 128.
    const Case cases[] = {
        // clang-format off
        {"C4", 60},        {"c4", 60},          {"c#4", 61},        {"Db4", 61},        {"DB4", 61},
        {"Bb3", 58},       {"BB3", 58},         {"bb3", 58},        {"E#4", 65},        {"C-1", 0},
        {"G9", 127},       {"C", 60},           {"A", 69},          {" f#3 ", 54},      {"C##4", 62},
        {"Cb4", 59},       {"C4\t", 60},        {"\t C4 \t", 60},   {"C♯4", 61},        {"D♭4", 61},
        {"C#b#4", 61},     {"B-1", 11},         {"C-0", 12},        {"Cb", 59},         {"F#", 66},
        {"G#9", std::nullopt},   {"Cb-1", std::nullopt}, {"C10", std::nullopt},  {"H4", std::nullopt},
        {"C 4", std::nullopt},   {"", std::nullopt},     {"   ", std::nullopt},   {"C-", std::nullopt},
        {"C-a", std::nullopt},   {"C4\n", std::nullopt}, {"4C", std::nullopt},   {"C+4", std::nullopt},
        {"C44", std::nullopt},   {"Do4", std::nullopt},  {"C4#", std::nullopt},  {"C--1", std::nullopt},
        {"C\xff", std::nullopt}, {"Ｃ4", std::nullopt},  {"C４", std::nullopt},  {"#4", std::nullopt},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(NoteInput::midiNoteNumber(c.name), c.pitch) << '"' << c.name << '"';
}

TEST(NoteInputTest, ParseNoteField) {
    struct Case {
        const char* json;
        std::optional<int64_t> pitch;
    };
    // Numbers are cut towards zero but not limited to the MIDI range, so 200 comes back as 200.
    // Overflow depends on the type: the number 1e300 saturates, while a string of twenty nines
    // gives nullopt.
    const Case cases[] = {
        // clang-format off
        {"60", 60},           {"60.9", 60},      {"-3.7", -3},        {"200", 200},        {"true", 1},
        {"false", 0},         {"\"61\"", 61},    {"\" +61 \"", 61},   {"\"-5\"", -5},      {"\"C4\"", 60},
        {"\" db4\"", 61},     {"\"60.5\"", std::nullopt},             {"\"\"", std::nullopt},
        {"null", std::nullopt}, {"[60]", std::nullopt},               {"{\"note\":60}", std::nullopt},
        {"\"99999999999999999999\"", std::nullopt},                   {"1e300", INT64_MAX},
        // clang-format on
    };
    for (const Case& c : cases) {
        const Json value = json::parse(c.json);
        EXPECT_EQ(NoteInput::parseNoteField(&value), c.pitch) << c.json;
    }
    EXPECT_EQ(NoteInput::parseNoteField(nullptr), std::nullopt);
}

TEST(NoteInputTest, FromJson) {
    struct Case {
        const char* json;
        std::optional<NoteInput> note;
    };
    // Pitch and velocity are clamped, but a tick or duration that does not fit 32 bits refuses the
    // whole note, as does a duration of zero. Velocity and lyrics are lenient: a value of the
    // wrong type counts as absent, so the velocity "90" becomes 80.
    const Case cases[] = {
        {R"({"note":"C4","tick":0,"dur":480})", NoteInput(0, 480, 60, 80)},
        {R"({"note":60,"tick":"0","dur":480})", std::nullopt},
        {R"({"note":60,"tick":0,"dur":0})", std::nullopt},
        {R"({"note":200,"tick":0,"dur":10,"vel":-5})", NoteInput(0, 10, 127, 0)},
        {R"({"note":"60.5","tick":0,"dur":10})", std::nullopt},
        {R"({"note":-4,"tick":1.9,"dur":2.9,"vel":300})", NoteInput(1, 2, 0, 127)},
        {R"({"note":64,"tick":4294967295,"dur":4294967295,"vel":true})", NoteInput(4294967295u, 4294967295u, 64, 1)},
        {R"({"note":64,"tick":4294967296,"dur":1})", std::nullopt},
        {R"({"note":64,"tick":-1,"dur":1})", std::nullopt},
        {R"({"note":64,"tick":0,"dur":4294967296})", std::nullopt},
        {R"({"note":64,"tick":0,"dur":"480"})", std::nullopt},
        {R"({"note":64,"tick":0,"dur":1,"vel":"90"})", NoteInput(0, 1, 64, 80)},
        {R"({"note":64,"tick":0,"dur":1,"lyrics":"啊"})", NoteInput(0, 1, 64, 80, "啊")},
        {R"({"note":64,"tick":0,"dur":1,"lyrics":""})", NoteInput(0, 1, 64, 80, "")},
        {R"({"note":64,"tick":0,"dur":1,"lyrics":7})", NoteInput(0, 1, 64, 80)},
        {R"({"tick":0,"dur":1})", std::nullopt},
        {R"({"note":null,"tick":0,"dur":1})", std::nullopt},
        {R"({"note":64,"tick":1e300,"dur":1})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(NoteInput::fromJson(json::parse(c.json)), c.note) << c.json;
}

TEST(NoteInputTest, ConstructorClampsAndFingerprint) {
    // The arguments run tick, duration, pitch, velocity, lyrics. The constructor raises a zero
    // duration to 1, whereas fromJson refuses it.
    const NoteInput n(5, 0, 200, 255, std::nullopt);
    EXPECT_EQ(n.dur, 1u);
    EXPECT_EQ(n.note, 127);
    EXPECT_EQ(n.vel, 127);
    EXPECT_EQ(NoteEditor::fingerprint(NoteInput(0, 480, 60, 100)), "0-480-60-100-");
    EXPECT_EQ(NoteEditor::fingerprint(NoteInput(0, 480, 60, 100, "")), "0-480-60-100-");
    // Lyrics come last and unescaped; the four fields before them are plain digits, so a dash
    // inside the lyrics stays unambiguous.
    EXPECT_EQ(NoteEditor::fingerprint(NoteInput(4294967295u, 7, 0, 0, "la-la")), "4294967295-7-0-0-la-la");
}

TEST(NoteInputTest, ValidTickAndDuration) {
    // The values need names because the validators take pointers. One past 4294967295 must fail
    // and not wrap to 0.
    const Json zero = 0, one = 1.99, max = 4294967295u, over = 4294967296u, negative = -0.5, text = "5", yes = true;
    EXPECT_EQ(NoteInput::validTick(&zero), 0u);
    EXPECT_EQ(NoteInput::validTick(&negative), 0u);  // cut towards zero first
    EXPECT_EQ(NoteInput::validTick(&max), 4294967295u);
    EXPECT_EQ(NoteInput::validTick(&over), std::nullopt);
    EXPECT_EQ(NoteInput::validTick(&text), std::nullopt);
    EXPECT_EQ(NoteInput::validTick(&yes), 1u);
    EXPECT_EQ(NoteInput::validDuration(&zero), std::nullopt);
    EXPECT_EQ(NoteInput::validDuration(&one), 1u);
    EXPECT_EQ(NoteInput::validDuration(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qarn
