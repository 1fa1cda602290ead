/*
 * Rewrites the text of an SFZ instrument before it is loaded, and generates small oscillator
 * instruments as text. Each `inject` strips the block left by an earlier edit with the same
 * markers, builds a new one with `blockText`, locates headers with `blocksOf` and splices the
 * block in with `inserting`. Stripping comes first, because positions are only valid for the exact
 * text they were measured in. Bend settings go into <global> blocks, while envelope and direction
 * opcodes go into every <region>. Apart from the bend range held under a lock by
 * `SfizzBendRangeApplicator`, the functions share no mutable state.
 */
#include "audio/sources/SfzTextInjection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/sources/SoundLoadInjection.h"
#include "model/catalogue/InstrumentFamily.h"
#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"

namespace qarn {
namespace {

// One "\r\n" anywhere makes it the separator for the whole edit; text without line breaks gets
// "\n".
std::string_view separatorOf(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// A block as inserted: every line preceded by the separator and the whole followed by one, so that
// it shares no line with the text around it and stripping removes exactly what was inserted.
std::string blockText(std::string_view marker, std::string_view endMarker, const std::vector<std::string>& body,
                      std::string_view separator) {
    std::string out;
    const auto line = [&](std::string_view text) {
        out += separator;
        out += text;
    };
    line("// " + std::string(marker));
    for (const std::string& opcode : body) line(opcode);
    line("// " + std::string(endMarker));
    out += separator;
    return out;
}

// Injected bodies are at most three opcodes of lower-case names and plain values.
constexpr std::size_t maxBodyLines = 3;

// Accepts name=value with both sides non-empty, such as bend_down=-200 or ampeg_attack=0.005000. A
// space, a capital, a second '=' or a stray '\r' rejects the line, and with it the whole candidate
// block. A new injected opcode must fit this alphabet, or `stripping` will no longer recognise its
// block and repeated edits will pile up.
bool isBodyLine(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == 0 || equals == std::string_view::npos || equals + 1 == line.size()) return false;
    const auto allowed = [](std::string_view part, std::string_view extra) {
        return std::all_of(part.begin(), part.end(), [&](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
        });
    };
    return allowed(line.substr(0, equals), "_") && allowed(line.substr(equals + 1), ".-");
}

// The span of the block whose start line begins at `at`, from its leading separator to past its
// trailing one; nothing when the text there is not exactly such a block.
std::optional<std::pair<std::size_t, std::size_t>> injectedBlockAt(std::string_view text, std::size_t at,
                                                                   std::string_view startLine,
                                                                   std::string_view endLine) {
    std::size_t pos = at + startLine.size();
    const std::string_view rest = text.substr(pos);
    // The line break after the start line decides which separator the whole block must use,
    // including the one in front of it. A marker at the very start of the text has no leading
    // separator and is therefore not taken for an inserted block.
    const std::string_view separator = rest.starts_with("\r\n") ? "\r\n" : rest.starts_with('\n') ? "\n" : "";
    if (separator.empty() || at < separator.size() ||
        text.substr(at - separator.size(), separator.size()) != separator) {
        return std::nullopt;
    }
    pos += separator.size();
    // The bound is inclusive because the end line needs a pass of its own: three opcode lines and
    // then the end line make four passes.
    for (std::size_t body = 0; body <= maxBodyLines; ++body) {
        const std::size_t lineEnd = text.find(separator, pos);
        if (lineEnd == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(pos, lineEnd - pos);
        if (line == endLine) return std::pair{at - separator.size(), lineEnd + separator.size()};
        if (!isBodyLine(line)) return std::nullopt;
        pos = lineEnd + separator.size();
    }
    return std::nullopt;
}

// Headers as the engine reads the text (comments, such as other edits' marker lines, ignored).
struct BlockScan {
    std::vector<std::size_t> ends;  // where each block of the named header ends: at the next header or the end
    std::optional<std::size_t> firstHeader;
    bool firstIsNamed = false;
};

// Offsets are measured in the blanked copy but applied to `text`, so this relies on blanking
// keeping every character position. For "<region>a=1<region>b=2" and "region" the ends are 11,
// where the second header begins, and 22, the text's length.
BlockScan blocksOf(std::string_view text, std::string_view name) {
    const std::string blanked = sfz::Preprocessor::blankingComments(text);
    const auto headers = sfz::Parser::headers(blanked);
    BlockScan scan;
    if (!headers.empty()) {
        scan.firstHeader = headers.front().begin;
        scan.firstIsNamed = headers.front().name == name;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].name == name) scan.ends.push_back(i + 1 < headers.size() ? headers[i + 1].begin : text.size());
    }
    return scan;
}

// Positions must be ascending and refer to the original text; copying piecewise means earlier
// insertions never shift later ones. "abcd" with positions 1 and 3 and block "X" gives "aXbcXd".
std::string inserting(std::string_view text, const std::vector<std::size_t>& positions, std::string_view block) {
    std::string out;
    out.reserve(text.size() + positions.size() * block.size());
    std::size_t from = 0;
    for (const std::size_t at : positions) {
        out.append(text.substr(from, at - from));
        out.append(block);
        from = at;
    }
    out.append(text.substr(from));
    return out;
}

// Rounds before clamping: with a maximum of 2000, 12.6 becomes 13, -3 becomes 0 and 9999 becomes
// 2000. NaN and infinities are turned away first, since the callers below convert the result to an
// integer and that conversion is undefined for them.
std::optional<double> clampedMs(std::optional<double> ms, double maximum) {
    if (!ms || !std::isfinite(*ms)) return std::nullopt;
    return std::clamp(std::round(*ms), 0.0, maximum);
}

}  // namespace

std::optional<double> SoundEnvelopeForLoad::clampedAttackMs(std::optional<double> ms) {
    return clampedMs(ms, static_cast<double>(maxAttackMs));
}

std::optional<double> SoundEnvelopeForLoad::clampedReleaseMs(std::optional<double> ms) {
    return clampedMs(ms, static_cast<double>(maxReleaseMs));
}

// The clamp has already left a whole number within 0...2000, so the cast loses nothing.
std::optional<int64_t> SoundEnvelopeForLoad::attackMsFromModel(std::optional<float> value) {
    const auto ms = clampedMs(value ? std::optional<double>(*value) : std::nullopt, static_cast<double>(maxAttackMs));
    return ms ? std::optional<int64_t>(static_cast<int64_t>(*ms)) : std::nullopt;
}

std::optional<int64_t> SoundEnvelopeForLoad::releaseMsFromModel(std::optional<float> value) {
    const auto ms = clampedMs(value ? std::optional<double>(*value) : std::nullopt, static_cast<double>(maxReleaseMs));
    return ms ? std::optional<int64_t>(static_cast<int64_t>(*ms)) : std::nullopt;
}

namespace SFZRegionTextEdit {

std::string stripping(std::string_view startMarker, std::string_view endMarker, std::string_view text) {
    const std::string startLine = "// " + std::string(startMarker);
    const std::string endLine = "// " + std::string(endMarker);
    std::size_t at = text.find(startLine);
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    for (; at != std::string_view::npos; at = text.find(startLine, at + 1)) {
        const auto block = injectedBlockAt(text, at, startLine, endLine);
        // A block that would begin inside the span just removed, by sharing its separator, is left
        // in place; otherwise the copy below would run backwards.
        if (!block || block->first < copied) continue;
        out.append(text.substr(copied, block->first - copied));
        copied = block->second;
        // The loop step searches from `at + 1`, so this resumes exactly at the first character
        // after the removed block.
        at = copied - 1;
    }
    out.append(text.substr(copied));
    return out;
}

// Does not strip by itself: callers pass text already cleared of the same markers, or a region
// would carry two such blocks.
std::optional<std::string> appending(std::string_view marker, std::string_view endMarker,
                                     const std::vector<std::string>& body, std::string_view text) {
    const BlockScan scan = blocksOf(text, "region");
    if (scan.ends.empty()) return std::nullopt;
    return inserting(text, scan.ends, blockText(marker, endMarker, body, separatorOf(text)));
}

}  // namespace SFZRegionTextEdit

namespace SfizzBendRangeInjection {

std::optional<int> cents(int semitones) {
    if (semitones < minSemitones || semitones > maxSemitones) return std::nullopt;
    return semitones * 100;
}

std::string strippingPreviousInjection(std::string_view text) {
    return SFZRegionTextEdit::stripping(injectionMarker, injectionEndMarker, text);
}

// For 2 semitones the block holds bend_up=200, bend_down=-200 and bend_smooth=0. `cents` admits
// positive ranges only, so the '-' put in front always yields one valid negative number.
std::optional<std::string> inject(std::string_view text, int semitones) {
    const auto range = cents(semitones);
    if (!range) return std::nullopt;
    const std::string stripped = strippingPreviousInjection(text);
    const std::string block = blockText(
        injectionMarker, injectionEndMarker,
        {"bend_up=" + std::to_string(*range), "bend_down=-" + std::to_string(*range), "bend_smooth=0"},
        separatorOf(stripped));
    const BlockScan scan = blocksOf(stripped, "global");
    if (!scan.firstHeader) return stripped;
    if (!scan.firstIsNamed) {
        // Regions ahead of every <global> get one before the first header; not at the top, where
        // opcodes ahead of every header, read by none, would start to count.
        const std::string withGlobal = inserting(stripped, {*scan.firstHeader}, "<global>");
        // The added header shifts every later offset, so the text is scanned again instead of
        // reusing `scan`; this also finds any later <global>. Stripping removes the block but
        // leaves this <global>, so the next injection finds it as the first header and adds no
        // second one.
        return inserting(withGlobal, blocksOf(withGlobal, "global").ends, block);
    }
    return inserting(stripped, scan.ends, block);
}

}  // namespace SfizzBendRangeInjection

namespace SfizzEnvelopeInjection {

// Integer arithmetic keeps the decimal point a '.' in every locale. 1250 splits into 1 and 250 *
// 1000, giving "1.250000"; 5 gives "0.005000", where the zero padding is what keeps the value
// right.
std::string seconds(std::int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>((milliseconds % 1000) * 1000));
    return text;
}

// Out-of-range times refuse the whole edit instead of being clamped, even if the other time is
// valid. With neither time given the answer is also nothing, not a stripped text, so a caller
// can't use this to remove an earlier envelope.
std::optional<std::string> inject(std::string_view text, std::optional<std::int64_t> attackMs,
                                  std::optional<std::int64_t> releaseMs) {
    if (attackMs && (*attackMs < 0 || *attackMs > attackMaxMs)) return std::nullopt;
    if (releaseMs && (*releaseMs < 0 || *releaseMs > releaseMaxMs)) return std::nullopt;
    if (!attackMs && !releaseMs) return std::nullopt;
    std::vector<std::string> body;
    if (attackMs) body.push_back("ampeg_attack=" + seconds(*attackMs));
    if (releaseMs) body.push_back("ampeg_release=" + seconds(*releaseMs));
    return SFZRegionTextEdit::appending(injectionMarker, injectionEndMarker, body,
                                        SFZRegionTextEdit::stripping(injectionMarker, injectionEndMarker, text));
}

}  // namespace SfizzEnvelopeInjection

namespace SfizzReverseInjection {

std::optional<std::string> inject(std::string_view text) {
    return SFZRegionTextEdit::appending(injectionMarker, injectionEndMarker, {std::string(opcode)},
                                        SFZRegionTextEdit::stripping(injectionMarker, injectionEndMarker, text));
}

}  // namespace SfizzReverseInjection

namespace GMFallbackOscillator {
namespace {

struct DrumZone {
    int low, high;
    const char* wave;
    const char* release;
    const char* amplitude;
};

// The zones cover notes 0...127 without gap or overlap; an overlap would make one note start two
// regions. Order doesn't matter for lookup: note 38 matches only 37...40. Release (in seconds) and
// amplitude are strings because they are pasted into the text unchanged.
constexpr DrumZone kDrumZones[] = {
    {35, 36, "*sine", "0.2", "50"},    {37, 40, "*square", "0.12", "30"}, {41, 41, "*sine", "0.25", "40"},
    {42, 42, "*square", "0.04", "18"}, {43, 43, "*sine", "0.25", "40"},   {44, 44, "*square", "0.04", "18"},
    {45, 45, "*sine", "0.25", "40"},   {46, 46, "*square", "0.06", "18"}, {47, 48, "*sine", "0.25", "40"},
    {49, 59, "*square", "0.15", "15"}, {60, 81, "*square", "0.1", "25"},  {0, 34, "*square", "0.1", "25"},
    {82, 127, "*square", "0.1", "25"},
};

}  // namespace

// A kit ignores `program`. The melodic line sets no lokey or hikey, so its single region answers
// to the whole keyboard. Families not named in the switch keep the saw with the slower 0.05 s
// attack set beforehand.
std::string sfzText(std::uint8_t program, bool isDrum) {
    if (isDrum) {
        std::string out;
        for (const DrumZone& zone : kDrumZones) {
            if (!out.empty()) out += '\n';
            out += "<region> sample=" + std::string(zone.wave) + " oscillator=on lokey=" + std::to_string(zone.low) +
                   " hikey=" + std::to_string(zone.high) + " ampeg_attack=0.001 ampeg_release=" + zone.release +
                   " amplitude=" + zone.amplitude;
        }
        return out;
    }
    const char* wave = "*saw";
    const char* attack = "0.05";
    const char* release = "0.25";
    switch (instrument_family::family(program, false)) {
        case InstrumentFamily::piano:
        case InstrumentFamily::mallet: wave = "*triangle", attack = "0.003", release = "0.35"; break;
        case InstrumentFamily::organ:
        case InstrumentFamily::pipe: wave = "*sine", attack = "0.03", release = "0.2"; break;
        case InstrumentFamily::agt:
        case InstrumentFamily::egtClean:
        case InstrumentFamily::egtDrive:
        case InstrumentFamily::bass: wave = "*saw", attack = "0.004", release = "0.3"; break;
        case InstrumentFamily::reed: wave = "*square", attack = "0.03", release = "0.2"; break;
        default: break;
    }
    return std::string("<region> sample=") + wave + " oscillator=on ampeg_attack=" + attack +
           " ampeg_release=" + release + " amplitude=25";
}

}  // namespace GMFallbackOscillator

// Built on the first call, which the language makes thread-safe for a local static; all callers
// share this one instance.
SfizzBendRangeApplicator& SfizzBendRangeApplicator::shared() {
    static SfizzBendRangeApplicator instance;
    return instance;
}

// An ignored value leaves the previously noted range in force, so a load without a range doesn't
// clear it.
void SfizzBendRangeApplicator::noteApplied(std::optional<std::int64_t> semitones) {
    if (!semitones || *semitones <= 0) return;
    const double value = static_cast<double>(*semitones);
    applied_.withLock([value](std::optional<double>& stored) { stored = value; });
}

// Returns a copy taken under the lock; it is empty until a positive range has been noted.
std::optional<double> SfizzBendRangeApplicator::appliedRangeSemitones() const {
    return applied_.withLock([](std::optional<double>& stored) { return stored; });
}

void SfizzBendRangeApplicator::resetForTest() {
    applied_.withLock([](std::optional<double>& stored) { stored.reset(); });
}

}  // namespace qarn
