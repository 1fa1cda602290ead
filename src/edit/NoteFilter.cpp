/*
 * Turns loosely written JSON into bounds on bars, ticks, pitch and velocity, and tests notes
 * against them. Reader does the tolerant reading: numbers, number texts, range texts and objects
 * with alternative keys end up as optional values, and a value it cannot use counts as absent.
 * NoteFilter::fromJson tries the spellings of each dimension in a fixed order and takes the first
 * that yields a bound. NoteFilter::matches then requires a note to pass the test of every bound
 * that is set.
 */
#include "edit/NoteFilter.h"

#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"
#include "edit/NoteInput.h"
#include "model/document/AppConstants.h"

namespace qarn::NoteEditor {

using namespace loose_json;

namespace {

// A single value fills both sides with the same number, while an object may fill just one, so
// callers must handle a missing side.
struct Interval {
    std::optional<double> lower;
    std::optional<double> upper;
    bool any() const { return lower || upper; }
};

// Borrows the JSON by reference and must not outlive it; fromJson keeps its Reader for one call.
struct Reader {
    const Json& json;

    const Json* at(std::string_view key) const { return find(json, key); }

    // A number, or a text holding exactly a real number.
    std::optional<double> parseDouble(std::string_view key) const {
        const Json* value = at(key);
        if (auto n = number(value)) return n;
        if (const std::string* t = text(value)) return parseReal(*t);
        return std::nullopt;
    }

    // An unusable value does not end the search: with a word under "barFrom" and 3 under "fromBar"
    // the result is 3. When several keys are usable, their order decides.
    std::optional<double> firstDouble(std::initializer_list<std::string_view> keys) const {
        for (auto key : keys)
            if (auto v = parseDouble(key)) return v;
        return std::nullopt;
    }

    // A number or real-number text as a whole number within 0...255.
    std::optional<uint8_t> parseUInt8(std::string_view key) const {
        const Json* value = at(key);
        std::optional<int64_t> whole = wholeNumber(value);
        if (!whole) {
            const std::string* t = text(value);
            if (!t) return std::nullopt;
            const auto real = parseReal(*t);
            if (!real) return std::nullopt;
            whole = truncated(*real);
            if (!whole) return std::nullopt;
        }
        // The clamp has to come before the cast: 300 becomes 255 here, where a bare cast would
        // wrap it to 44.
        return static_cast<uint8_t>(clamp(*whole, 0, 255));
    }

    std::optional<uint8_t> firstUInt8(std::initializer_list<std::string_view> keys) const {
        for (auto key : keys)
            if (auto v = parseUInt8(key)) return v;
        return std::nullopt;
    }

    // Only a text: "2-4" gives (2, 4); the pieces between hyphens that read as numbers must be
    // exactly two.
    std::optional<std::pair<double, double>> parseRange(std::string_view key) const {
        const std::string* t = text(at(key));
        if (!t) return std::nullopt;
        std::vector<double> numbers;
        std::string_view rest(*t);
        for (;;) {
            // A hyphen separates and is never a sign: "-2-4" splits into an empty piece, "2" and
            // "4", and gives (2, 4). A lone "3" has one number and is no range, so fromJson goes
            // on to read "bar": "3" as an interval.
            const size_t dash = rest.find('-');
            const std::string_view piece = rest.substr(0, dash);
            if (!piece.empty())
                if (auto n = parseReal(piece)) numbers.push_back(*n);
            if (dash == std::string_view::npos) break;
            rest.remove_prefix(dash + 1);
        }
        if (numbers.size() != 2) return std::nullopt;
        return std::pair{numbers[0], numbers[1]};
    }

    // Unlike parseDouble, this trims spaces and tabs before reading a text.
    static std::optional<double> scalar(const Json* value) {
        if (auto n = number(value)) return n;
        if (const std::string* t = text(value)) return parseReal(trimSpacesAndTabs(*t));
        return std::nullopt;
    }

    static std::optional<double> firstScalar(const Json& object, std::initializer_list<std::string_view> keys) {
        for (auto key : keys)
            if (auto v = scalar(find(object, key))) return v;
        return std::nullopt;
    }

    // An object without a usable key gives an empty interval, which sends fromJson on to the next
    // spelling.
    Interval interval(std::string_view key) const {
        const Json* value = at(key);
        if (value && value->is_object())
            return {firstScalar(*value, {"min", "from", "low"}), firstScalar(*value, {"max", "to", "high"})};
        const auto both = scalar(value);
        return {both, both};
    }
};

// A bound of a pitch or velocity interval: cut to a whole number within 0...255; not a number
// counts as absent.
std::optional<uint8_t> byteBound(std::optional<double> bound) {
    if (!bound) return std::nullopt;
    const auto whole = truncated(*bound);
    if (!whole) return std::nullopt;
    return static_cast<uint8_t>(clamp(*whole, 0, 255));
}

}  // namespace

// Stores the bounds as given; the repair of an end bar that is not after the first bar happens in
// fromJson.
NoteFilter::NoteFilter(std::optional<double> barFrom, std::optional<double> barTo, std::optional<uint8_t> noteFrom,
                       std::optional<uint8_t> noteTo, std::optional<uint8_t> velFrom, std::optional<uint8_t> velTo,
                       std::optional<double> tickFrom, std::optional<double> tickTo)
    : barFrom(barFrom), barTo(barTo), noteFrom(noteFrom), noteTo(noteTo), velFrom(velFrom), velTo(velTo),
      tickFrom(tickFrom), tickTo(tickTo) {}

// An earlier spelling hides the later ones: "bars": "2-4" wins over a "barFrom" beside it. For
// bars and ticks this holds even when the earlier one is one-sided, so {"bar": {"from": 2},
// "barTo": 6} leaves the end open.
std::optional<NoteFilter> NoteFilter::fromJson(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const Reader r{json};
    NoteFilter f;

    // Bars.
    if (auto range = r.parseRange("bars")) {
        f.barFrom = range->first;
        f.barTo = range->second;
    } else if (auto barRange = r.parseRange("bar")) {
        f.barFrom = barRange->first;
        f.barTo = barRange->second;
    } else if (Interval bar = r.interval("bar"); bar.any()) {
        f.barFrom = bar.lower;
        f.barTo = bar.upper;
    } else {
        f.barFrom = r.firstDouble({"barFrom", "fromBar"});
        f.barTo = r.firstDouble({"barTo", "toBar"});
    }

    // Ticks.
    if (auto range = r.parseRange("ticks")) {
        f.tickFrom = range->first;
        f.tickTo = range->second;
    } else if (Interval tick = r.interval("tick"); tick.lower) {
        f.tickFrom = tick.lower;
        // The upper tick is exclusive. With both bounds at 480, a note starting at 480 would fail
        // the start test, so the upper bound becomes 481.
        f.tickTo = tick.upper && *tick.upper == *tick.lower ? std::optional<double>(*tick.lower + 1) : tick.upper;
    } else if (tick.upper) {
        f.tickTo = tick.upper;
    } else {
        f.tickFrom = r.firstDouble({"tickFrom", "fromTick"});
        f.tickTo = r.firstDouble({"tickTo", "toTick"});
    }

    // Pitches: a one-sided "note" takes its other bound from the separate keys.
    const Interval note = r.interval("note");
    const auto noteFrom = byteBound(note.lower);
    const auto noteTo = byteBound(note.upper);
    if (noteFrom || noteTo) {
        // {"note": {"min": 60}, "noteTo": 72} therefore selects 60 to 72.
        f.noteFrom = noteFrom ? noteFrom : r.firstUInt8({"noteFrom", "noteLow", "noteMin"});
        f.noteTo = noteTo ? noteTo : r.firstUInt8({"noteTo", "noteHigh", "noteMax"});
    } else if (auto pitch = NoteInput::parseNoteField(r.at("note"))) {
        // Pitch names arrive here: "C4" is no real number, so the interval is empty, but
        // parseNoteField gives 60 and both bounds become 60.
        f.noteFrom = f.noteTo = static_cast<uint8_t>(clamp(*pitch, 0, 255));
    } else {
        f.noteFrom = r.firstUInt8({"noteFrom", "noteLow", "noteMin"});
        f.noteTo = r.firstUInt8({"noteTo", "noteHigh", "noteMax"});
    }

    // Velocities: a one-sided "vel" leaves the other bound open.
    const Interval vel = r.interval("vel");
    const auto velFrom = byteBound(vel.lower);
    const auto velTo = byteBound(vel.upper);
    if (velFrom || velTo) {
        f.velFrom = velFrom;
        f.velTo = velTo;
    } else {
        f.velFrom = r.firstUInt8({"velFrom", "velLow", "velMin"});
        f.velTo = r.firstUInt8({"velTo", "velHigh", "velMax"});
    }

    // None, rather than a filter without bounds, lets the caller tell that no restriction was
    // given.
    if (!f.barFrom && !f.barTo && !f.noteFrom && !f.noteTo && !f.velFrom && !f.velTo && !f.tickFrom && !f.tickTo)
        return std::nullopt;
    // A single bar 3 is read as 3 to 3 and becomes 3 to 4; a reversed "4-2" becomes 4 to 5. A
    // missing bound stays open.
    if (f.barFrom && f.barTo && *f.barTo <= *f.barFrom) f.barTo = *f.barFrom + 1;
    return f;
}

// Ranges test for overlap, not containment, so a note that starts before the range and sounds into
// it matches. If bar 1 starts at tick 1920, a note from 1440 to 1920 lies outside a range from bar
// 1, and one ending at 1921 lies inside.
bool NoteFilter::matches(double start, double end, uint8_t pitch, uint8_t velocity,
                         const std::vector<TimeSignatureSlot>& timeSignatures) const {
    // Without a first bar the range starts at tick 0, so a note must still end after tick 0.
    const double from = barFrom ? AppConstants::barToTick(*barFrom, timeSignatures, 480) : 0;
    if (!(end > from)) return false;
    if (barTo && !(start < AppConstants::barToTick(*barTo, timeSignatures, 480))) return false;
    if (tickFrom && !(end > *tickFrom)) return false;
    if (tickTo && !(start < *tickTo)) return false;
    if (noteFrom && pitch < *noteFrom) return false;
    if (noteTo && pitch > *noteTo) return false;
    if (velFrom && velocity < *velFrom) return false;
    if (velTo && velocity > *velTo) return false;
    return true;
}

}  // namespace qarn::NoteEditor
