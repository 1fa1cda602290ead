/*
 * Turns a drawing command into the complete new point list of one automation lane. evaluate
 * resolves track, target, span and shape in turn, expands the shape into points in the caller's
 * units, converts those to the lane's stored units and merges them with the points already there.
 * Bar positions become ticks through the arrangement's time signatures, and the 32-bit tick range
 * is checked before any narrowing. Point counts are limited both before an oscillation is built
 * and after the merge. The target, lane and bar helpers are also public, so that other services
 * can address lanes by the same rules.
 */
#include "ai/tools/AutomationWriteService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include "ai/tools/AICommandValidator.h"
#include "edit/ArrangementQuery.h"
#include "edit/EffectParamDefs.h"
#include "foundation/AIDebug.h"
#include "model/document/AppConstants.h"
#include "model/document/Arrangement.h"
#include "model/mixer/AutomationLane.h"

namespace qarn::AutomationWriteService {

namespace {

constexpr double ticksPerQuarter = 480;
constexpr double tickLimit = static_cast<double>(std::numeric_limits<uint32_t>::max());

AICommandError refusal(std::string message) { return AICommandError(std::move(message)); }

// Pins an anchor inside the span instead of dropping it: for a span of 3840 to 7680, tick 3000
// becomes 3840, 9000 becomes 7680 and 5000.6 becomes 5000. The comparisons are made in double, so
// the cast is reached only by a value that fits, and NaN lands on the start. Expects startTick not
// to exceed endTick.
uint32_t anchorTick(double bar, uint32_t startTick, uint32_t endTick,
                    const std::vector<TimeSignatureSlot>& signatures) {
    const double tick = AppConstants::barToTick(bar, signatures, ticksPerQuarter);
    if (std::isnan(tick) || tick <= startTick) return startTick;
    if (tick >= endTick) return endTick;
    return static_cast<uint32_t>(tick);
}

// The sort is stable, so anchors on the same bar keep the order they were given in, and a jump
// written as two anchors on one bar keeps its direction.
std::vector<Anchor> sortedByBar(std::vector<Anchor> anchors) {
    std::stable_sort(anchors.begin(), anchors.end(), [](const Anchor& a, const Anchor& b) { return a.bar < b.bar; });
    return anchors;
}

bool isNumber(const Json* value) { return value && value->is_number(); }

// Converts a value from the caller's unit to the one the lane stores. An effect parameter is
// scaled by its range, so 2.5 in 0 to 10 becomes 0.25; pan runs from -100 to 100, so -50 becomes
// 0.25. Volume and effect mix are only clamped to the target's domain. An empty or missing range
// skips the scaling, which also avoids dividing by zero.
float stored(const AutomationTarget& target, float v, const std::optional<std::pair<float, float>>& range) {
    if (std::holds_alternative<AutomationTarget::EffectParam>(target.value)) {
        if (range && range->first < range->second) v = (v - range->first) / (range->second - range->first);
    } else if (std::holds_alternative<AutomationTarget::Pan>(target.value)) {
        v = (std::clamp(v, -100.0f, 100.0f) + 100.0f) / 200.0f;
    }
    // Must precede the clamp, which gives no usable result for NaN; infinities become 0 here as
    // well instead of a domain edge.
    if (!std::isfinite(v)) return 0;
    return clamp(target.valueDomain(), v);
}

std::string tooManyPoints(uint64_t count) {
    return "合并后点数 " + std::to_string(count) + " 超 " + std::to_string(automationMaxPoints) + " 上限——" +
           "请缩短区间或减少锚点";
}

}  // namespace

std::optional<uint32_t> barTick(double bar, const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double tick = AppConstants::barToTick(bar, timeSignatures, ticksPerQuarter);
    // Converting a double outside the 32-bit range is undefined, so NaN, infinities, negative
    // ticks and overlarge ticks are sorted out first. The fraction of an accepted tick is cut off.
    if (!std::isfinite(tick) || tick < 0 || tick > tickLimit) return std::nullopt;
    return static_cast<uint32_t>(tick);
}

// The pointer refers into the arrangement's own lane storage, so it must not be kept across a
// change to that storage.
const AutomationLane* existingLane(const Arrangement& arrangement, const std::string& trackID,
                                   const AutomationTarget& target) {
    const auto lanes = arrangement.automation.find(trackID);
    if (lanes == arrangement.automation.end()) return nullptr;
    for (const AutomationLane& lane : lanes->second)
        if (lane.target == target) return &lane;
    return nullptr;
}

// Compares against toString, so reading and writing a name cannot drift apart. A new shape has to
// be added to this list as well, or its name will not be recognised.
std::optional<ShapeKind> shapeKind(std::string_view text) {
    for (ShapeKind shape : {ShapeKind::constant, ShapeKind::linear, ShapeKind::ease, ShapeKind::oscillation,
                            ShapeKind::exponential, ShapeKind::step})
        if (toString(shape) == text) return shape;
    return std::nullopt;
}

std::string_view toString(ShapeKind shape) {
    switch (shape) {
        case ShapeKind::constant: return "constant";
        case ShapeKind::linear: return "linear";
        case ShapeKind::ease: return "ease";
        case ShapeKind::oscillation: return "oscillation";
        case ShapeKind::exponential: return "exponential";
        case ShapeKind::step: return "step";
    }
    // Reached only by a value outside the enumerators.
    return "constant";
}

std::optional<AutomationTarget> resolveAutomationTarget(const AICommand& command, size_t trackIndex,
                                                        const Arrangement& arrangement) {
    const std::optional<std::string> name = command.string("target");
    if (!name) return std::nullopt;
    if (*name == "volume") return AutomationTarget::volume();
    if (*name == "pan") return AutomationTarget::pan();
    if (*name != "effectParam" && *name != "effectMix") return std::nullopt;
    // Unchecked access: the caller must have resolved trackIndex against this same arrangement.
    const std::vector<EffectSlot>& effects = arrangement.tracks[trackIndex].effects;
    const std::optional<int64_t> index = command.integer("moduleIndex");
    // The sign is tested before the conversion to unsigned, where -1 would turn into a huge
    // number. Valid indexes run from 0 to effects.size() - 1.
    if (!index || *index < 0 || static_cast<uint64_t>(*index) >= effects.size()) return std::nullopt;
    const EffectSlot& slot = effects[static_cast<size_t>(*index)];
    // The target keeps the slot's id, not its position, so it still names the same effect if the
    // slots are reordered.
    if (*name == "effectMix") return AutomationTarget::effectMix(slot.id);
    const std::optional<std::string> key = command.string("paramKey");
    if (!key || !EffectParamDefs::def(slot, *key)) return std::nullopt;
    return AutomationTarget::effectParam(slot.id, *key);
}

std::vector<Anchor> parseAnchors(const Json* raw) {
    std::vector<Anchor> anchors;
    if (!raw || !raw->is_array()) return anchors;
    // A single element that is not an object voids the whole list, whereas an object lacking a
    // numeric bar or value is merely skipped below. Two good anchors plus {"bar": 4} therefore
    // give two anchors; two good anchors plus the bare number 4 give none.
    for (const Json& element : *raw)
        if (!element.is_object()) return {};
    for (const Json& element : *raw) {
        const Json* bar = ai_value::find(element, "bar");
        const Json* value = ai_value::find(element, "value");
        if (isNumber(bar) && isNumber(value))
            anchors.push_back({bar->get<double>(), static_cast<float>(value->get<double>())});
    }
    return anchors;
}

// Sorts the anchors, pins their ticks to the span and emits each anchor followed by whatever
// points its shape needs before the next one. Linear adds nothing, because the lane interpolates
// linearly between points; step adds a hold point; ease and exponential approximate their curve
// with short straight pieces. No points are made up at the span's edges if no anchor lands there.
std::vector<ExpandedPoint> expandAnchored(const std::vector<Anchor>& anchors, ShapeKind shape, uint32_t startTick,
                                          uint32_t endTick, const std::vector<TimeSignatureSlot>& timeSignatures) {
    const std::vector<Anchor> sorted = sortedByBar(anchors);
    std::vector<uint32_t> ticks;
    ticks.reserve(sorted.size());
    for (const Anchor& anchor : sorted) ticks.push_back(anchorTick(anchor.bar, startTick, endTick, timeSignatures));

    std::vector<ExpandedPoint> points;
    for (size_t i = 0; i < sorted.size(); ++i) {
        points.push_back({ticks[i], sorted[i].value});
        if (i + 1 == sorted.size()) continue;
        const uint32_t next = ticks[i + 1];
        if (shape == ShapeKind::step) {
            // The hold point one tick before the next anchor keeps linear interpolation flat until
            // the jump: value 1 at tick 0 and value 5 at tick 480 give 0:1, 479:1 and 480:5. With
            // neighbouring ticks it would fall on the anchor itself, so it is left out. The sum is
            // 64-bit because adding 1 to the highest tick would wrap.
            if (uint64_t{ticks[i]} + 1 < next) points.push_back({next - 1, sorted[i].value});
            continue;
        }
        if (shape != ShapeKind::ease && shape != ShapeKind::exponential) continue;
        // Anchors pinned to the same span edge share a tick; they have no room between them, and
        // the unsigned subtraction below relies on next being the larger.
        if (next <= ticks[i]) continue;
        const uint32_t gap = next - ticks[i];
        if (gap < 2) continue;
        // Never more pieces than ticks, so the points in between stay on separate ticks: a gap of
        // 5 gives 5 pieces and points at offsets 1 to 4, a gap of 1920 gives 20 pieces 96 ticks
        // apart.
        const uint32_t n = std::min<uint32_t>(gap, maxPointsPerAnchorGap);
        const float from = sorted[i].value;
        const float to = sorted[i + 1].value;
        // Runs from 1 to n - 1, because both ends of the gap are anchors and the outer loop emits
        // those.
        for (uint32_t j = 1; j < n; ++j) {
            const float f = static_cast<float>(j) / static_cast<float>(n);
            const float offset = (static_cast<float>(gap) * static_cast<float>(j)) / static_cast<float>(n);
            // Multiplied by f * f below, this yields f cubed for exponential and 3f² - 2f³ for
            // ease. Halfway from 0 to 10 the first gives 1.25, a late rise, and the second gives
            // 5, with a gentle start and finish.
            const float g = shape == ShapeKind::exponential ? f : 3.0f - 2.0f * f;
            const float value = from + (to - from) * (g * (f * f));
            points.push_back({ticks[i] + static_cast<uint32_t>(offset), value});
        }
    }
    return points;
}

std::optional<std::pair<float, float>> effectParamRange(size_t trackIndex, const AutomationTarget& target,
                                                        const Arrangement& arrangement) {
    const auto* param = std::get_if<AutomationTarget::EffectParam>(&target.value);
    if (!param) return std::nullopt;
    for (const EffectSlot& slot : arrangement.tracks[trackIndex].effects) {
        if (slot.id != param->slotID) continue;
        if (const auto def = EffectParamDefs::def(slot, param->key)) return std::pair(def->minValue, def->maxValue);
        // The slot exists but has no definition for the key, so the value is taken as already
        // running from 0 to 1. A missing slot gives no range at all, and the value then stays
        // unscaled.
        return std::pair(0.0f, 1.0f);
    }
    return std::nullopt;
}

// Checks run from the cheapest lookup to the expansion, and the arrangement is never touched, so a
// refusal at any point leaves nothing to undo.
Result evaluate(const AICommand& command, const Arrangement& arrangement) {
    const std::optional<std::string> trackRef = command.track();
    const std::optional<size_t> trackIndex = trackRef
                                                 ? ArrangementQuery::resolveTrackIndex(*trackRef, arrangement.tracks)
                                                 : std::nullopt;
    if (!trackIndex) return refusal("writeAutomation 找不到轨道「" + trackRef.value_or("?") + "」");
    const std::string trackID = arrangement.tracks[*trackIndex].id.string();

    const std::optional<AutomationTarget> target = resolveAutomationTarget(command, *trackIndex, arrangement);
    if (!target)
        return refusal(
            "writeAutomation target 需为 volume/pan/effectParam/effectMix（effectParam 另需 "
            "moduleIndex+paramKey，effectMix 需 moduleIndex）");

    const std::optional<std::string> spanText = command.string("span");
    const auto span = spanText ? AICommandValidator::parseBars(*spanText) : std::nullopt;
    if (!span) return refusal("writeAutomation 需要小节区间 span（如 \"8-16\"）");
    const auto& signatures = arrangement.timeSignatures;
    const std::optional<uint32_t> startTick = barTick(static_cast<double>(span->start), signatures);
    const std::optional<uint32_t> endTick = barTick(static_cast<double>(span->start + span->length), signatures);
    // A span that comes to no ticks is refused, so everything below may rely on the start lying
    // before the end.
    if (!startTick || !endTick || *startTick >= *endTick)
        return refusal("writeAutomation 区间无效（起=" + std::to_string(span->start) +
                       " 长=" + std::to_string(span->length) + "）");

    const std::optional<std::string> shapeText = command.string("shape");
    const std::optional<ShapeKind> shape = shapeText ? shapeKind(*shapeText) : std::nullopt;
    if (!shape) return refusal("writeAutomation shape 需为 constant/linear/ease/exponential/step/oscillation");

    const std::vector<Anchor> anchors = parseAnchors(ai_value::find(command.params(), "points"));
    // Tested before the shape is looked at, so it also applies to constant, which ignores anchors.
    // With 20 anchors, an eased shape comes to at most 20 + 19 × 19 = 381 points.
    if (anchors.size() > maxAnchorsPerCall)
        return refusal("锚点过密（" + std::to_string(anchors.size()) + " 个 > " + std::to_string(maxAnchorsPerCall) +
                       " 上限）——" + "请用更粗锚点（间隔 ≥ 半小节）表达形状，细节修正改用效果器或 writeCC");
    const Json* levelValue = ai_value::find(command.params(), "value");
    const std::optional<float> level = isNumber(levelValue)
                                           ? std::optional<float>(static_cast<float>(levelValue->get<double>()))
                                           : std::nullopt;

    std::vector<ExpandedPoint> expanded;
    switch (*shape) {
        case ShapeKind::constant:
            if (!level) return refusal("constant 形状需要 value（常数值）");
            // Two equal points are enough, since interpolating between them stays level.
            expanded = {{*startTick, *level}, {*endTick, *level}};
            break;
        case ShapeKind::linear:
        case ShapeKind::ease:
        case ShapeKind::exponential:
        case ShapeKind::step:
            if (anchors.size() < 2) return refusal(*shapeText + " 形状需要 ≥2 个锚点 [{bar, value}]");
            expanded = expandAnchored(anchors, *shape, *startTick, *endTick, signatures);
            break;
        case ShapeKind::oscillation: {
            if (anchors.size() < 2)
                return refusal("oscillation 需要 ≥2 锚点定义摆动范围（首=谷值 尾=峰值），另需 rate（周期小节）");
            const Json* rateValue = ai_value::find(command.params(), "rate");
            const double rate = isNumber(rateValue) ? static_cast<double>(static_cast<float>(rateValue->get<double>()))
                                                    : std::numeric_limits<double>::quiet_NaN();
            const float period = static_cast<float>(AppConstants::barToTick(rate, signatures, ticksPerQuarter));
            // The first two comparisons are negated so that NaN, which is also what a missing rate
            // becomes, fails them. The upper limit keeps the later conversion to an integer step
            // within range.
            if (!(rate > 0) || !(period > 0) || !std::isfinite(period) || period > tickLimit)
                return refusal("oscillation 需要 rate（振荡周期小节数 >0）");
            const std::vector<Anchor> sorted = sortedByBar(anchors);
            // Only the outermost anchors by bar count, and their order does not matter: 8 then 2
            // swings between 2 and 8 just as 2 then 8 does. Anchors between them have no effect.
            const float low = std::min(sorted.front().value, sorted.back().value);
            const float high = std::max(sorted.front().value, sorted.back().value);
            // Twelve samples per cycle: a period of 1920 ticks gives a step of 160. The floor of 1
            // keeps the loop moving when the period is shorter than 12 ticks.
            const uint64_t step = std::max<uint64_t>(static_cast<uint64_t>(period / 12.0f), 1);
            // Counted before anything is made, and stepped in 64 bits: an end near the top of the
            // tick range must neither wrap nor build millions of points first.
            const uint64_t length = uint64_t{*endTick} - *startTick;
            // Must mirror the loop below: a length of 1000 with step 160 gives 6 full steps, 1 for
            // the start and 1 for the leftover end, so 8 points.
            const uint64_t count = length / step + 1 + (length % step != 0 ? 1 : 0);
            if (count > automationMaxPoints) return refusal(tooManyPoints(count));
            const auto at = [&](uint64_t t) {
                constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
                constexpr float halfPi = std::numbers::pi_v<float> / 2.0f;
                // The quarter-turn shift starts the wave at its lowest value: sin is -1 at the
                // span's start, giving low, and 1 half a period later, giving high. Phase counts
                // from the span's start, not from the song's.
                const float x = twoPi * static_cast<float>(t - *startTick) / period - halfPi;
                return ExpandedPoint{static_cast<uint32_t>(t), low + (high - low) * ((std::sin(x) + 1.0f) * 0.5f)};
            };
            uint64_t last = *startTick;
            for (uint64_t t = *startTick; t <= *endTick; t += step) {
                expanded.push_back(at(t));
                last = t;
            }
            // Closes the span when its length is no multiple of the step, as with tick 1000 after
            // 960 in the count above.
            if (last < *endTick) expanded.push_back(at(*endTick));
            break;
        }
    }

    const std::optional<std::pair<float, float>> range = effectParamRange(*trackIndex, *target, arrangement);
    std::vector<AutomationPoint> fresh;
    fresh.reserve(expanded.size());
    // The shape is already spelled out in the points, so each is stored as linear, whichever shape
    // was asked for.
    for (const ExpandedPoint& p : expanded)
        fresh.push_back({p.tick, stored(*target, p.value, range), AutomationPoint::Interpolation::linear});

    const AutomationLane* lane = existingLane(arrangement, trackID, *target);
    const std::vector<AutomationPoint> existing = lane ? lane->points : std::vector<AutomationPoint>{};
    // Must match the unit that stored produces: volume keeps its own scale, while the other
    // targets are normalised to 0 to 1.
    const AutomationValueDomain domain = std::holds_alternative<AutomationTarget::Volume>(target->value)
                                             ? AutomationValueDomain::volumeDb
                                             : AutomationValueDomain::normalized01;
    std::vector<AutomationPoint> merged = AutomationLane::mergedBySpanReplacement(existing, fresh, domain);
    // A second limit, because existing points that survive the merge count as well: a modest
    // drawing can still be refused on a crowded lane.
    if (merged.size() > automationMaxPoints) return refusal(tooManyPoints(merged.size()));

    const std::string targetText = command.string("target").value_or("");
    const std::string newCount = std::to_string(fresh.size());
    AIDebug::log("writeAutomation：track=" + *trackRef + " target=" + targetText + " span=" + *spanText + " " +
                 "shape=" + *shapeText + " 新点=" + newCount + " 合并后=" + std::to_string(merged.size()));
    // Gives the lane's size before the merge, not the number of points that survived it.
    const std::string mergeClause = existing.empty()
                                        ? ""
                                        : "，与既有 " + std::to_string(existing.size()) + " 点合并（跨度内覆盖）";
    std::string feedback = "轨道「" + *trackRef + "」" + targetText + " 车道已画：" + std::to_string(span->start) +
                           "-" + std::to_string(span->start + span->length) + " 小节" + " " + *shapeText + "（" +
                           newCount + " 点" + mergeClause + "）——可在轨道自动化车道查看与铅笔微调";
    return Plan{*trackIndex, trackID, *target, std::move(merged), std::move(feedback)};
}

}  // namespace qarn::AutomationWriteService
