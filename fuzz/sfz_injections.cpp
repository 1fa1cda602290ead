// Load-time edits of instrument text: applied to the expanded text as the instance cache does, an
// edit applied again changes nothing (blocks are replaced, never stacked); the edited text still
// expands, reads as the same number of regions, and every region carries what was injected.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using namespace qarn;
    std::string_view input = qarn::fuzz::text(data, size);
    input = input.substr(0, input.find('\0'));
    const auto expanded = sfz::Preprocessor::expand(input, {});
    if (!expanded) return 0;
    const std::string& base = expanded->text;
    const std::size_t regions = sfz::Parser::parse(base).regions.size();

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
        QARN_FUZZ_REQUIRE(read(*once).regions.size() == regions);
    }

    const std::optional<std::int64_t> attack = sum % 3 ? std::optional<std::int64_t>(sum % 2100) : std::nullopt;
    const std::optional<std::int64_t> release = sum % 5 ? std::optional<std::int64_t>(sum % 5200) : std::nullopt;
    if (const auto once = SfizzEnvelopeInjection::inject(base, attack, release)) {
        QARN_FUZZ_REQUIRE(SfizzEnvelopeInjection::inject(*once, attack, release) == once);
        const auto parsed = read(*once);
        QARN_FUZZ_REQUIRE(parsed.regions.size() == regions);
        for (const auto& region : parsed.regions) {
            if (attack) QARN_FUZZ_REQUIRE(std::fabs(region.ampeg.attack - float(*attack) / 1000) < 1e-4f);
            if (release) QARN_FUZZ_REQUIRE(std::fabs(region.ampeg.release - float(*release) / 1000) < 1e-4f);
        }
    }
    if (const auto once = SfizzReverseInjection::inject(base)) {
        QARN_FUZZ_REQUIRE(SfizzReverseInjection::inject(*once) == once);
        const auto parsed = read(*once);
        QARN_FUZZ_REQUIRE(parsed.regions.size() == regions);
        for (const auto& region : parsed.regions) QARN_FUZZ_REQUIRE(region.direction == sfz::Direction::reverse);
    }
    return 0;
}
