// write_cc, write_automation and delete_automation: the agent's typed parameters become the
// loosely typed command the assistant's planners read, and the plan is applied through the
// arranger, so both sides share one implementation of curves, waveforms and automation shapes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentMethodSupport.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "ai/tools/AutomationDeleteService.h"
#include "ai/tools/AutomationWriteService.h"
#include "ai/tools/CCWriteService.h"
#include "arranger/Arranger.h"
#include "edit/AutomationLaneVisibilityBus.h"
#include "edit/CCControllerCatalog.h"
#include "edit/CCWaveform.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_performance_detail {

using Value = AgentJSONValue;

// Bars count from 0 and may be fractional. A range that barRange returns has 0 <= start < end,
// with both bounds finite and small enough for the whole-bar texts below.
struct BarRange {
    double start = 0;
    double end = 0;
};

std::string rangeShapeMessage(std::string_view field) {
    return "'" + std::string(field) + "' must be [start_bar, end_bar) (0-based, end > start).";
}

// Takes null, so the result of a member lookup can go straight in. A true answer is what lets
// callers dereference the pointer and its doubleValue() without a further check.
bool isNumber(const Value* value) { return value && AgentParams::number(*value).has_value(); }

// Whether the bar texts can be built: floor and ceiling must fit a signed 64-bit integer.
bool fitsBarText(double bar) {
    // The two bounds differ on purpose: -2^63 is itself a signed 64-bit integer and may be
    // reached, while 2^63 is one past the largest and may not.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    return std::isfinite(bar) && std::floor(bar) >= -limit && std::ceil(bar) < limit;
}

// Only the two-element array: a lone number or a boolean is refused, not read as one bar.
BarRange barRange(const Value& value, std::string_view field) {
    const std::string name(field);
    const auto* items = value.arrayValue();
    // The size test has to come before the element tests, and both before the dereferences below:
    // `||` stops at the first failure, so a one-element array is never read at index 1.
    if (!items || items->size() != 2 || !isNumber(&(*items)[0]) || !isNumber(&(*items)[1]))
        throw AgentAPIError::invalidParams(rangeShapeMessage(name), name);
    const BarRange range{*(*items)[0].doubleValue(), *(*items)[1].doubleValue()};
    // Written as a negated condition so that a NaN bound, for which each comparison is false, is
    // refused too. An empty range such as [2, 2) fails here as well.
    if (!(range.start >= 0 && range.start < range.end))
        throw AgentAPIError::invalidParams("'" + name + "' needs end > start and start >= 0.", name);
    // Bars such as 1e300 have no whole-bar text for the planners.
    if (!fitsBarText(range.start) || !fitsBarText(range.end))
        throw AgentAPIError::invalidParams(rangeShapeMessage(name), name);
    // Checking the end is enough for both bounds, as start is known to be smaller by now.
    AgentCommandExecutor::checkPositionBar(range.end, name);
    return range;
}

// For the two writing commands, which cannot do without a range. deleteAutomation treats its range
// as optional and calls barRange itself.
BarRange requiredBarRange(const AgentParams& params, std::string_view key) {
    const Value* member = params.member(key);
    if (!member)
        throw AgentAPIError::invalidParams(
            "Missing required range '" + std::string(key) + "' as [start_bar, end_bar) (0-based bars).",
            std::string(key));
    return barRange(*member, key);
}

std::string barText(int64_t a, int64_t b) { return std::to_string(a) + "-" + std::to_string(b); }

// First and last bar touched, both included.
std::string barsSpec(const BarRange& range) {
    // [2, 4) gives "2-3", and [1.5, 2.25) gives floor 1 and ceiling 3, so "1-2": a bar touched
    // only in part counts whole. The max keeps the last bar from falling below the first.
    const auto a = static_cast<int64_t>(std::floor(range.start));
    return barText(a, std::max(static_cast<int64_t>(std::ceil(range.end)) - 1, a));
}

// Start bar and exclusive end bar.
std::string spanSpec(const BarRange& range) {
    // The same ranges as in barsSpec read differently here: [2, 4) gives "2-4" and [1.5, 2.25)
    // gives "1-3". The two texts are not interchangeable, since one ends on the last bar and the
    // other just past it.
    const auto a = static_cast<int64_t>(std::floor(range.start));
    const auto ceiling = static_cast<int64_t>(std::ceil(range.end));
    // The span is at least one bar long. a + 1 is computed only where it cannot overflow.
    return barText(a, a < std::numeric_limits<int64_t>::max() ? std::max(ceiling, a + 1) : ceiling);
}

// Gives a controller number in 0…127 from either a number or a name. The member's JSON kind
// decides: a string, even one made of digits, goes to the catalog and never to the number branch.
uint8_t controllerValue(const AgentParams& params) {
    // A name is read below; anything else must be a number.
    if (const Value* given = params.member("controller"); !given || given->kind() != Value::Kind::string) {
        if (const auto number = aliasInt(params, {"controller"})) {
            // Must come before the cast, which would wrap silently: 300 would become controller
            // 44.
            if (*number < 0 || *number > 127)
                throw AgentAPIError::invalidParams("'controller' must be 0…127.", "controller");
            return static_cast<uint8_t>(*number);
        }
    }
    if (const auto found = CCControllerCatalog::controllerNumber(params.string("controller"))) return *found;
    throw AgentAPIError::invalidParams(
        "'controller' must be a CC number 0…127 or a known name (modulation/volume/pan/expression/sustain/…).",
        "controller");
}

// One point of a CC curve. ccPatternSpec lets in only values in 0…127; the bar is on the same
// scale as the range, counted from the start of the song and not from the start of the range.
struct CurveAnchor {
    double bar = 0;
    int64_t value = 0;
};

// The validated form of 'pattern', passed from ccPatternSpec to ccCommand. `kind` says which other
// fields mean something: `value` for value, `curve` and `points` for curve, `shape` and `pattern`
// for waveform, none for off.
struct CCKind {
    enum class Case { value, curve, waveform, off } kind = Case::off;
    int64_t value = 0;
    // The planner's spelling, taken from the right-hand side of curveNames, not the text the agent
    // sent.
    std::string curve;
    std::vector<CurveAnchor> points;
    CCWaveform::Shape shape = CCWaveform::Shape::sine;
    // Borrowed from the AgentParams that ccPatternSpec read, so those must outlive this object. It
    // stays null when the pattern was the plain string "off"; ccCommand dereferences it for
    // waveforms alone, where it is set.
    const Value* pattern = nullptr;
};

std::string_view kindName(CCKind::Case kind) {
    switch (kind) {
        case CCKind::Case::value: return "value";
        case CCKind::Case::curve: return "curve";
        case CCKind::Case::waveform: return "waveform";
        case CCKind::Case::off: return "off";
    }
    // Reached only by a value outside the four enumerators.
    return "off";
}

// Accepted spellings to planner names. Lookups lowercase the agent's text first, so a key with a
// capital could never match: "EaseIn" becomes "easein" and finds "easeIn". Several keys are
// synonyms, such as "exp" for "easeIn".
const std::map<std::string, std::string, std::less<>> curveNames{
    {"ease", "easeInOut"}, {"easein", "easeIn"},      {"easeinout", "easeInOut"}, {"easeout", "easeOut"},
    {"exp", "easeIn"},     {"exponential", "easeIn"}, {"linear", "linear"},       {"step", "step"}};

// Absent, not a number and outside 0…127 all give nothing, so that the caller can answer each with
// one message naming the field it wanted.
std::optional<int64_t> byteReading(const Value* value) {
    if (!isNumber(value)) return std::nullopt;
    const auto number = value->intValue();
    if (!number || *number < 0 || *number > 127) return std::nullopt;
    return number;
}

// Accepts the string "off" or an object with a kind, and throws on anything else, so ccCommand can
// rely on the fields its kind needs. Errors name the member at fault with a dotted field such as
// "pattern.points".
CCKind ccPatternSpec(const AgentParams& params) {
    const Value* pattern = params.member("pattern");
    if (!pattern)
        throw AgentAPIError::invalidParams("'pattern' is required: {\"kind\": \"value|curve|waveform|off\", …}.",
                                           "pattern");
    if (const auto text = pattern->stringValue()) {
        // The default CCKind is already "off"; changing the default of its `kind` member would
        // change what this returns.
        if (unicode::lowercased(*text) == "off") return {};
        throw AgentAPIError::invalidParams(
            "String 'pattern' only accepts \"off\"; use an object for value/curve/waveform.", "pattern");
    }
    if (!pattern->objectValue()) throw AgentAPIError::invalidParams("'pattern' must be an object.", "pattern");
    const AgentParams members{*pattern, "pattern"};
    const Value* kindMember = members.given("kind", Value::Kind::string);
    // 'type' is a second name for 'kind', looked at only when 'kind' gave nothing. With neither,
    // the kind is an empty string and falls through to the refusal at the end.
    const Value* typeMember = kindMember ? nullptr : members.given("type", Value::Kind::string);
    const Value* named = kindMember ? kindMember : typeMember;
    const std::string kind = named ? unicode::lowercased(named->stringValue().value_or("")) : std::string();
    CCKind ccKind;
    ccKind.pattern = pattern;
    // Read ahead of the branches because curve and waveform share the member, though not its
    // default: "linear" for a curve, "sine" for a waveform. The names they accept differ as well,
    // except that both know "step".
    const Value* shapeMember = members.given("shape", Value::Kind::string);
    const std::optional<std::string> shape = shapeMember ? shapeMember->stringValue() : std::nullopt;
    if (kind == "off") return ccKind;
    if (kind == "value") {
        const auto value = byteReading((*pattern)["value"]);
        if (!value) throw AgentAPIError::invalidParams("pattern.kind=value requires 'value' 0…127.", "pattern.value");
        ccKind.kind = CCKind::Case::value;
        ccKind.value = *value;
        return ccKind;
    }
    if (kind == "curve") {
        const auto curve = curveNames.find(unicode::lowercased(shape.value_or("linear")));
        if (curve == curveNames.end())
            throw AgentAPIError::invalidParams(
                "pattern.shape must be linear|exponential|easeIn|easeOut|easeInOut|step.", "pattern.shape");
        const Value* pointsMember = (*pattern)["points"];
        const auto* points = pointsMember ? pointsMember->arrayValue() : nullptr;
        // A missing 'points', one that is not an array and one with a single anchor end in the
        // same refusal.
        if (!points || points->size() < 2)
            throw AgentAPIError::invalidParams("pattern.kind=curve requires 'points' with >= 2 {bar, value} anchors.",
                                               "pattern.points");
        for (size_t i = 0; i < points->size(); ++i) {
            const Value& point = (*points)[i];
            const Value* bar = point["bar"];
            const auto value = byteReading(point["value"]);
            // The null test hidden in isNumber protects the dereference of `bar` below. One bad
            // anchor refuses the whole pattern, and its index is put in the message.
            if (!isNumber(bar) || !value)
                throw AgentAPIError::invalidParams(
                    "pattern.points[" + std::to_string(i) + "] must be {bar: number, value: 0…127}.", "pattern.points");
            ccKind.points.push_back({*bar->doubleValue(), *value});
        }
        ccKind.kind = CCKind::Case::curve;
        ccKind.curve = curve->second;
        return ccKind;
    }
    if (kind == "waveform") {
        const auto waveform = fromString<CCWaveform::Shape>(unicode::lowercased(shape.value_or("sine")));
        if (!waveform)
            throw AgentAPIError::invalidParams("pattern.shape must be sine|triangle|square|sawtooth|step|noise.",
                                               "pattern.shape");
        ccKind.kind = CCKind::Case::waveform;
        ccKind.shape = *waveform;
        return ccKind;
    }
    // Reached for a missing kind as well as an unknown one.
    throw AgentAPIError::invalidParams("pattern.kind must be value|curve|waveform|off.", "pattern.kind");
}

// Translates the checked pattern into the keys the CC planner reads. Waveform and off place
// themselves with "bars"; curve and value place themselves through the bars of their anchors, so
// those commands carry no "bars".
Json ccCommand(const AgentParams& params, const std::string& track, uint8_t controller, const BarRange& range,
               const CCKind& kind) {
    // The mode is passed on as given, "merge" when absent. The cast makes the controller a signed
    // JSON integer, where a uint8_t would be stored as an unsigned one.
    Json command{{"track", track},
                 {"controller", static_cast<int64_t>(controller)},
                 {"mode", params.optionalString("mode").value_or("merge")}};
    switch (kind.kind) {
        case CCKind::Case::waveform: {
            const AgentParams pattern{*kind.pattern, "pattern"};
            command["waveform"] = std::string(toString(kind.shape));
            command["bars"] = barsSpec(range);
            // Only bounds that were given become keys. The depth step below tests for these keys,
            // so this loop has to run first.
            for (const char* key : {"min", "max"})
                if (const auto bound = aliasInt(pattern, {key})) command[key] = *bound;
            if (const auto period = aliasDouble(pattern, {"period_bars", "periodBars"}))
                command["periodBars"] = *period;
            // Depth is a shorthand for min and max: a single explicit bound is enough to make it
            // ignored, rather than mixed with it.
            if (const auto given = aliasDouble(pattern, {"depth"});
                given && !command.contains("min") && !command.contains("max")) {
                const double depth = *given;
                // Depth is the swing around the middle value 64. 0.5 gives d = 32, so 32 to 96; 0
                // or less gives a flat 64; 1 or more gives d = 64, so 0 to 128, which the min
                // below cuts to 127. Fractions are dropped by the casts: 0.3 gives 44 to 83.
                const double d = depth >= 1 ? 64.0 : 64.0 * std::clamp(depth, 0.0, 1.0);
                command["min"] = static_cast<int64_t>(std::max(64.0 - d, 0.0));
                command["max"] = static_cast<int64_t>(std::min(64.0 + d, 127.0));
            }
            break;
        }
        case CCKind::Case::off:
            command["pattern"] = "off";
            command["bars"] = barsSpec(range);
            break;
        case CCKind::Case::curve: {
            command["curve"] = kind.curve;
            Json points = Json::array();
            for (const CurveAnchor& anchor : kind.points)
                points.push_back({{"bar", anchor.bar}, {"value", anchor.value}});
            command["points"] = std::move(points);
            // Density is read from the top-level parameters, beside 'pattern' and not inside it,
            // and only a curve passes it on.
            if (const auto density = params.optionalString("density")) command["density"] = *density;
            break;
        }
        case CCKind::Case::value:
            // A constant is sent as a step curve between two equal anchors: value 90 over [2, 4)
            // becomes {2, 90} and {4, 90}. The planner needs no separate form for it, and the
            // exact, possibly fractional, bounds are kept.
            command["curve"] = "step";
            command["points"] = Json::array(
                {{{"bar", range.start}, {"value", kind.value}}, {{"bar", range.end}, {"value", kind.value}}});
            break;
    }
    return command;
}

// Shared by the two places in writeCC that can find too many events, so that both answer with the
// count and the same advice.
AgentAPIError expansionRefusal(uint64_t count) {
    return AgentAPIError::invalidParams("Expanded " + std::to_string(count) + " CC events exceeds the " +
                                            std::to_string(AgentAPIProtocolInfo::maxCCEventsPerCall) +
                                            " limit — shorten the range or widen period_bars.",
                                        "range");
}

// Unlike a plain invalidParams refusal, this one carries the accepted values as data next to the
// message, so the agent can choose one without parsing the text.
AgentAPIError legalValuesError(std::string message, const std::string& field, std::vector<std::string> legal) {
    return AgentAPIError(
        AgentAPIErrorCode::invalidParams, std::move(message),
        Value::object({{"reason", Value::string(std::string(reason(AgentAPIErrorCode::invalidParams)))},
                       {"field", Value::string(field)},
                       {"legal_values", Value::strings(legal)}}));
}

// Used for writing and deleting alike, so a lane is picked out the same way in both. Neither
// selector is required here, and 'param_key' wins when both spellings of the key are given.
void applyLaneSelectors(const AgentParams& params, Json& command) {
    if (const auto index = aliasInt(params, {"module_index", "moduleIndex"})) command["moduleIndex"] = *index;
    std::optional<std::string> key = params.optionalString("param_key");
    if (!key) key = params.optionalString("paramKey");
    if (key) command["paramKey"] = *key;
}

// Builds the automation command except for its "shape", which writeAutomation adds afterwards.
// Points, value and rate are optional and leave no key when absent.
Json automationParams(const AgentParams& params, const std::string& track, const BarRange& range) {
    const std::string lane = params.string("lane");
    std::vector<std::string> laneNames(AgentAPIProtocolInfo::automationLaneNames.begin(),
                                       AgentAPIProtocolInfo::automationLaneNames.end());
    // The lane must match exactly, capitals included, whereas shape names are lowercased before
    // their lookup.
    if (std::find(laneNames.begin(), laneNames.end(), lane) == laneNames.end())
        throw legalValuesError("'lane' must be one of: volume, pan, effectParam, effectMix.", "lane", laneNames);
    Json command{{"track", track}, {"target", lane}, {"span", spanSpec(range)}};
    applyLaneSelectors(params, command);
    if (const Value* pointsMember = params.member("points")) {
        const auto* points = pointsMember->arrayValue();
        if (!points) throw AgentAPIError::invalidParams("'points' must be an array of {bar, value}.", "points");
        // Checked before any anchor is read. The message spells the limit out as 20, so it has to
        // be kept in step with the constant.
        if (points->size() > AutomationWriteService::maxAnchorsPerCall)
            throw AgentAPIError::invalidParams(
                "'points' exceeds 20 anchors — use coarser anchors (>= half a bar apart).", "points");
        Json anchors = Json::array();
        for (size_t i = 0; i < points->size(); ++i) {
            const Value& point = (*points)[i];
            // Both members are proven to be numbers here, which the three dereferences below
            // depend on.
            if (!isNumber(point["bar"]) || !isNumber(point["value"]))
                throw AgentAPIError::invalidParams(
                    "points[" + std::to_string(i) + "] must be {bar: number, value: number}.", "points");
            AgentCommandExecutor::checkPositionBar(*point["bar"]->doubleValue(),
                                                   "points[" + std::to_string(i) + "].bar");
            anchors.push_back({{"bar", *point["bar"]->doubleValue()}, {"value", *point["value"]->doubleValue()}});
        }
        command["points"] = std::move(anchors);
    }
    // 'value' and 'rate' go into the command under their own names.
    for (const char* key : {"value", "rate"})
        if (const auto number = aliasDouble(params, {key})) command[key] = *number;
    return command;
}

// Accepted shapes to planner names; they differ only for "sine", which the planner calls
// "oscillation". The keys also serve as the legal values of the refusal, where the map's sorted
// order matches the order in the message.
const std::map<std::string, std::string, std::less<>> automationShapes{
    {"constant", "constant"}, {"ease", "ease"},        {"exponential", "exponential"},
    {"linear", "linear"},     {"sine", "oscillation"}, {"step", "step"}};

// Returns the lowercased accepted name first and the planner's second: "Sine" gives {"sine",
// "oscillation"}. The command takes the second, while the reply shows the first, so the agent gets
// back a word it may send again.
std::pair<std::string, std::string> automationShape(const AgentParams& params) {
    const Value* member = params.given("shape", Value::Kind::string);
    const auto text = member ? member->stringValue() : std::nullopt;
    if (!text)
        throw AgentAPIError::invalidParams("'shape' is required (constant|linear|ease|exponential|step|sine).",
                                           "shape");
    const std::string name = unicode::lowercased(*text);
    const auto found = automationShapes.find(name);
    if (found == automationShapes.end()) {
        std::vector<std::string> legal;
        for (const auto& [accepted, planned] : automationShapes) legal.push_back(accepted);
        throw legalValuesError("'shape' must be one of: constant, ease, exponential, linear, sine, step.", "shape",
                               legal);
    }
    return {name, found->second};
}

// Turns a planner's refusal into an invalidParams error. The reference points into `result`, so
// callers keep the variant in a named local for as long as they use the plan; a temporary would
// leave it dangling.
template <class Plan> const Plan& planOrRefusal(const std::variant<Plan, AICommandError>& result) {
    if (const auto* error = std::get_if<AICommandError>(&result)) throw AgentAPIError::invalidParams(error->message());
    return std::get<Plan>(result);
}

// First matching lane of the track, or null when the track has no lanes or none matches. The
// pointer leads into `arrangement` and holds only while that is alive and its lanes are unchanged.
const AutomationLane* laneWhere(const Arrangement& arrangement, const std::string& trackID,
                                const std::function<bool(const AutomationLane&)>& matches) {
    const auto lanes = arrangement.automation.find(trackID);
    if (lanes == arrangement.automation.end()) return nullptr;
    for (const AutomationLane& lane : lanes->second)
        if (matches(lane)) return &lane;
    return nullptr;
}

// A lane that does not exist counts as 0 points, so callers need not treat a lane about to be
// created, or one just removed, as a special case.
int64_t pointCount(const AutomationLane* lane) { return lane ? static_cast<int64_t>(lane->points.size()) : 0; }

}  // namespace agent_performance_detail

// Parameters are checked and the plan is made on a copy first; the arranger is asked to change
// something only once there is a plan, so a refusal before that point leaves the song as it was.
AgentCommandExecutor::Outcome AgentCommandExecutor::writeCC(const AgentParams& params) {
    namespace d = agent_performance_detail;
    using Value = AgentJSONValue;
    const std::string track = params.string("track");
    if (!arranger_->trackIndex(track)) throw AgentAPIError::notFound("Unknown MIDI track id '" + track + "'.");
    const uint8_t controller = d::controllerValue(params);
    const d::BarRange range = d::requiredBarRange(params, "range");
    const d::CCKind kind = d::ccPatternSpec(params);

    const Arrangement copy = arranger_->arrangement();
    std::optional<uint64_t> oversized;
    const auto result = CCWriteService::evaluate(
        AICommand("writeCC", d::ccCommand(params, track, controller, range, kind)), copy, &oversized);
    // Has to precede planOrRefusal, so that an expansion over the limit is answered with its event
    // count and not with the planner's general refusal.
    if (oversized) throw d::expansionRefusal(*oversized);
    const CCWriteService::Plan& plan = d::planOrRefusal(result);

    int64_t written = 0;
    if (const auto* clear = std::get_if<CCWriteService::Plan::Clear>(&plan.operation)) {
        // No bar ranges means a single clear without bounds; the loop below then has nothing to
        // do.
        if (clear->barRanges.empty()) written = arranger_->clearCCEvents(plan.trackID, plan.controller, {}, {});
        // `upper` is the last bar included, while the arranger is given the end just past it:
        // lower 2 and upper 3 become 2.0 and 4.0. Without the + 1 the last bar would be left out.
        for (const CCPattern::BarRange& bars : clear->barRanges)
            written += arranger_->clearCCEvents(plan.trackID, plan.controller, static_cast<double>(bars.lower),
                                                static_cast<double>(bars.upper) + 1);
    } else {
        const auto& events = std::get<CCWriteService::Plan::Write>(plan.operation).events;
        // Counts the events really planned, whether or not the planner reported an oversized
        // expansion, and does so before any is written.
        if (events.size() > static_cast<size_t>(AgentAPIProtocolInfo::maxCCEventsPerCall))
            throw d::expansionRefusal(events.size());
        const CCEditor::EditResult edit = arranger_->writeCCEvents(plan.trackID, plan.controller, events, plan.mode);
        if (edit.errorMessage) throw AgentAPIError::invalidParams(*edit.errorMessage);
        written = edit.addedCount;
    }
    // bar_start and bar_end repeat the requested range, fractions included, not the whole bars
    // that "bars" was widened to. The receipt is made from `written`, so it can only be built
    // after the edit.
    return {agent_executor_detail::withUndoState(
                {{"track", Value::string(plan.trackID)},
                 {"track_id", Value::string(plan.trackID)},
                 {"controller", Value::int_(plan.controller)},
                 {"controller_name", Value::string(CCControllerCatalog::displayName(plan.controller))},
                 {"bar_start", Value::number(range.start)},
                 {"bar_end", Value::number(range.end)},
                 {"mode", Value::string(std::string(toString(plan.mode)))},
                 {"kind", Value::string(std::string(d::kindName(kind.kind)))},
                 {"written", Value::int_(written)},
                 {"receipt", Value::string(plan.receipt(written))}},
                *this),
            "track:" + plan.trackID};
}

// Same order as writeCC: check, plan on a copy, then change the arranger. The points are counted
// before and after, so the reply shows the real effect on the lane and not the number of anchors
// sent.
AgentCommandExecutor::Outcome AgentCommandExecutor::writeAutomation(const AgentParams& params) {
    namespace d = agent_performance_detail;
    using Value = AgentJSONValue;
    const std::string track = params.string("track");
    if (!arranger_->trackIndex(track)) throw AgentAPIError::notFound("Unknown MIDI track id '" + track + "'.");
    const d::BarRange range = d::requiredBarRange(params, "range");
    Json command = d::automationParams(params, track, range);
    const auto [shapeName, plannerShape] = d::automationShape(params);
    command["shape"] = plannerShape;

    const Arrangement copy = arranger_->arrangement();
    const auto result = AutomationWriteService::evaluate(AICommand("writeAutomation", std::move(command)), copy);
    const AutomationWriteService::Plan& plan = d::planOrRefusal(result);

    // Matched by target and not by id, since the lane may not exist until the write below creates
    // it.
    const auto sameTarget = [&](const AutomationLane& lane) { return lane.target == plan.target; };
    const int64_t before = d::pointCount(d::laneWhere(copy, plan.trackID, sameTarget));
    arranger_->upsertAutomationPoints(plan.trackID, plan.target, plan.mergedPoints);
    // Called after the points are in. Any text it returns is appended to the planner's feedback in
    // the receipt.
    const std::string note = AutomationLaneVisibilityBus::shared()->laneCommitted(plan.trackID);
    // Looks the lane up again in the arranger's own arrangement; `copy` still shows the state
    // before the write.
    const int64_t after = d::pointCount(d::laneWhere(arranger_->arrangement(), plan.trackID, sameTarget));
    return {agent_executor_detail::withUndoState(
                {{"track", Value::string(plan.trackID)},
                 {"track_id", Value::string(plan.trackID)},
                 {"lane", Value::string(params.string("lane"))},
                 {"bar_start", Value::number(range.start)},
                 {"bar_end", Value::number(range.end)},
                 {"shape", Value::string(shapeName)},
                 {"points_before", Value::int_(before)},
                 {"points_after", Value::int_(after)},
                 {"receipt", Value::string(note.empty() ? plan.feedback : plan.feedback + "；" + note)}},
                *this),
            "track:" + plan.trackID};
}

// Removes either some points of a lane or the lane as a whole, as the plan decides. The lane name
// goes to the planner without the check against the known names that automationParams makes.
AgentCommandExecutor::Outcome AgentCommandExecutor::deleteAutomation(const AgentParams& params) {
    namespace d = agent_performance_detail;
    using Value = AgentJSONValue;
    const std::string track = params.string("track");
    if (!arranger_->trackIndex(track)) throw AgentAPIError::notFound("Unknown MIDI track id '" + track + "'.");
    const std::string lane = params.string("lane");
    Json command{{"track", track}, {"target", lane}};
    // The range is optional: without one the command has no "span". One that is present but
    // malformed is still refused, not taken as absent.
    if (const auto* member = params.member("range")) command["span"] = d::spanSpec(d::barRange(*member, "range"));
    d::applyLaneSelectors(params, command);

    const Arrangement copy = arranger_->arrangement();
    const auto result = AutomationDeleteService::evaluate(AICommand("deleteAutomation", std::move(command)), copy);
    const AutomationDeleteService::Plan& plan = d::planOrRefusal(result);

    // The plan names an existing lane, so its id identifies it, both in the copy and in the
    // arrangement after the removal.
    const auto sameLane = [&](const AutomationLane& candidate) { return candidate.id == plan.laneID; };
    const int64_t before = d::pointCount(d::laneWhere(copy, plan.trackID, sameLane));
    int64_t removed = 0;
    bool laneRemoved = false;
    // A plan with ticks removes just those points; one without them removes the whole lane.
    if (plan.ticksToRemove) {
        arranger_->deleteLanePoints(plan.trackID, plan.laneID, *plan.ticksToRemove);
        removed = static_cast<int64_t>(plan.ticksToRemove->size());
    } else {
        arranger_->removeLane(plan.trackID, plan.laneID);
        // The lane's size has to come from the count taken on the copy, as the lane itself has
        // been removed by now.
        removed = before;
    }
    const AutomationLane* remaining = d::laneWhere(arranger_->arrangement(), plan.trackID, sameLane);
    // Set from what is found after the removal, not assumed from the call. On the path that
    // deletes single points it stays false, and points_remaining tells what is left.
    if (!plan.ticksToRemove) laneRemoved = remaining == nullptr;
    return {agent_executor_detail::withUndoState({{"track", Value::string(plan.trackID)},
                                                  {"track_id", Value::string(plan.trackID)},
                                                  {"lane", Value::string(lane)},
                                                  {"lane_removed", Value::bool_(laneRemoved)},
                                                  {"points_removed", Value::int_(removed)},
                                                  {"points_remaining", Value::int_(d::pointCount(remaining))}},
                                                 *this),
            "track:" + plan.trackID};
}

}  // namespace qarn
