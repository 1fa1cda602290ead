#pragma once
// Load-time edits of an SFZ instrument's text (bend range, envelope, reversed samples), each
// wrapped in marker comments so that a later edit replaces the earlier one, and the oscillator
// instruments that stand in for General MIDI sounds whose samples are missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mix/BendRangeApplicator.h"
#include "foundation/LockedBox.h"

namespace qarn {

namespace SFZRegionTextEdit {
// Edits work on expanded text (no comments but their own marker lines) and read its headers as the
// engine does. A block is inserted as its lines, each after a line separator ("\r\n" when the text
// holds one), and one more separator, so it shares no line with the text around it.

// The text without the blocks of these markers: only spans that are exactly such a block (start
// line, at most three opcode lines, end line) are removed, so that stripping undoes an insertion.
std::string stripping(std::string_view startMarker, std::string_view endMarker, std::string_view text);
// The text with the block of `body` inserted where every region's opcodes end (before the next
// header, or at the end); nothing when it has no region.
std::optional<std::string> appending(std::string_view marker, std::string_view endMarker,
                                     const std::vector<std::string>& body, std::string_view text);
}  // namespace SFZRegionTextEdit

namespace SfizzBendRangeInjection {
inline constexpr int minSemitones = 1;
inline constexpr int maxSemitones = 24;
inline constexpr std::string_view injectionMarker = "qarn-bend-range-injected";
inline constexpr std::string_view injectionEndMarker = "qarn-bend-inject-END";
std::optional<int> cents(int semitones);
std::string strippingPreviousInjection(std::string_view text);
// The block goes where every <global> header's opcodes end, so every region inherits it and a
// later <global> cannot undo it; a text whose first header is not <global> gets one before that
// header (no block when it has no header). Nothing when the semitones are outside 1...24.
std::optional<std::string> inject(std::string_view text, int semitones);
}  // namespace SfizzBendRangeInjection

namespace SfizzEnvelopeInjection {
inline constexpr std::int64_t attackMaxMs = 2000;
inline constexpr std::int64_t releaseMaxMs = 5000;
inline constexpr std::string_view injectionMarker = "qarn-env-injected";
inline constexpr std::string_view injectionEndMarker = "qarn-env-inject-END";
// Whole seconds, ".", six digits of microseconds; negative counts as 0.
std::string seconds(std::int64_t milliseconds);
std::optional<std::string> inject(std::string_view text, std::optional<std::int64_t> attackMs,
                                  std::optional<std::int64_t> releaseMs);
}  // namespace SfizzEnvelopeInjection

namespace SfizzReverseInjection {
inline constexpr std::string_view injectionMarker = "qarn-reverse-injected";
inline constexpr std::string_view injectionEndMarker = "qarn-reverse-inject-END";
inline constexpr std::string_view opcode = "direction=reverse";
std::optional<std::string> inject(std::string_view text);
}  // namespace SfizzReverseInjection

namespace GMFallbackOscillator {
// Regions of the engine's built-in generators: a thirteen-zone kit, or one line for the program's
// instrument family.
std::string sfzText(std::uint8_t program, bool isDrum);
}  // namespace GMFallbackOscillator

// The bend range the SFZ back-end last loaded, which glides read to scale their bends.
class SfizzBendRangeApplicator final : public BendRangeApplicator {
public:
    static SfizzBendRangeApplicator& shared();
    // Nothing, 0 and negative values are ignored.
    void noteApplied(std::optional<std::int64_t> semitones);
    std::optional<double> appliedRangeSemitones() const override;
    void resetForTest();

private:
    mutable LockedBox<std::optional<double>> applied_{std::nullopt};
};

}  // namespace qarn
