#include "audio/sources/SfzTextInjection.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "audio/sources/SoundLoadInjection.h"
#include "model/catalogue/InstrumentFamily.h"

namespace qarn {
namespace {

struct Lines {
    std::vector<std::string> lines;
    std::string separator;
};

Lines splitLines(std::string_view text) {
    Lines out;
    out.separator = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(out.separator, start);
        if (at == std::string_view::npos) {
            out.lines.emplace_back(text.substr(start));
            break;
        }
        out.lines.emplace_back(text.substr(start, at - start));
        start = at + out.separator.size();
    }
    return out;
}

std::string joinLines(const std::vector<std::string>& lines, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += separator;
        out += lines[i];
    }
    return out;
}

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && isHorizontalSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isHorizontalSpace(line.back())) line.remove_suffix(1);
    return line;
}

// The engine starts a header at every "<", also in the middle of a line. Lines that hold more than
// one header are split before each later one, so that an edit placed "after a header's line" lands
// in that header's scope; nothing after "//" on a line is touched.
std::vector<std::string> headersOnTheirOwnLines(std::vector<std::string> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::string& line : lines) {
        const std::size_t comment = line.find("//");
        const std::size_t end = comment == std::string::npos ? line.size() : comment;
        const std::size_t first = line.find_first_not_of(" \t\v\f");
        std::size_t from = 0;
        for (std::size_t i = first == std::string::npos ? end : first + 1; i < end; ++i) {
            if (line[i] != '<') continue;
            out.push_back(line.substr(from, i - from));
            from = i;
        }
        out.push_back(from == 0 ? std::move(line) : line.substr(from));
    }
    return out;
}

void appendBlock(std::vector<std::string>& lines, std::string_view marker, std::string_view endMarker,
                 const std::vector<std::string>& body) {
    lines.push_back("// " + std::string(marker));
    lines.insert(lines.end(), body.begin(), body.end());
    lines.push_back("// " + std::string(endMarker));
}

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
    if (text.find(startMarker) == std::string_view::npos) return std::string(text);
    Lines split = splitLines(text);
    std::vector<std::string> kept;
    bool inside = false;
    for (std::string& line : split.lines) {
        if (line.find(endMarker) != std::string::npos) {
            inside = false;
        } else if (line.find(startMarker) != std::string::npos) {
            inside = true;
        } else if (!inside) {
            kept.push_back(std::move(line));
        }
    }
    return joinLines(kept, split.separator);
}

std::optional<std::string> headerName(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() != '<') return std::nullopt;
    const std::size_t close = line.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(trimmed(line.substr(1, close - 1)));
    if (name.empty() || name.find_first_of(" \t\v\f/") != std::string::npos) return std::nullopt;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::optional<std::string> appending(const std::vector<std::string>& added, std::string_view text) {
    Lines split = splitLines(text);
    bool finalSeparator = false;
    if (split.lines.size() >= 2 && split.lines.back().empty()) {
        split.lines.pop_back();
        finalSeparator = true;
    }
    std::vector<std::string> lines = headersOnTheirOwnLines(std::move(split.lines));
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (headerName(lines[i]) != "region") continue;
        std::size_t end = i + 1;
        // Any "<" ends the block for the engine, also a malformed header such as "<>".
        while (end < lines.size() && !trimmed(lines[end]).starts_with('<')) ++end;
        ends.push_back(end);
    }
    if (ends.empty()) return std::nullopt;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*it), added.begin(), added.end());
    }
    std::string out = joinLines(lines, split.separator);
    if (finalSeparator) out += split.separator;
    return out;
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

std::optional<std::string> inject(std::string_view text, int semitones) {
    const auto range = cents(semitones);
    if (!range) return std::nullopt;
    const std::string stripped = strippingPreviousInjection(text);
    Lines split = splitLines(stripped);
    const std::vector<std::string> block{"// " + std::string(injectionMarker), "bend_up=" + std::to_string(*range),
                                         "bend_down=-" + std::to_string(*range), "bend_smooth=0",
                                         "// " + std::string(injectionEndMarker)};
    std::vector<std::string> lines = headersOnTheirOwnLines(std::move(split.lines));
    std::vector<std::string> out;
    out.reserve(lines.size() + block.size() * 2 + 1);
    bool sawGlobal = false;
    for (std::string& line : lines) {
        const bool global = SFZRegionTextEdit::headerName(line) == "global";
        out.push_back(std::move(line));
        if (global) {
            sawGlobal = true;
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    if (!sawGlobal) {
        std::vector<std::string> top{"<global>"};
        top.insert(top.end(), block.begin(), block.end());
        out.insert(out.begin(), top.begin(), top.end());
    }
    return joinLines(out, split.separator);
}

}  // namespace SfizzBendRangeInjection

namespace SfizzEnvelopeInjection {

std::string seconds(std::int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>((milliseconds % 1000) * 1000));
    return text;
}

std::optional<std::string> inject(std::string_view text, std::optional<std::int64_t> attackMs,
                                  std::optional<std::int64_t> releaseMs) {
    if (attackMs && (*attackMs < 0 || *attackMs > attackMaxMs)) return std::nullopt;
    if (releaseMs && (*releaseMs < 0 || *releaseMs > releaseMaxMs)) return std::nullopt;
    if (!attackMs && !releaseMs) return std::nullopt;
    std::vector<std::string> body;
    if (attackMs) body.push_back("ampeg_attack=" + seconds(*attackMs));
    if (releaseMs) body.push_back("ampeg_release=" + seconds(*releaseMs));
    std::vector<std::string> lines;
    appendBlock(lines, injectionMarker, injectionEndMarker, body);
    return SFZRegionTextEdit::appending(lines, SFZRegionTextEdit::stripping(injectionMarker, injectionEndMarker, text));
}

}  // namespace SfizzEnvelopeInjection

namespace SfizzReverseInjection {

std::optional<std::string> inject(std::string_view text) {
    std::vector<std::string> lines;
    appendBlock(lines, injectionMarker, injectionEndMarker, {std::string(opcode)});
    return SFZRegionTextEdit::appending(lines, SFZRegionTextEdit::stripping(injectionMarker, injectionEndMarker, text));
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

constexpr DrumZone kDrumZones[] = {
    {35, 36, "*sine", "0.2", "50"},    {37, 40, "*square", "0.12", "30"}, {41, 41, "*sine", "0.25", "40"},
    {42, 42, "*square", "0.04", "18"}, {43, 43, "*sine", "0.25", "40"},   {44, 44, "*square", "0.04", "18"},
    {45, 45, "*sine", "0.25", "40"},   {46, 46, "*square", "0.06", "18"}, {47, 48, "*sine", "0.25", "40"},
    {49, 59, "*square", "0.15", "15"}, {60, 81, "*square", "0.1", "25"},  {0, 34, "*square", "0.1", "25"},
    {82, 127, "*square", "0.1", "25"},
};

}  // namespace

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

SfizzBendRangeApplicator& SfizzBendRangeApplicator::shared() {
    static SfizzBendRangeApplicator instance;
    return instance;
}

void SfizzBendRangeApplicator::noteApplied(std::optional<std::int64_t> semitones) {
    if (!semitones || *semitones <= 0) return;
    const double value = static_cast<double>(*semitones);
    applied_.withLock([value](std::optional<double>& stored) { stored = value; });
}

std::optional<double> SfizzBendRangeApplicator::appliedRangeSemitones() const {
    return applied_.withLock([](std::optional<double>& stored) { return stored; });
}

void SfizzBendRangeApplicator::resetForTest() {
    applied_.withLock([](std::optional<double>& stored) { stored.reset(); });
}

}  // namespace qarn
