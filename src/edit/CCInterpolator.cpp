/*
 * Turns a few controller anchors into points on a rhythmic grid, and reads such anchors from
 * loosely typed JSON. The size bound and the walk derive the same step from tpq and density, so an
 * oversized request is refused before the grid is built. Interpolation works on a sorted copy,
 * collects one value per tick in a map and then thins out repeats. Nothing is kept between calls.
 */
#include "edit/CCInterpolator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace CCInterpolator {

namespace {

constexpr int64_t maxTick = 4294967295;

// A whole tick of an absolute position: negative raised to 0, the fraction cut off; none past
// the 32-bit range or when not a number.
std::optional<int64_t> wholeTick(double tick) {
    if (std::isnan(tick)) return std::nullopt;
    const int64_t whole = loose_json::truncated(std::max(tick, 0.0)).value_or(0);
    if (whole > maxTick) return std::nullopt;
    return whole;
}

// Maps the share of the way between two anchors to the share of the rise: at f = 0.25, easeIn
// gives 0.0625, easeOut 0.4375 and easeInOut 0.15625.
double shaped(Curve curve, double f) {
    switch (curve) {
        case Curve::linear: return f;
        case Curve::step: return 0;
        case Curve::easeIn: return f * f;
        case Curve::easeOut: return 1 - (1 - f) * (1 - f);
        case Curve::easeInOut: return f * f * (3 - 2 * f);
    }
    return f;
}

}  // namespace

Anchor::Anchor(uint32_t tick, uint8_t value) : tick(tick), value(std::min<uint8_t>(value, 127)) {}

std::optional<Anchor> Anchor::fromJson(const Json& json, const std::vector<TimeSignatureSlot>& timeSignatures,
                                       int64_t tpq) {
    using namespace loose_json;
    if (!json.is_object() || json.empty()) return std::nullopt;
    const auto value = wholeNumber(find(json, "value"));
    if (!value) return std::nullopt;
    // Clamped before narrowing: 300 becomes 127, where a bare cast would give 44.
    const auto level = static_cast<uint8_t>(clamp(*value, 0, 127));

    for (const char* key : {"tick", "startTick"}) {
        if (const auto tick = wholeNumber(find(json, key))) {
            // The first key with a number decides, so an out-of-range tick rejects the anchor
            // without trying the next key.
            if (*tick < 0 || *tick > maxTick) return std::nullopt;
            return Anchor(static_cast<uint32_t>(*tick), level);
        }
    }
    const auto bar = number(find(json, "bar"));
    if (!bar) return std::nullopt;
    const double tpqReal = static_cast<double>(tpq);
    const auto barTick = wholeTick(AppConstants::barToTick(*bar, timeSignatures, tpqReal));
    if (!barTick) return std::nullopt;
    int64_t tick = *barTick;

    const auto beat = wholeNumber(find(json, "beat"));
    if (beat && *beat > 0) {
        int64_t beatsPerBar = 4;
        if (!timeSignatures.empty()) {
            const TimeSignatureSlot* inForce = &timeSignatures.front();
            // Searched from the back so that the last listed slot at or before the bar wins, which
            // relies on ascending ticks. The first slot stands in when none qualifies.
            for (auto it = timeSignatures.rbegin(); it != timeSignatures.rend(); ++it) {
                if (it->tick <= static_cast<double>(*barTick)) {
                    inForce = &*it;
                    break;
                }
            }
            beatsPerBar = std::max<int64_t>(inForce->beatsPerBar, 1);
        }
        const double rawLength = AppConstants::barToTick(*bar + 1, timeSignatures, tpqReal) -
                                 AppConstants::barToTick(*bar, timeSignatures, tpqReal);
        const int64_t barLength = std::max<int64_t>(truncated(rawLength).value_or(1), 1);
        __extension__ typedef __int128 Wide;
        // With 1920 ticks and 4 beats to the bar, beat 2 adds 960, and beat 5 adds 2400, past the
        // bar's end. The beat can be any positive int64_t, so the product needs the wider type.
        const Wide offset = static_cast<Wide>(*beat) * barLength / beatsPerBar;
        if (offset > maxTick - tick) return std::nullopt;
        tick += static_cast<int64_t>(offset);
    }
    return Anchor(static_cast<uint32_t>(tick), level);
}

int64_t divisor(Density density) {
    switch (density) {
        case Density::beat: return 1;
        case Density::eighth: return 2;
        case Density::sixteenth: return 4;
    }
    return 1;
}

// Counts the anchors plus the whole steps in their overall span: ticks 0, 480 and 960 with a step
// of 120 give 3 + 8 = 11, while the walk makes 9.
uint64_t pointBound(const std::vector<Anchor>& anchors, Density density, int64_t tpq) {
    const int64_t step = tpq / divisor(density);
    // A tpq of 3 with sixteenths gives a step of 0, which would divide by zero below.
    if (step < 1) return 0;
    uint64_t lowest = std::numeric_limits<uint32_t>::max();
    uint64_t highest = 0;
    for (const Anchor& anchor : anchors) {
        lowest = std::min<uint64_t>(lowest, anchor.tick);
        highest = std::max<uint64_t>(highest, anchor.tick);
    }
    // Grid points restart at each anchor, so the pairs together add at most the whole span over
    // the step.
    return anchors.size() + (anchors.empty() ? 0 : (highest - lowest) / static_cast<uint64_t>(step));
}

std::vector<ControllerPoint> interpolate(const std::vector<Anchor>& anchors, Curve curve, Density density,
                                         int64_t tpq) {
    std::vector<ControllerPoint> result;
    if (anchors.empty()) return result;
    if (anchors.size() == 1) {
        result.push_back({anchors.front().tick, anchors.front().value});
        return result;
    }
    const int64_t step = tpq / divisor(density);
    if (step < 1) return result;
    if (pointBound(anchors, density, tpq) > maxControllerPoints) return result;

    std::vector<Anchor> sorted = anchors;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Anchor& a, const Anchor& b) { return a.tick < b.tick; });

    std::map<uint32_t, uint8_t> values;
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        const Anchor& a = sorted[i];
        const Anchor& b = sorted[i + 1];
        values[a.tick] = a.value;
        if (b.tick == a.tick) continue;
        const double span = static_cast<double>(b.tick) - a.tick;
        const double rise = static_cast<double>(b.value) - a.value;
        // Starts one step after a and stops short of b, so anchor values are stored unshaped. The
        // 64-bit counter can step past the last 32-bit tick without wrapping.
        for (uint64_t t = uint64_t{a.tick} + static_cast<uint64_t>(step); t < b.tick;
             t += static_cast<uint64_t>(step)) {
            const double f = (static_cast<double>(t) - a.tick) / span;
            // From 20 to 100 with easeIn, halfway gives 20 + 80 * 0.25 = 40; a falling pair has a
            // negative rise and works the same way.
            const int64_t v = loose_json::rounded(a.value + rise * shaped(curve, f)).value_or(a.value);
            values[static_cast<uint32_t>(t)] = static_cast<uint8_t>(loose_json::clamp(v, 0, 255));
        }
        values[b.tick] = b.value;
    }
    // Compares with the last point kept, so a run of equal values leaves its first tick only; two
    // anchors both at 64 yield a single point.
    for (const auto& [tick, value] : values)
        if (result.empty() || result.back().value != value) result.push_back({tick, value});
    return result;
}

}  // namespace CCInterpolator

std::string_view toString(CCInterpolator::Curve curve) {
    using C = CCInterpolator::Curve;
    switch (curve) {
        case C::linear: return "linear";
        case C::step: return "step";
        case C::easeIn: return "easeIn";
        case C::easeOut: return "easeOut";
        case C::easeInOut: return "easeInOut";
    }
    return "";
}

std::string_view toString(CCInterpolator::Density density) {
    using D = CCInterpolator::Density;
    switch (density) {
        case D::beat: return "beat";
        case D::eighth: return "eighth";
        case D::sixteenth: return "sixteenth";
    }
    return "";
}

// Searches by toString name, so a curve must be listed in allCurves to be found.
template <> std::optional<CCInterpolator::Curve> fromString<CCInterpolator::Curve>(std::string_view text) {
    for (auto curve : CCInterpolator::allCurves)
        if (toString(curve) == text) return curve;
    return std::nullopt;
}

template <> std::optional<CCInterpolator::Density> fromString<CCInterpolator::Density>(std::string_view text) {
    for (auto density : CCInterpolator::allDensities)
        if (toString(density) == text) return density;
    return std::nullopt;
}

}  // namespace qarn
