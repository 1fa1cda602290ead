#include "edit/CCPattern.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "edit/LooseJson.h"
#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn {

namespace CCPattern {

namespace {

constexpr int64_t maxTick = 4294967295;
// Span ends are clipped here before offsets are added: past the last usable tick by more than any
// 32-bit offset, so a clipped position stays unusable and int64 arithmetic cannot overflow.
constexpr int64_t clipTick = int64_t{1} << 40;

struct Span {
    int64_t start;
    int64_t end;
};

struct Pair {
    int64_t tick;
    uint8_t value;
};

// The song's bar positions, with the signatures sorted once for the many bars of one range.
class BarGrid {
public:
    explicit BarGrid(const Context& context)
        : effective_(AppConstants::effectiveTimeSignatures(context.timeSignatures)),
          tpq_(static_cast<double>(context.tpq)) {}

    // The whole tick at which a bar position starts: negative raised to 0, the fraction cut off,
    // clipped at `clipTick`.
    int64_t start(double bar) const {
        const double tick = AppConstants::barToTickOnEffective(bar, effective_, tpq_);
        if (std::isnan(tick)) return 0;
        return std::min(loose_json::truncated(std::max(tick, 0.0)).value_or(0), clipTick);
    }

    double startAt480(double bar) const { return AppConstants::barToTickOnEffective(bar, effective_, 480); }

private:
    std::vector<TimeSignatureSlot> effective_;
    double tpq_;
};

// The chords or sections that overlap the range in bar positions, each over its own span.
template <class Item> void itemSpans(const std::vector<Item>& items, const BarRange& bars, const Context& context,
                                     const BarGrid& grid, std::vector<Span>& spans) {
    struct Placed {
        double startTick;
        double startBar;
        double endBar;
    };
    std::vector<Placed> overlapping;
    const double lo = static_cast<double>(bars.lower);
    const double hiEnd = static_cast<double>(bars.upper) + 1;
    for (const Item& item : items) {
        const double startBar = AppConstants::tickToBar(item.startTick, context.timeSignatures, 480);
        const double endBar = AppConstants::tickToBar(item.startTick + item.lengthTicks, context.timeSignatures, 480);
        if (startBar < hiEnd && endBar > lo) overlapping.push_back({item.startTick, startBar, endBar});
    }
    std::stable_sort(overlapping.begin(), overlapping.end(),
                     [](const Placed& a, const Placed& b) { return a.startTick < b.startTick; });
    for (const Placed& p : overlapping) spans.push_back({grid.start(p.startBar), grid.start(p.endBar)});
}

// True when the range holds more than `limit` bars that start within the tick range. Bars start
// in ascending order, so it is enough to place the first bar past the limit.
bool tooManyBars(const BarRange& bars, const BarGrid& grid, size_t limit) {
    if (bars.upper < bars.lower) return false;
    // Unsigned: the difference of any two int64 values with upper >= lower fits.
    const uint64_t extra = static_cast<uint64_t>(bars.upper) - static_cast<uint64_t>(bars.lower);
    if (extra < limit) return false;
    const int64_t probe = bars.lower + static_cast<int64_t>(limit);
    return grid.start(static_cast<double>(probe)) <= maxTick;
}

// The statements of one range in order, or none when there would be more than `limit`; a range
// of more bars than that is refused without walking it.
std::optional<std::vector<Span>> rangeSpans(Pattern pattern, const BarRange& bars, const Context& context,
                                            size_t limit) {
    const BarGrid grid(context);
    std::vector<Span> spans;
    const auto full = [&] { return spans.size() > limit; };
    switch (pattern) {
        case Pattern::off: break;
        case Pattern::hold:
            spans.push_back(
                {grid.start(static_cast<double>(bars.lower)), grid.start(static_cast<double>(bars.upper) + 1)});
            break;
        case Pattern::bar:
            if (tooManyBars(bars, grid, limit)) return std::nullopt;
            for (int64_t b = bars.lower; b <= bars.upper; ++b) {
                const int64_t start = grid.start(static_cast<double>(b));
                if (start > maxTick || full()) break;
                spans.push_back({start, grid.start(static_cast<double>(b) + 1)});
                if (b == bars.upper) break;  // never step past the largest bar number
            }
            break;
        case Pattern::beat: {
            // Each bar holds at least one beat unless its signature has none; a range of more bars
            // than the point limit is refused without walking it either way.
            if (tooManyBars(bars, grid, limit)) return std::nullopt;
            uint64_t walked = 0;
            for (int64_t b = bars.lower; b <= bars.upper; ++b) {
                const int64_t start = grid.start(static_cast<double>(b));
                if (start > maxTick || full()) break;
                if (++walked > limit) return std::nullopt;  // bars out of order
                const int64_t end = grid.start(static_cast<double>(b) + 1);
                const double startAt480 = grid.startAt480(static_cast<double>(b));
                int64_t beatsPerBar = 4;
                for (auto it = context.timeSignatures.rbegin(); it != context.timeSignatures.rend(); ++it) {
                    if (it->tick <= startAt480) {
                        beatsPerBar = it->beatsPerBar;
                        break;
                    }
                }
                if (beatsPerBar > 0) {
                    if (static_cast<uint64_t>(beatsPerBar) > limit - spans.size()) return std::nullopt;
                    const int64_t beatLength = (end - start) / beatsPerBar;
                    for (int64_t k = 0; k < beatsPerBar; ++k) {
                        const int64_t beatStart = start + k * beatLength;
                        spans.push_back({beatStart, beatStart + beatLength});
                    }
                }
                if (b == bars.upper) break;
            }
            break;
        }
        case Pattern::chord: itemSpans(context.chords, bars, context, grid, spans); break;
        case Pattern::phrase: itemSpans(context.sections, bars, context, grid, spans); break;
    }
    if (full()) return std::nullopt;
    return spans;
}

// The points of one range by tick, or none when there would be more than `limit`.
std::optional<std::vector<Pair>> rangePairs(Pattern pattern, const BarRange& bars, uint8_t value,
                                            const Context& context, bool isToggle, uint32_t releaseBefore,
                                            uint32_t pressAfter, size_t limit) {
    // A toggle states each span twice, press and release.
    auto spans = rangeSpans(pattern, bars, context, isToggle ? limit / 2 : limit);
    if (!spans) return std::nullopt;
    std::vector<Pair> pairs;
    pairs.reserve(spans->size() * (isToggle ? 2 : 1));
    for (size_t i = 0; i < spans->size(); ++i) {
        const Span& span = (*spans)[i];
        const int64_t press = span.start + (isToggle ? int64_t{pressAfter} : 0);
        pairs.push_back({press, value});
        if (!isToggle) continue;
        int64_t release = span.end;
        if (i + 1 < spans->size()) {
            const int64_t gap = std::min<int64_t>(releaseBefore, std::max<int64_t>(1, (span.end - span.start) / 3));
            release = gap < span.end ? span.end - gap : span.start;
        }
        pairs.push_back({std::max(release, press), 0});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.tick < b.tick; });
    return pairs;
}

}  // namespace

std::optional<std::vector<BarRange>> parseBars(std::string_view text) {
    std::vector<BarRange> ranges;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view raw = text.substr(begin, comma - begin);
        begin = comma + 1;
        if (raw.empty()) continue;
        const std::string piece = unicode::trimmed(raw);
        const size_t dash = piece.find('-');
        if (dash == std::string::npos) {
            const auto bar = loose_json::parseInteger(piece);
            if (!bar || *bar < 0) return std::nullopt;
            ranges.push_back({*bar, *bar});
        } else {
            const std::string_view whole(piece);
            const auto first = loose_json::parseInteger(whole.substr(0, dash));
            const auto second = loose_json::parseInteger(whole.substr(dash + 1));
            if (!first || !second || *first < 0 || *second < *first) return std::nullopt;
            ranges.push_back({*first, *second});
        }
    }
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

std::vector<ControllerPoint> events(Pattern pattern, const BarRange& bars, uint8_t value, const Context& context,
                                    bool isToggle, uint32_t releaseBefore, uint32_t pressAfter) {
    std::vector<ControllerPoint> points;
    auto pairs = rangePairs(pattern, bars, value, context, isToggle, releaseBefore, pressAfter, maxControllerPoints);
    if (!pairs) return points;
    for (const Pair& pair : *pairs)
        if (pair.tick >= 0 && pair.tick <= maxTick) points.push_back({static_cast<uint32_t>(pair.tick), pair.value});
    return points;
}

std::vector<ControllerPoint> events(Pattern pattern, const std::vector<BarRange>& bars, uint8_t value,
                                    const Context& context, bool isToggle, uint32_t releaseBefore,
                                    uint32_t pressAfter) {
    // Every range's points count against one limit, before they are merged: repeating a range
    // must not repeat its work without bound.
    std::map<uint32_t, uint8_t> byTick;
    size_t produced = 0;
    for (const BarRange& range : bars) {
        const auto pairs = rangePairs(pattern, range, value, context, isToggle, releaseBefore, pressAfter,
                                      maxControllerPoints - produced);
        if (!pairs) {
            // A range over the limit by itself yields nothing, as it does alone; one that only the
            // ranges before it take over the limit refuses the whole list.
            if (produced > 0 &&
                rangePairs(pattern, range, value, context, isToggle, releaseBefore, pressAfter, maxControllerPoints))
                return {};
            continue;
        }
        produced += pairs->size();
        for (const Pair& pair : *pairs)
            if (pair.tick >= 0 && pair.tick <= maxTick) byTick[static_cast<uint32_t>(pair.tick)] = pair.value;
    }
    std::vector<ControllerPoint> points;
    points.reserve(byTick.size());
    for (const auto& [tick, v] : byTick) points.push_back({tick, v});
    return points;
}

}  // namespace CCPattern

std::string_view toString(CCPattern::Pattern pattern) {
    using P = CCPattern::Pattern;
    switch (pattern) {
        case P::hold: return "hold";
        case P::bar: return "bar";
        case P::beat: return "beat";
        case P::chord: return "chord";
        case P::phrase: return "phrase";
        case P::off: return "off";
    }
    return "";
}

template <> std::optional<CCPattern::Pattern> fromString<CCPattern::Pattern>(std::string_view text) {
    for (auto pattern : CCPattern::allPatterns)
        if (toString(pattern) == text) return pattern;
    return std::nullopt;
}

}  // namespace qarn
