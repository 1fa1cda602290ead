// Load-time edits of instrument text: applied to the expanded text as the instance cache does, an
// edit applied again changes nothing (blocks are replaced, never stacked); the edited text still
// expands and reads as the original with exactly the injected opcodes added: the same regions
// and report, each region differing only in what was injected.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "audio/sources/SfzTextInjection.h"
#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"

namespace {

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

qarn::sfz::ParsedInstrument read(const std::string& text) {
    const auto expanded = qarn::sfz::Preprocessor::expand(text, {});
    QARN_FUZZ_REQUIRE(expanded.has_value());
    return qarn::sfz::Parser::parse(expanded->text);
}

// `edited` reads as `base` once `inject` has set in each of base's regions what the edit sets.
template <typename Inject>
void requireOnlyInjected(const qarn::sfz::ParsedInstrument& base, const std::string& edited, Inject inject) {
    qarn::sfz::ParsedInstrument expected = base;
    const qarn::sfz::ParsedInstrument got = read(edited);
    QARN_FUZZ_REQUIRE(got.regions.size() == base.regions.size());
    for (std::size_t i = 0; i < expected.regions.size(); ++i) inject(expected.regions[i], got.regions[i]);
    QARN_FUZZ_REQUIRE(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using namespace qarn;
    std::string_view input = qarn::fuzz::text(data, size);
    input = input.substr(0, input.find('\0'));
    const auto expanded = sfz::Preprocessor::expand(input, {});
    if (!expanded) return 0;
    const std::string& base = expanded->text;
    const sfz::ParsedInstrument original = sfz::Parser::parse(base);
    // Without bend opcodes of its own, every region takes the injected range.
    const bool ownBend = base.find("bend") != std::string::npos;

    std::uint32_t sum = 0;
    for (const char c : input) sum = sum * 31 + static_cast<std::uint8_t>(c);
    const int semitones[] = {2, 12, static_cast<int>(sum % 30)};
    for (const int s : semitones) {
        const auto once = SfizzBendRangeInjection::inject(base, s);
        QARN_FUZZ_REQUIRE(once.has_value() == (s >= 1 && s <= 24));
        if (!once) continue;
        const auto twice = SfizzBendRangeInjection::inject(*once, s);
        QARN_FUZZ_REQUIRE(twice == once);
        const auto other = SfizzBendRangeInjection::inject(*once, s == 12 ? 2 : 12);
        QARN_FUZZ_REQUIRE(other && count(*other, SfizzBendRangeInjection::injectionMarker) ==
                                       count(*once, SfizzBendRangeInjection::injectionMarker));
        requireOnlyInjected(original, *once, [&](sfz::Region& expected, const sfz::Region& got) {
            if (!ownBend) QARN_FUZZ_REQUIRE(got.bendUp == s * 100 && got.bendDown == -s * 100 && got.bendSmooth == 0);
            expected.bendUp = got.bendUp;
            expected.bendDown = got.bendDown;
            expected.bendSmooth = got.bendSmooth;
        });
    }

    const std::optional<std::int64_t> attack = sum % 3 ? std::optional<std::int64_t>(sum % 2100) : std::nullopt;
    const std::optional<std::int64_t> release = sum % 5 ? std::optional<std::int64_t>(sum % 5200) : std::nullopt;
    if (const auto once = SfizzEnvelopeInjection::inject(base, attack, release)) {
        QARN_FUZZ_REQUIRE(SfizzEnvelopeInjection::inject(*once, attack, release) == once);
        requireOnlyInjected(original, *once, [&](sfz::Region& expected, const sfz::Region& got) {
            if (attack) {
                QARN_FUZZ_REQUIRE(std::fabs(got.ampeg.attack - float(*attack) / 1000) < 1e-4f);
                expected.ampeg.attack = got.ampeg.attack;
            }
            if (release) {
                QARN_FUZZ_REQUIRE(std::fabs(got.ampeg.release - float(*release) / 1000) < 1e-4f);
                expected.ampeg.release = got.ampeg.release;
            }
        });
    }
    if (const auto once = SfizzReverseInjection::inject(base)) {
        QARN_FUZZ_REQUIRE(SfizzReverseInjection::inject(*once) == once);
        requireOnlyInjected(original, *once, [](sfz::Region& expected, const sfz::Region&) {
            expected.direction = sfz::Direction::reverse;
        });
    } else {
        QARN_FUZZ_REQUIRE(original.regions.empty());
    }
    return 0;
}
