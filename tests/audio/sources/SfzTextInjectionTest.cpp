// Load-time edits of SFZ text: markers, placement, line ends and the oscillator stand-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/sources/SfzTextInjection.h"
#include "audio/sources/SoundLoadInjection.h"
#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"

namespace qarn {
namespace {

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" in "aaa" gives 2. The markers and opcodes searched for below can't overlap themselves, so
// for them it is a plain count.
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// The exact block for a range of 12 semitones: 12 * 100 = 1200 cents up and down. Its first
// newline belongs to the block and ends whatever line precedes it, so an empty line appears after
// text that already ends in a newline.
const std::string kBendBlock =
    "\n// qarn-bend-range-injected\nbend_up=1200\nbend_down=-1200\nbend_smooth=0\n// qarn-bend-inject-END\n";

// Expands the text and then parses it, so a test can compare what the engine reads rather than the
// characters. When the expansion gives nothing, the result is a default instrument, which can be
// compared without a failure branch.
sfz::ParsedInstrument read(const std::string& text) {
    const auto expanded = sfz::Preprocessor::expand(text, {});
    return expanded ? sfz::Parser::parse(expanded->text) : sfz::ParsedInstrument{};
}

TEST(SfzTextInjection, ClampsMillisecondsToTheirRanges) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> in;
        std::optional<double> attack, release;
    };
    // The order is input, attack, release. 7300.4 stops at the upper limits 2000 and 5000, and -3
    // rises to 0. Infinity and NaN become empty instead of a limit, as a missing value does, and
    // 12.5 rounds to 13.
    const Case cases[] = {
        {7300.4, 2000, 5000}, {-3, 0, 0}, {inf, {}, {}}, {std::nan(""), {}, {}}, {{}, {}, {}}, {12.5, 13, 13},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SoundEnvelopeForLoad::clampedAttackMs(c.in), c.attack);
        EXPECT_EQ(SoundEnvelopeForLoad::clampedReleaseMs(c.in), c.release);
    }
    // The model's floats obey the same limits: 2500 drops to 2000, and 4999.6 rounds to 5000,
    // which is still allowed.
    EXPECT_EQ(SoundEnvelopeForLoad::attackMsFromModel(2500.0f), 2000);
    EXPECT_EQ(SoundEnvelopeForLoad::releaseMsFromModel(4999.6f), 5000);
    EXPECT_EQ(SoundEnvelopeForLoad::releaseMsFromModel(std::numeric_limits<float>::infinity()), std::nullopt);
}

TEST(SfzTextInjection, SecondsHaveSixDigits) {
    // Milliseconds become seconds in fixed notation, so 5 is written as 0.005000. A negative time
    // is written as zero.
    EXPECT_EQ(SfizzEnvelopeInjection::seconds(5), "0.005000");
    EXPECT_EQ(SfizzEnvelopeInjection::seconds(1500), "1.500000");
    EXPECT_EQ(SfizzEnvelopeInjection::seconds(0), "0.000000");
    EXPECT_EQ(SfizzEnvelopeInjection::seconds(-7), "0.000000");
}

// The block goes last under a <global> because a later opcode replaces an earlier one of the same
// name there, so the injected range wins over the file's own. A second <global> starts afresh for
// the regions after it, which is why it needs its own copy.
TEST(SfzTextInjection, BendBlockEndsEveryGlobalHeader) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string b = kBendBlock;
    const Case cases[] = {
        // The usual layout without <global>: a new one before the first header reaches every region.
        {"<group> lovel=1\n<region> sample=a.wav\n<region> sample=b.wav",
         "<global>" + b + "<group> lovel=1\n<region> sample=a.wav\n<region> sample=b.wav"},
        // Opcodes ahead of every header are read by none, and stay so.
        {"volume=3\n<region> sample=a.wav", "volume=3\n<global>" + b + "<region> sample=a.wav"},
        {"volume=3", "volume=3"},
        {"<global>\n<group>\n<region> sample=a.wav", "<global>\n" + b + "<group>\n<region> sample=a.wav"},
        // A <global> with opcodes takes the block after them; no second <global> that the file's own would undo.
        {"<global> volume=-6\n<region> sample=a.wav", "<global> volume=-6\n" + b + "<region> sample=a.wav"},
        // The engine starts a header at every "<" that a ">" closes on its line: the block goes between.
        {"<global> volume=-6 <region> sample=a.wav", "<global> volume=-6 " + b + "<region> sample=a.wav"},
        {"<global>\n<region> sample=a.wav\n<global>\n<region> sample=b.wav",
         "<global>\n" + b + "<region> sample=a.wav\n<global>\n" + b + "<region> sample=b.wav"},
    };
    // The edit returns an optional, so an empty result fails against the expected string as well.
    // The text "volume=3" is thus a success that changes nothing, not a refusal.
    for (const Case& c : cases) EXPECT_EQ(SfizzBendRangeInjection::inject(c.text, 12), c.expected) << c.text;
}

TEST(SfzTextInjection, BendReinjectionReplaces) {
    const auto first = SfizzBendRangeInjection::inject("<global>\n<region> sample=a.wav\n", 2);
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("bend_up=200\nbend_down=-200\n"), std::string::npos);
    // The first block holds 200 cents for 2 semitones. This call has to take it out before adding
    // 1200, otherwise the marker and bend_up= would both be found twice.
    const auto second = SfizzBendRangeInjection::inject(*first, 12);
    ASSERT_TRUE(second);
    // The end marker reads qarn-bend-inject-END and doesn't match this text, so one block counts
    // as one.
    EXPECT_EQ(occurrences(*second, "qarn-bend-range-injected"), 1u);
    EXPECT_EQ(occurrences(*second, "bend_up="), 1u);
    EXPECT_NE(second->find("bend_up=1200"), std::string::npos);
    EXPECT_EQ(SfizzBendRangeInjection::inject(*second, 12), second);
    // Zero and 25 semitones are refused although the text has a header to work with; 24, or 2400
    // cents, is still accepted.
    EXPECT_EQ(SfizzBendRangeInjection::inject("<region>", 0), std::nullopt);
    EXPECT_EQ(SfizzBendRangeInjection::inject("<region>", 25), std::nullopt);
    EXPECT_EQ(SfizzBendRangeInjection::cents(24), 2400);
    EXPECT_EQ(SfizzBendRangeInjection::cents(25), std::nullopt);
}

TEST(SfzTextInjection, EnvelopeGoesAtEveryRegionEnd) {
    const std::string text = "<group>\n<region> sample=a.wav\nvolume=-3\n<region> sample=b.wav\n";
    const auto edited = SfizzEnvelopeInjection::inject(text, 0, 1500);
    ASSERT_TRUE(edited);
    const std::string block =
        "\n// qarn-env-injected\nampeg_attack=0.000000\nampeg_release=1.500000\n// qarn-env-inject-END\n";
    // A region ends just before the next header or at the end of the text, so volume=-3 on the
    // line below the first header still comes before the injected opcodes. The 0 ms attack is
    // written out, since zero is a value and differs from an absent time.
    EXPECT_EQ(*edited, "<group>\n<region> sample=a.wav\nvolume=-3\n" + block + "<region> sample=b.wav\n" + block);
    // Re-injecting replaces; an attack alone gives only the attack line.
    const auto again = SfizzEnvelopeInjection::inject(*edited, 5, std::nullopt);
    ASSERT_TRUE(again);
    // Two regions give two markers. The release lines are gone because the old blocks are removed
    // whole, not merged with the new values.
    EXPECT_EQ(occurrences(*again, "qarn-env-injected"), 2u);
    EXPECT_EQ(occurrences(*again, "ampeg_release"), 0u);
    EXPECT_EQ(occurrences(*again, "ampeg_attack=0.005000"), 2u);
    // Two regions on one line both get the envelope.
    const auto sameLine = SfizzEnvelopeInjection::inject("<region> sample=a.wav <region> sample=b.wav", 10, {});
    ASSERT_TRUE(sameLine);
    EXPECT_EQ(occurrences(*sameLine, "ampeg_attack=0.010000"), 2u);
    // A malformed header still ends the region for the engine: the lines go before it.
    EXPECT_EQ(
        SfizzReverseInjection::inject("<region> sample=a.wav\n<> x=1"),
        "<region> sample=a.wav\n\n// qarn-reverse-injected\ndirection=reverse\n// qarn-reverse-inject-END\n<> x=1");
}

TEST(SfzTextInjection, EditsThatCannotApplyGiveNothing) {
    // Unlike the clamping helpers, the edit refuses a time that is out of range: 2001 is one above
    // the attack's limit, and 5001 one above the release's.
    EXPECT_EQ(SfizzEnvelopeInjection::inject("<region> sample=a.wav", 2001, {}), std::nullopt);
    EXPECT_EQ(SfizzEnvelopeInjection::inject("<region> sample=a.wav", {}, 5001), std::nullopt);
    EXPECT_EQ(SfizzEnvelopeInjection::inject("<region> sample=a.wav", -1, {}), std::nullopt);
    EXPECT_EQ(SfizzEnvelopeInjection::inject("<region> sample=a.wav", {}, {}), std::nullopt);
    // The envelope and reverse edits need a region to end, so a <group> or <global> alone gives
    // nothing, while the bend edit accepts such texts.
    EXPECT_EQ(SfizzEnvelopeInjection::inject("<group> sample=a.wav", 10, {}), std::nullopt);
    EXPECT_EQ(SfizzReverseInjection::inject("<global>\nvolume=1"), std::nullopt);
}

TEST(SfzTextInjection, LineEndsAreKept) {
    const std::string crlf = "<global>\r\n<region> sample=a.wav\r\n";
    for (const auto& edited : {SfizzBendRangeInjection::inject(crlf, 3), SfizzEnvelopeInjection::inject(crlf, 1, 2),
                               SfizzReverseInjection::inject(crlf)}) {
        ASSERT_TRUE(edited);
        // Equal counts mean that no line feed stands without its carriage return, so the inserted
        // lines use the text's own line ends.
        EXPECT_EQ(occurrences(*edited, "\n"), occurrences(*edited, "\r\n")) << *edited;
        EXPECT_TRUE(edited->ends_with("\r\n"));
    }
    // Without a final line end, the block's leading newline closes the sample line; otherwise the
    // start marker would run on from the sample's name.
    const auto noFinal = SfizzReverseInjection::inject("<region> sample=a.wav");
    EXPECT_EQ(noFinal,
              "<region> sample=a.wav\n// qarn-reverse-injected\ndirection=reverse\n// qarn-reverse-inject-END\n");
    const auto oneFinal = SfizzReverseInjection::inject("<region> sample=a.wav\n");
    ASSERT_TRUE(oneFinal);
    EXPECT_TRUE(oneFinal->ends_with("END\n"));
    EXPECT_EQ(SfizzReverseInjection::inject(*oneFinal), oneFinal);
}

TEST(SfzTextInjection, StrippingRemovesOnlyInsertedBlocks) {
    EXPECT_EQ(SFZRegionTextEdit::stripping("S", "E", "a\nb"), "a\nb");
    // The newline before the start marker and the one after the end marker both go, so "a" and "b"
    // join up again. This makes stripping the inverse of inserting, and repeated edits don't pile
    // up empty lines.
    EXPECT_EQ(SFZRegionTextEdit::stripping("S", "E", "a\n// S\nx=1\n// E\nb"), "ab");
    EXPECT_EQ(SFZRegionTextEdit::stripping("S", "E", "a\r\n// S\r\nx=1\r\ny=2\r\n// E\r\nb"), "ab");
    EXPECT_EQ(SFZRegionTextEdit::stripping("S", "E", "sample=E.wav\n// S\nx=1\n// E\n"), "sample=E.wav");
    // Lines that merely hold a marker's text, a start without its end, or a block holding more
    // than opcodes are the file's own.
    for (const char* kept : {"a\n// E\nb", "a\n// S\nc\nd", "a\n// S\n<region>\n// E\nb", "a// S\nx=1\n// E\nb"}) {
        EXPECT_EQ(SFZRegionTextEdit::stripping("S", "E", kept), kept);
    }
}

// Each edit is a fixed point and adds exactly its opcodes to what the engine reads, also where the
// text's headers are unusual: a line holding the end marker's text, a lone carriage return before
// "<", a "<" that swallows the next header, a "<" that starts none and so does not end the region,
// a region ahead of the first <global>.
TEST(SfzTextInjection, EditsAreFixedPointsThatAddOnlyTheirOpcodes) {
    const std::string cases[] = {
        "<region> sample=qarn-bend-inject-END.wav qarn-env-inject-END=1\n",
        "\r<",
        "\r<\n<region> sample=a.wav\r",
        "<<region>",
        "<region>< ampeg_attack=0.",
        "<region> direction=forward < ampeg_release=0 <group>",
        "<region>a\r<region>b",
        "<control> x=1\r\n<GLOBAL> bend_up=5\r\n<region> sample=a.wav\r\n",
        "<region> sample=a.wav\n<global> volume=1\n<region> sample=b.wav",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const sfz::ParsedInstrument base = read(text);
        // Takes the first edit, the same edit applied to its own result, and a function that makes
        // the expected change to one region. An edit that gave nothing is skipped here; whether it
        // should have given something is asserted separately below.
        const auto check = [&](const std::optional<std::string>& once, const std::optional<std::string>& twice,
                               const auto& set) {
            if (!once) return;
            EXPECT_EQ(twice, once);
            // The expectation is the unedited instrument with a few fields set, compared as a
            // whole, so a lost region or another changed value shows up too.
            sfz::ParsedInstrument expected = base;
            for (sfz::Region& region : expected.regions) set(region);
            EXPECT_EQ(read(*once), expected) << *once;
        };
        const auto bend = SfizzBendRangeInjection::inject(text, 3);
        // Three semitones are 300 cents. The block's bend_smooth=0 makes no difference to the
        // parsed region, so two fields are enough.
        check(bend, bend ? SfizzBendRangeInjection::inject(*bend, 3) : std::nullopt, [](sfz::Region& region) {
            region.bendUp = 300;
            region.bendDown = -300;
        });
        const auto envelope = SfizzEnvelopeInjection::inject(text, 7, 1500);
        // 7 ms reads back as 0.007 s and 1500 ms as 1.5 s, replacing times the text already sets.
        check(envelope, envelope ? SfizzEnvelopeInjection::inject(*envelope, 7, 1500) : std::nullopt,
              [](sfz::Region& region) {
                  region.ampeg.attack = 0.007f;
                  region.ampeg.release = 1.5f;
              });
        const auto reverse = SfizzReverseInjection::inject(text);
        EXPECT_TRUE(bend);
        // The bend edit succeeds on all these texts, even without a region. The other two must
        // succeed exactly when the parser finds a region, which ties their idea of a header to the
        // engine's.
        EXPECT_EQ(envelope.has_value(), !base.regions.empty());
        EXPECT_EQ(reverse.has_value(), !base.regions.empty());
        check(reverse, reverse ? SfizzReverseInjection::inject(*reverse) : std::nullopt,
              [](sfz::Region& region) { region.direction = sfz::Direction::reverse; });
    }
}

TEST(SfzTextInjection, OscillatorTexts) {
    const std::string drums = GMFallbackOscillator::sfzText(0, true);
    // Twelve newlines and none at the end make 13 lines, one for each region counted at the end of
    // this test.
    EXPECT_EQ(occurrences(drums, "\n"), 12u);
    EXPECT_FALSE(drums.ends_with("\n"));
    EXPECT_TRUE(
        drums.starts_with("<region> sample=*sine oscillator=on lokey=35 hikey=36 ampeg_attack=0.001 "
                          "ampeg_release=0.2 amplitude=50\n"));
    EXPECT_TRUE(
        drums.ends_with("<region> sample=*square oscillator=on lokey=82 hikey=127 ampeg_attack=0.001 "
                        "ampeg_release=0.1 amplitude=25"));
    // A melodic program gives a single region without key limits, so it sounds over the whole
    // keyboard; waveform and envelope times vary with the program.
    const std::pair<int, const char*> melodic[] = {
        {0, "<region> sample=*triangle oscillator=on ampeg_attack=0.003 ampeg_release=0.35 amplitude=25"},
        {16, "<region> sample=*sine oscillator=on ampeg_attack=0.03 ampeg_release=0.2 amplitude=25"},
        {24, "<region> sample=*saw oscillator=on ampeg_attack=0.004 ampeg_release=0.3 amplitude=25"},
        {48, "<region> sample=*saw oscillator=on ampeg_attack=0.05 ampeg_release=0.25 amplitude=25"},
        {65, "<region> sample=*square oscillator=on ampeg_attack=0.03 ampeg_release=0.2 amplitude=25"},
    };
    for (const auto& [program, text] : melodic) {
        EXPECT_EQ(GMFallbackOscillator::sfzText(static_cast<std::uint8_t>(program), false), text) << program;
    }
    // Every zone reads as a playable generator region.
    const auto parsed = sfz::Parser::parse(drums);
    EXPECT_EQ(parsed.regions.size(), 13u);
}

TEST(SfzTextInjection, ApplicatorKeepsTheLastPositiveRange) {
    auto& applicator = SfizzBendRangeApplicator::shared();
    // The applicator is shared by the whole process, so a range left by another test would break
    // the first expectation.
    applicator.resetForTest();
    EXPECT_EQ(applicator.appliedRangeSemitones(), std::nullopt);
    for (const std::optional<std::int64_t> ignored :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{-2}}) {
        applicator.noteApplied(ignored);
        EXPECT_EQ(applicator.appliedRangeSemitones(), std::nullopt);
    }
    applicator.noteApplied(12);
    // The zero must not erase the 12 noted just before it.
    applicator.noteApplied(0);
    EXPECT_EQ(applicator.appliedRangeSemitones(), 12.0);
    applicator.resetForTest();
}

}  // namespace
}  // namespace qarn
