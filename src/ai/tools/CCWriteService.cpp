/*
 * Turns a controller-writing command into a plan that either writes a list of events or clears
 * existing ones. evaluate settles the track, the controller and whether the track's instrument
 * family accepts it, gathers these into a context and passes it to one of four builders: pattern,
 * curve, waveform or plain events. Each builder returns the events with a function that words the
 * feedback from a count supplied later, plus any compatibility hint. Curves and waveforms are
 * sized before their events are generated, so an excessive request is refused without building it.
 */
#include "ai/tools/CCWriteService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "edit/ArrangementQuery.h"
#include "edit/CCControllerCatalog.h"
#include "edit/CCInterpolator.h"
#include "edit/CCWaveform.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/catalogue/InstrumentName.h"
#include "model/document/AppConstants.h"
#include "model/document/Arrangement.h"

namespace qarn::CCWriteService {

namespace {

constexpr int64_t ticksPerQuarter = 480;
constexpr uint32_t pedalReleaseBefore = 240;
constexpr uint32_t pedalPressAfter = 10;
constexpr double tickLimit = static_cast<double>(std::numeric_limits<uint32_t>::max());

// For refusals that should leave a trace in the log as well as reach the caller.
AICommandError warned(const std::string& message) {
    Logger::warn("[AI] " + message);
    return AICommandError(message);
}

std::string controllerLabel(uint8_t controller) {
    return "CC" + std::to_string(controller) + "（" + CCControllerCatalog::displayName(controller) + "）";
}

std::string writtenPrefix(int64_t count, uint8_t controller) {
    return "已写入 " + std::to_string(count) + " 条 " + controllerLabel(controller);
}

// Makes the narrowing well defined: 300 becomes 255 where a bare cast would wrap to 44, and -5
// becomes 0. The result covers a full byte, so it can still exceed 127.
uint8_t clampedByte(int64_t value) { return static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255)); }

std::vector<CCEditor::CCInput> inputs(const std::vector<ControllerPoint>& points) {
    std::vector<CCEditor::CCInput> events;
    events.reserve(points.size());
    // Caps at 127, the highest controller value, so a pattern asked for 200 writes 127.
    for (const ControllerPoint& p : points) events.emplace_back(p.tick, std::min<uint8_t>(p.value, 127));
    return events;
}

// Besides wording the refusal, hands the count back through oversized when the caller passed a
// pointer. It is written nowhere else, so a filled value tells this refusal from the others; the
// caller should pass it in empty.
std::string expansionRefusal(uint64_t count, std::optional<uint64_t>* oversized) {
    if (oversized) *oversized = count;
    return "writeCC 展开后事件数 " + std::to_string(count) + " 超 " + std::to_string(maxExpandedEvents) +
           " 上限——请缩短区间或加大周期";
}

const std::string outOfRange = "writeCC 小节区间超出可写范围";

Result patternPlan(const AICommand& command, CCPattern::Pattern pattern, const std::string& patternName,
                   const std::vector<CCPattern::BarRange>& bars, const std::string& barsSpec, const Context& context,
                   const std::vector<ChordSlot>& chords, const std::vector<SectionMarker>& sections) {
    const uint8_t controller = context.controller;
    if (pattern == CCPattern::Pattern::off) {
        return Plan{context.trackID,
                    controller,
                    context.mode,
                    Plan::Clear{bars},
                    [controller, barsSpec](int64_t count) {
                        return "已清除 " + controllerLabel(controller) + " 小节 " + barsSpec + "（移除 " +
                               std::to_string(count) + " 条）";
                    },
                    ""};
    }
    const uint8_t value = clampedByte(command.integer("value").value_or(127));
    const CCPattern::Context patternContext{context.timeSignatures, chords, sections, ticksPerQuarter};
    // Toggle controllers are flagged to the generator, which is why pattern plans carry no toggle
    // hint while curve and waveform plans do.
    const std::vector<ControllerPoint> points = CCPattern::events(pattern, bars, value, patternContext,
                                                                  CCControllerCatalog::isToggleController(controller),
                                                                  pedalReleaseBefore, pedalPressAfter);
    // An empty write would look like success while changing nothing, so it is reported as a
    // refusal.
    if (points.empty()) return warned("writeCC pattern 无命中事件（范围外？）");
    return Plan{context.trackID,
                controller,
                context.mode,
                Plan::Write{inputs(points)},
                [controller, patternName, barsSpec](int64_t count) {
                    return writtenPrefix(count, controller) + " pattern=" + patternName + " 小节 " + barsSpec;
                },
                compatibilityHint(controller, context.family)};
}

Result curvePlan(const AICommand& command, const std::string& curveName, CCInterpolator::Curve curve,
                 const Json& points, const Context& context, std::optional<uint64_t>* oversized) {
    // A missing or unknown density falls back to one value per beat instead of failing the
    // command.
    const std::optional<std::string> densityName = command.string("density");
    const CCInterpolator::Density density = (densityName ? fromString<CCInterpolator::Density>(*densityName)
                                                         : std::nullopt)
                                                .value_or(CCInterpolator::Density::beat);
    std::vector<CCInterpolator::Anchor> anchors;
    // Unreadable anchors are skipped, so the minimum of two below and the number shown in the
    // feedback refer to those that could be read.
    for (const Json& element : points)
        if (auto anchor = CCInterpolator::Anchor::fromJson(element, context.timeSignatures, ticksPerQuarter))
            anchors.push_back(*anchor);
    if (anchors.size() < 2) return warned("writeCC curve 锚点不足");
    // Checked before interpolate runs, because closely spaced points over a long stretch could
    // otherwise build a huge list just to be thrown away.
    const uint64_t bound = CCInterpolator::pointBound(anchors, density, ticksPerQuarter);
    if (bound > maxExpandedEvents) return AICommandError(expansionRefusal(bound, oversized));
    const uint8_t controller = context.controller;
    const size_t kept = anchors.size();
    return Plan{context.trackID,
                controller,
                context.mode,
                Plan::Write{inputs(CCInterpolator::interpolate(anchors, curve, density, ticksPerQuarter))},
                [controller, curveName, kept](int64_t count) {
                    return writtenPrefix(count, controller) + " curve=" + curveName + " 锚点 " + std::to_string(kept) +
                           " 个";
                },
                compatibilityHint(controller, context.family) + waveformToggleHint(controller)};
}

// Handles each bar range as a segment of its own with its own start, length and period, then joins
// the points of all segments into one write.
Result waveformPlan(const AICommand& command, CCWaveform::Shape shape, const std::string& shapeName,
                    const std::vector<CCPattern::BarRange>& bars, const std::string& barsSpec, const Context& context,
                    std::optional<uint64_t>* oversized) {
    const uint8_t minimum = clampedByte(command.integer("min").value_or(0));
    const uint8_t maximum = clampedByte(command.integer("max").value_or(127));
    // 0 stands for no period given; it and negative values make one cycle fill the whole range.
    const double periodBars = command.real("periodBars").value_or(0);
    const auto barToTick = [&](double bar) {
        return AppConstants::barToTick(bar, context.timeSignatures, static_cast<double>(ticksPerQuarter));
    };
    struct Segment {
        uint32_t start;
        uint32_t duration;
        CCWaveform::Config config;
    };
    // Every range is sized before any point is made, so an enormous request is refused at once.
    std::vector<Segment> segments;
    segments.reserve(bars.size());
    uint64_t total = 0;
    for (const CCPattern::BarRange& range : bars) {
        const double lo = static_cast<double>(range.lower);
        const double startTick = std::max(barToTick(lo), 0.0);
        // Ranges include their last bar, so 5 to 8 is 8 - 5 + 1 = 4 bars, or 7680 ticks in 4/4.
        // The length comes from the two unclamped positions, so raising a negative start to 0 does
        // not alter it. The floor of 1 avoids an empty segment.
        const double duration = std::max(
            barToTick(lo + static_cast<double>(range.upper - range.lower + 1)) - barToTick(lo), 1.0);
        // Measured from the range's first bar, so the metre in force there counts: 2 bars are 3840
        // ticks in 4/4 but 2880 in 3/4.
        const double period = periodBars > 0 ? std::max(barToTick(lo + periodBars) - barToTick(lo), 1.0) : duration;
        // Written as negated comparisons so that NaN is refused together with values too large for
        // the 32-bit casts below.
        if (!(startTick <= tickLimit) || !(duration <= tickLimit) || !(period <= tickLimit))
            return AICommandError(outOfRange);
        // The bounds are put in order here, so min 100 with max 20 still swings between 20 and
        // 100.
        const CCWaveform::Config config(shape, static_cast<uint32_t>(period), std::min(minimum, maximum),
                                        std::max(minimum, maximum), 0.0, 0.5);
        segments.push_back({static_cast<uint32_t>(startTick), static_cast<uint32_t>(duration), config});
        total += CCWaveform::pointCount(segments.back().start, segments.back().duration, config, ticksPerQuarter);
    }
    // The limit applies to all ranges together: many small ranges can exceed it even though each
    // would fit alone.
    if (total > maxExpandedEvents) return AICommandError(expansionRefusal(total, oversized));
    std::vector<CCEditor::CCInput> events;
    events.reserve(static_cast<size_t>(total));
    for (const Segment& segment : segments)
        CCWaveform::forEachPoint(segment.start, segment.duration, segment.config, ticksPerQuarter,
                                 [&](ControllerPoint p) { events.emplace_back(p.tick, p.value); });
    const uint8_t controller = context.controller;
    return Plan{context.trackID,
                controller,
                context.mode,
                Plan::Write{std::move(events)},
                [controller, shapeName, barsSpec](int64_t count) {
                    return writtenPrefix(count, controller) + " waveform=" + shapeName + " 小节 " + barsSpec;
                },
                compatibilityHint(controller, context.family) + waveformToggleHint(controller)};
}

// Last resort of evaluate, taking events spelled out one by one. It tells three cases apart: an
// empty list clears, a list with readable events writes those, and anything else is an error.
Result eventsPlan(const AICommand& command, const Context& context) {
    const Json* list = ai_value::find(command.params(), "events");
    if (!ai_value::isObjectList(list)) return AICommandError("writeCC 缺少 events");
    std::vector<CCEditor::CCInput> events;
    for (const Json& element : *list)
        if (auto input = CCEditor::CCInput::fromJson(element)) events.push_back(*input);
    const uint8_t controller = context.controller;
    if (list->empty()) {
        return Plan{context.trackID,
                    controller,
                    context.mode,
                    Plan::Clear{},
                    [controller](int64_t count) {
                        return "已清除 " + controllerLabel(controller) + " 共 " + std::to_string(count) + " 条事件";
                    },
                    ""};
    }
    // Only an explicitly empty list clears: a list of which nothing reads is a malformed write,
    // and must not wipe the controller's data.
    if (events.empty()) return AICommandError("writeCC 缺少 events");
    // A partly readable list is still written: with 10 entries of which 2 fail, 8 go in and the
    // log records the loss.
    if (events.size() < list->size())
        Logger::warn("[AI] writeCC " + std::to_string(list->size() - events.size()) + " 条事件无法解析，已跳过");
    return Plan{context.trackID,
                controller,
                context.mode,
                Plan::Write{std::move(events)},
                [controller](int64_t count) { return writtenPrefix(count, controller); },
                compatibilityHint(controller, context.family)};
}

}  // namespace

// Returns text ready to append to feedback, empty unless the catalogue discourages the controller
// for this family. Outright incompatible pairs yield nothing here because evaluate has already
// refused them.
std::string compatibilityHint(uint8_t controller, const std::optional<std::string>& family) {
    const auto verdict = CCControllerCatalog::compatibility(controller, family);
    const auto* notRecommended = std::get_if<CCControllerCatalog::NotRecommended>(&verdict);
    if (!notRecommended) return "";
    std::string list;
    for (uint8_t number : notRecommended->recommended) {
        if (!list.empty()) list += "/";
        list += CCControllerCatalog::displayName(number);
    }
    if (list.empty()) list = "无";
    return "（提示：" + CCControllerCatalog::displayName(controller) + " 非" + family.value_or("") + "族常用，" +
           "推荐 " + list + "）";
}

// Empty for continuous controllers, so curve and waveform plans can append it unconditionally.
std::string waveformToggleHint(uint8_t controller) {
    if (!CCControllerCatalog::isToggleController(controller)) return "";
    return "（提示：" + CCControllerCatalog::displayName(controller) + " 是开关型控制器，" +
           "波形/渐变无效（音源只认 0/127，车道显示为阶梯）；平滑变化请用连续型：" + "声像/表情/音量/调制/亮度）";
}

// Besides the checks, this fixes the precedence of the four forms when a command mixes them:
// pattern, then curve, then waveform, then events.
Result evaluate(const AICommand& command, const Arrangement& arrangement, std::optional<uint64_t>* oversized) {
    const std::string reference = command.track().value_or("");
    // Audio tracks take part in resolving the reference, but the search below covers only
    // arrangement.tracks. A reference that resolves to an audio track therefore ends in the same
    // refusal as an unknown one.
    const std::optional<std::string> trackID = ArrangementQuery::resolveTrackID(reference, arrangement.tracks,
                                                                                arrangement.audioTracks);
    const Track* track = nullptr;
    if (trackID)
        for (const Track& candidate : arrangement.tracks)
            if (candidate.id.string() == *trackID) {
                track = &candidate;
                break;
            }
    if (!track) return AICommandError("writeCC 轨道不存在");

    std::optional<uint8_t> controller;
    if (const auto number = ai_value::wholeNumber(ai_value::find(command.params(), "controller"))) {
        // A number outside 0 to 127 leaves the controller unset and is not tried as a name, so 200
        // is refused below.
        if (*number >= 0 && *number <= 127) controller = static_cast<uint8_t>(*number);
    } else if (const auto name = command.string("controller")) {
        controller = CCControllerCatalog::controllerNumber(*name);
    }
    if (!controller) return warned("writeCC 缺少有效 controller（编号 0-127 或常用名称）");

    const Sound sound = TrackSoundResolver::sound(*track, SoundLibraryStore::shared());
    const std::optional<std::string> family = InstrumentName::semanticGroup(sound.name, sound.gmFallback,
                                                                            track->isDrumTrack);
    // Only a definite mismatch stops the command, and it does so before any events are expanded. A
    // merely discouraged controller goes ahead with a hint in its plan.
    if (std::holds_alternative<CCControllerCatalog::Incompatible>(
            CCControllerCatalog::compatibility(*controller, family))) {
        Logger::warn("[AI] writeCC 拒绝：CC" + std::to_string(*controller) + " × family=" + family.value_or(""));
        return AICommandError("拒绝：" + CCControllerCatalog::displayName(*controller) + "（CC" +
                              std::to_string(*controller) + "）" + "不适用于" + family.value_or("") +
                              "族，请改用推荐控制器或换轨");
    }

    const Context context{
        *trackID, *controller,
        command.string("mode") == "replace" ? CCEditor::WriteMode::replace : CCEditor::WriteMode::merge, family,
        arrangement.timeSignatures};

    const std::optional<std::string> barsText = command.string("bars");
    const auto bars = barsText ? CCPattern::parseBars(*barsText) : std::nullopt;
    // Pattern and waveform need bars to know where to act. Without usable ones they are passed
    // over, not refused, and the command may end up in eventsPlan.
    const bool barsUsable = bars && !bars->empty();
    if (const auto name = command.string("pattern"); name && barsUsable)
        if (const auto pattern = fromString<CCPattern::Pattern>(*name))
            return patternPlan(command, *pattern, *name, *bars, *barsText, context, arrangement.chords,
                               arrangement.sections);
    // Needs no bars, since each anchor carries its own position. An unknown curve name or a
    // missing points list falls through to the forms below.
    if (const auto name = command.string("curve"))
        if (const auto curve = fromString<CCInterpolator::Curve>(*name))
            if (const Json* points = command.array("points"))
                return curvePlan(command, *name, *curve, *points, context, oversized);
    if (const auto name = command.string("waveform"); name && barsUsable)
        if (const auto shape = fromString<CCWaveform::Shape>(*name))
            return waveformPlan(command, *shape, *name, *bars, *barsText, context, oversized);
    // Also catches commands whose pattern, curve or waveform could not be used; if they hold no
    // events either, the error they get speaks of missing events.
    return eventsPlan(command, context);
}

}  // namespace qarn::CCWriteService
