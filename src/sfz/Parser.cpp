/*
 * Walks an instrument text once from front to back and builds a flat list of regions.
 * Parser::parse splits the text into headers and name=value pairs and hands them to one ParseRun,
 * which keeps a half-built Region for global, master, group and region. A header copies the level
 * above into the new one; an opcode writes to the current level and, from global or master, to the
 * levels down to group as well. A region joins the result when the next header or finish() closes
 * it, so finish() has to follow the last opcode.
 */
#include "sfz/Parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

#include "sfz/FileResolver.h"

namespace qarn::sfz {

namespace {

enum class Op {
    // clang-format off
    sample, oscillator, lokey, hikey, key, lovel, hivel, pitchKeycenter, pitchKeytrack, tune, transpose, bendUp,
    bendDown, volume, amplitude, pan, ampVeltrack, ampegDelay, ampegStart, ampegAttack, ampegHold, ampegDecay,
    ampegSustain, ampegRelease, loopMode, loopStart, loopEnd, offset, end, direction, trigger, group, offBy,
    seqLength, seqPosition, lorand, hirand, defaultPath, noteOffset, octaveOffset, swLokey, swHikey, swLast, swDown,
    swUp, swDefault, offMode, polyphony, notePolyphony, rtDecay, bendSmooth, width, position, xfinLovel, xfinHivel,
    xfoutLovel, xfoutHivel, xfVelcurve, xfCccurve,
    // clang-format on
};

// Opcodes whose name ends in a number: a controller, or a velocity for the curve.
enum class IndexedOp {
    ampVelcurve,
    xfinLocc,
    xfinHicc,
    xfoutLocc,
    xfoutHicc,
    locc,
    hicc,
    amplitudeOncc,
    volumeOncc,
    panOncc
};

// Several spellings lead to one Op, such as "loop_mode" and "loopmode", so an alias needs an entry
// here and nothing in apply. The keys are views of string literals, which live as long as the
// program.
const std::unordered_map<std::string_view, Op>& parserOpcodes() {
    static const std::unordered_map<std::string_view, Op> table{
        // clang-format off
        {"sample", Op::sample}, {"oscillator", Op::oscillator}, {"lokey", Op::lokey}, {"hikey", Op::hikey},
        {"key", Op::key}, {"lovel", Op::lovel}, {"hivel", Op::hivel}, {"pitch_keycenter", Op::pitchKeycenter},
        {"pitch_keytrack", Op::pitchKeytrack}, {"tune", Op::tune}, {"pitch", Op::tune},
        {"transpose", Op::transpose}, {"bend_up", Op::bendUp}, {"bendup", Op::bendUp},
        {"bend_down", Op::bendDown}, {"benddown", Op::bendDown}, {"volume", Op::volume}, {"gain", Op::volume},
        {"amplitude", Op::amplitude}, {"pan", Op::pan}, {"amp_veltrack", Op::ampVeltrack},
        {"ampeg_delay", Op::ampegDelay}, {"ampeg_start", Op::ampegStart}, {"ampeg_attack", Op::ampegAttack},
        {"ampeg_hold", Op::ampegHold}, {"ampeg_decay", Op::ampegDecay}, {"ampeg_sustain", Op::ampegSustain},
        {"ampeg_release", Op::ampegRelease}, {"loop_mode", Op::loopMode}, {"loopmode", Op::loopMode},
        {"loop_start", Op::loopStart}, {"loopstart", Op::loopStart}, {"loop_end", Op::loopEnd},
        {"loopend", Op::loopEnd}, {"offset", Op::offset}, {"end", Op::end}, {"direction", Op::direction},
        {"trigger", Op::trigger}, {"group", Op::group}, {"polyphony_group", Op::group}, {"off_by", Op::offBy},
        {"offby", Op::offBy}, {"seq_length", Op::seqLength}, {"seq_position", Op::seqPosition},
        {"lorand", Op::lorand}, {"hirand", Op::hirand}, {"default_path", Op::defaultPath},
        {"note_offset", Op::noteOffset}, {"octave_offset", Op::octaveOffset}, {"sw_lokey", Op::swLokey},
        {"sw_hikey", Op::swHikey}, {"sw_last", Op::swLast}, {"sw_down", Op::swDown}, {"sw_up", Op::swUp},
        {"sw_default", Op::swDefault}, {"off_mode", Op::offMode}, {"polyphony", Op::polyphony},
        {"note_polyphony", Op::notePolyphony}, {"rt_decay", Op::rtDecay}, {"bend_smooth", Op::bendSmooth},
        {"width", Op::width}, {"position", Op::position}, {"xfin_lovel", Op::xfinLovel},
        {"xfin_hivel", Op::xfinHivel}, {"xfout_lovel", Op::xfoutLovel}, {"xfout_hivel", Op::xfoutHivel},
        {"xf_velcurve", Op::xfVelcurve}, {"xf_cccurve", Op::xfCccurve},
        // clang-format on
    };
    return table;
}

// Keys are the opcode names with their trailing digits cut off, so "amp_velcurve_64" is looked up
// as "amp_velcurve_" and the underscore belongs to the key.
const std::unordered_map<std::string_view, IndexedOp>& parserIndexedOpcodes() {
    static const std::unordered_map<std::string_view, IndexedOp> table{
        // clang-format off
        {"amp_velcurve_", IndexedOp::ampVelcurve}, {"xfin_locc", IndexedOp::xfinLocc},
        {"xfin_hicc", IndexedOp::xfinHicc}, {"xfout_locc", IndexedOp::xfoutLocc},
        {"xfout_hicc", IndexedOp::xfoutHicc}, {"locc", IndexedOp::locc}, {"hicc", IndexedOp::hicc},
        {"amplitude_oncc", IndexedOp::amplitudeOncc}, {"amplitude_cc", IndexedOp::amplitudeOncc},
        {"volume_oncc", IndexedOp::volumeOncc}, {"gain_oncc", IndexedOp::volumeOncc},
        {"pan_oncc", IndexedOp::panOncc},
        // clang-format on
    };
    return table;
}

// The entry for `controller` in a region's list, added with the defaults when absent; the lists
// stay sorted and hold each controller once, so their size stays below 129.
template <typename T> T& parserEntryFor(std::vector<T>& list, std::uint8_t controller, T defaults) {
    auto at = std::lower_bound(list.begin(), list.end(), controller,
                               [](const T& entry, std::uint8_t c) { return entry.controller < c; });
    // The search stops at the first entry not below the controller, which is either the entry
    // itself or the place that keeps the list sorted. The returned reference lasts until the next
    // insertion into the same list, so callers assign through it at once.
    if (at != list.end() && at->controller == controller) return *at;
    defaults.controller = controller;
    return *list.insert(at, defaults);
}

// The line end counts as white space here; parserValueEnd, which must stop at it, tests for it
// separately.
bool parserIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool parserIsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view parserTrim(std::string_view s) {
    while (!s.empty() && parserIsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && parserIsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The leading decimal number of a value ("0.5", "-3", "+2e1", "12abc" reads 12); nothing when
// there is none or it is not finite.
std::optional<double> parserNumber(std::string_view value) {
    value = parserTrim(value);
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    double number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // A number too large for a double, such as "1e999", comes back as an error, while "inf" and
    // "nan" parse without one and are caught by the finite test. Letting a NaN through would
    // defeat the clamping in the callers.
    if (error != std::errc() || end == value.data() || !std::isfinite(number)) return std::nullopt;
    return number;
}

// Text without a number leaves the field as it was, which keeps an inherited value or the default.
// Both limits must be values that T can hold, because converting an out-of-range double to an
// integer is undefined; that is also why the clamp comes before the cast.
template <typename T> void parserClampInto(T& field, std::string_view value, double low, double high) {
    const auto number = parserNumber(value);
    if (!number) return;
    const double clamped = std::clamp(*number, low, high);
    if constexpr (std::is_integral_v<T>) {
        // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        field = static_cast<T>(std::round(clamped));
    } else {
        field = static_cast<T>(clamped);
    }
}

// `none` holds until the first header. `skipped` covers headers that are recognised but not used,
// and the state after a region is closed; `unknown` covers headers not recognised. Opcodes under
// these last two are dropped without being counted as unknown.
enum class Level { none, control, global, master, group, region, skipped, unknown };

class ParseRun {
public:
    ParsedInstrument result;

    void header(std::string_view name);
    void opcode(std::string_view name, std::string_view value);
    void finish() { closeRegion(); }

private:
    // The current level and those opened from it since its header: an opcode after <global>
    // reaches the regions that follow even without a <group> between.
    std::array<Region*, 3> inheriting() {
        // Unused slots are null and the callers pass over them. The default case is meant for
        // Level::region alone: both callers check the level first, since otherwise a stray opcode
        // would write into region_.
        switch (level_) {
            case Level::global: return {&global_, &master_, &group_};
            case Level::master: return {&master_, &group_, nullptr};
            case Level::group: return {&group_, nullptr, nullptr};
            default: return {&region_, nullptr, nullptr};
        }
    }
    void closeRegion();
    std::optional<int> key(std::string_view value) const;
    void noteUnknownOpcode(std::string_view name);
    void apply(Op op, std::string_view value, Region& region);
    bool indexed(std::string_view name, std::string_view value);
    void indexedInto(IndexedOp op, std::uint8_t controller, double value, Region& region);

    Level level_ = Level::none;
    Region global_, master_, group_, region_;
    // The path and the two offsets belong to the run and not to a level: no header resets them, so
    // a value holds until the next opcode that sets it.
    std::string defaultPath_;
    int noteOffset_ = 0;
    int octaveOffset_ = 0;
    // Running totals over the regions accepted so far, compared with the Parser limits in
    // closeRegion.
    std::size_t sampleNameBytes_ = 0;
    std::size_t listEntries_ = 0;
};

// A new per-controller list in Region has to be added to this sum, or it escapes the
// maxListEntries limit.
std::size_t parserListEntries(const Region& r) {
    return r.ampVelcurve.size() + r.xfinCc.size() + r.xfoutCc.size() + r.ccRange.size() + r.amplitudeOncc.size() +
           r.volumeOncc.size() + r.panOncc.size();
}

// Handles names made of a known prefix and a number. True means the opcode has been dealt with,
// even if its value was unusable; false sends the caller on to treat the name as unknown.
bool ParseRun::indexed(std::string_view name, std::string_view value) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    // `digits` is now where the number starts: for "locc64" it is 4, giving the prefix "locc" and
    // the index 64. A name without digits, or with more than three, cannot be an indexed opcode.
    if (digits == name.size() || name.size() - digits > 3) return false;
    const auto& table = parserIndexedOpcodes();
    const auto found = table.find(name.substr(0, digits));
    if (found == table.end()) return false;
    int index = 0;
    std::from_chars(name.data() + digits, name.data() + name.size(), index);
    // Three digits reach 999, but controllers and velocities end at 127. This bound also makes the
    // later cast to std::uint8_t lossless and limits each list to 128 entries.
    if (index > 127) return false;
    // The name is known but has no region to act on here. Before the first header and under
    // <control> it is counted as unknown, the same treatment that opcode() gives the plain names.
    if (level_ != Level::global && level_ != Level::master && level_ != Level::group && level_ != Level::region) {
        if (level_ == Level::none || level_ == Level::control) noteUnknownOpcode(name);
        return true;
    }
    const auto number = parserNumber(value);
    if (!number) return true;
    for (Region* region : inheriting()) {
        if (region) indexedInto(found->second, static_cast<std::uint8_t>(index), *number, *region);
    }
    return true;
}

void ParseRun::indexedInto(IndexedOp op, std::uint8_t c, double value, Region& r) {
    const double* number = &value;
    // Clamping before rounding keeps the result within 0 to 127, so 200 is stored as 127 and 63.5
    // as 64.
    const auto ccValue = [&] { return static_cast<std::uint8_t>(std::round(std::clamp(*number, 0.0, 127.0))); };
    switch (op) {
        case IndexedOp::ampVelcurve: {
            // The same sorted, one-entry-per-key insertion as parserEntryFor, written out because
            // a VelocityPoint is keyed by velocity and not by controller. A repeated velocity
            // replaces the earlier gain.
            auto at = std::lower_bound(r.ampVelcurve.begin(), r.ampVelcurve.end(), c,
                                       [](const VelocityPoint& p, std::uint8_t v) { return p.velocity < v; });
            const auto gain = static_cast<float>(std::clamp(*number, 0.0, 1.0));
            if (at != r.ampVelcurve.end() && at->velocity == c) {
                at->gain = gain;
            } else {
                r.ampVelcurve.insert(at, VelocityPoint{c, gain});
            }
            break;
        }
        // The two bounds arrive as separate opcodes in either order, and whichever comes first
        // creates the entry. The defaults show when the other never comes: a lone xfin_hicc20=64
        // leaves low at 0 and high at 64.
        case IndexedOp::xfinLocc: parserEntryFor(r.xfinCc, c, ControllerRange{0, 0, 0}).low = ccValue(); break;
        case IndexedOp::xfinHicc: parserEntryFor(r.xfinCc, c, ControllerRange{0, 0, 0}).high = ccValue(); break;
        // Fade-outs start from 127 in place of 0, so a bound that is not given lies at the top of
        // the controller's range.
        case IndexedOp::xfoutLocc: parserEntryFor(r.xfoutCc, c, ControllerRange{0, 127, 127}).low = ccValue(); break;
        case IndexedOp::xfoutHicc: parserEntryFor(r.xfoutCc, c, ControllerRange{0, 127, 127}).high = ccValue(); break;
        case IndexedOp::locc: parserEntryFor(r.ccRange, c, ControllerRange{}).low = ccValue(); break;
        case IndexedOp::hicc: parserEntryFor(r.ccRange, c, ControllerRange{}).high = ccValue(); break;
        case IndexedOp::amplitudeOncc:
            // Assigned and not added, so a region's own amount replaces the one it inherited for
            // the same controller.
            parserEntryFor(r.amplitudeOncc, c, ControllerAmount{}).amount = static_cast<float>(
                std::clamp(*number, -100.0, 100.0));
            break;
        case IndexedOp::volumeOncc:
            parserEntryFor(r.volumeOncc, c, ControllerAmount{}).amount = static_cast<float>(
                std::clamp(*number, -144.0, 48.0));
            break;
        case IndexedOp::panOncc:
            parserEntryFor(r.panOncc, c, ControllerAmount{}).amount = static_cast<float>(
                std::clamp(*number, -200.0, 200.0));
            break;
    }
}

// Does nothing unless a region is open, which lets header() and finish() call it without checking.
void ParseRun::closeRegion() {
    if (level_ != Level::region) return;
    const std::size_t entries = parserListEntries(region_);
    // The limits are tested when the region is complete, because later opcodes can still change
    // its sample name and lists. With names of 4096 bytes, 4096 regions use up the 16 MiB for
    // names; with seven full lists of 128 entries, 896 in total, 2340 regions fit within
    // maxListEntries. A region that does not fit is counted and dropped, and a smaller one after
    // it may still be accepted.
    if (result.regions.size() >= Parser::maxRegions ||
        sampleNameBytes_ + region_.sample.size() > Parser::maxSampleNameBytes ||
        listEntries_ + entries > Parser::maxListEntries) {
        ++result.report.skippedRegions;
    } else {
        sampleNameBytes_ += region_.sample.size();
        listEntries_ += entries;
        result.regions.push_back(region_);
    }
    // Leaving the region level prevents a second call from adding the same region again.
    level_ = Level::skipped;
}

// Header names are compared exactly, so "<Region>" counts as unknown. The open region is closed
// first, because the branches below overwrite the level and possibly region_.
void ParseRun::header(std::string_view name) {
    closeRegion();
    if (name == "control") {
        level_ = Level::control;
    } else if (name == "global") {
        global_ = Region{};
        // The lower levels are cleared too, so a <region> straight after <global> does not pick up
        // opcodes of an earlier group.
        master_ = group_ = global_;
        level_ = Level::global;
    } else if (name == "master") {
        master_ = global_;
        group_ = master_;
        level_ = Level::master;
    } else if (name == "group") {
        // A group starts from the master and not from the group before it. With volume=-6 under
        // <global> and pan=20 under the first <group>, regions of that group get both, while those
        // of the next group get the volume alone.
        group_ = master_;
        level_ = Level::group;
    } else if (name == "region") {
        // The region gets its own copy, so its opcodes do not leak into the regions that follow it
        // in the group.
        region_ = group_;
        level_ = Level::region;
    } else if (name == "curve" || name == "effect" || name == "midi" || name == "sample") {
        // Known sections whose contents are not read; they are left out of the count of unknown
        // headers.
        level_ = Level::skipped;
    } else {
        // Regions after an unknown header still inherit from the group before it, since the stored
        // levels are left untouched.
        ++result.report.unknownHeaders;
        level_ = Level::unknown;
    }
}

void ParseRun::noteUnknownOpcode(std::string_view name) {
    auto& report = result.report;
    ++report.unknownOpcodes;
    // The counter keeps rising after the list of names is full. With at most 8 names of up to 64
    // bytes, the search for duplicates below stays cheap even in a text full of unknown opcodes.
    if (report.unknownOpcodeNames.size() >= Parser::reportedNames) return;
    const std::string shown(name.substr(0, 64));
    if (std::find(report.unknownOpcodeNames.begin(), report.unknownOpcodeNames.end(), shown) ==
        report.unknownOpcodeNames.end()) {
        report.unknownOpcodeNames.push_back(shown);
    }
}

// Applies the offsets in force at this point of the text: with note_offset=2 and octave_offset=-1,
// "c4" gives 60 + 2 - 12 = 50. The sum can leave the range 0 to 127 and callers clamp it; it
// cannot overflow, as its parts are limited to 1000, 127 and 120 either way.
std::optional<int> ParseRun::key(std::string_view value) const {
    const auto number = Parser::keyNumber(value);
    if (!number) return std::nullopt;
    return *number + noteOffset_ + 12 * octaveOffset_;
}

void ParseRun::opcode(std::string_view name, std::string_view value) {
    const auto& table = parserOpcodes();
    const auto found = table.find(name);
    if (found == table.end()) {
        // The plain table is searched first, so an indexed name is tried only when the whole name
        // is not an opcode of its own.
        if (indexed(name, value)) return;
        if (level_ != Level::skipped && level_ != Level::unknown) noteUnknownOpcode(name);
        return;
    }
    const Op op = found->second;
    // These change the run and not a Region, so they are taken at every level, even before the
    // first header. They affect opcodes read afterwards; values already stored stay as they are.
    if (op == Op::defaultPath || op == Op::noteOffset || op == Op::octaveOffset) {
        if (op == Op::defaultPath) defaultPath_ = FileResolver::normalisedName(value.substr(0, 4096));
        if (op == Op::noteOffset) parserClampInto(noteOffset_, value, -127, 127);
        if (op == Op::octaveOffset) parserClampInto(octaveOffset_, value, -10, 10);
        return;
    }
    if (level_ == Level::global || level_ == Level::master || level_ == Level::group || level_ == Level::region) {
        for (Region* region : inheriting()) {
            if (region) apply(op, value, *region);
        }
    } else if (level_ == Level::none || level_ == Level::control) {
        // Region opcodes before the first header or under <control> have nothing to act on and are
        // reported like unknown ones.
        noteUnknownOpcode(name);
    }
}

// Writes one opcode into one region. Since opcode() may call this for up to three levels in turn,
// the result must depend only on the arguments and the run's current offsets and path.
void ParseRun::apply(Op op, std::string_view value, Region& r) {
    // Clamps to the lowest value the field may hold and converts to the field's own type. A key
    // shifted to 132 is stored as 127. The lower limit is -1 for lokey and hikey, and 0 for the
    // other fields set through here.
    const auto setKey = [&](auto& field, int low) {
        if (const auto k = key(value))
            field = static_cast<std::remove_reference_t<decltype(field)>>(std::clamp(*k, low, 127));
    };
    switch (op) {
        case Op::sample:
            // A leading star marks a name that is not a file path: it gets no default path and its
            // backslashes stay.
            if (!value.empty() && value.front() == '*') {
                r.sample = std::string(value.substr(0, 64));
            } else {
                // The default path is joined as plain text with no separator added:
                // "Samples/Piano_" and "c4.wav" give "Samples/Piano_c4.wav", so a folder has to
                // end in its own slash. Both parts are cut to 4096 bytes, which bounds the name at
                // 8192.
                r.sample = defaultPath_ + FileResolver::normalisedName(value.substr(0, 4096));
            }
            break;
        // Anything other than "on" turns it off, which also lets a region undo an inherited "on".
        case Op::oscillator: r.oscillator = value == "on"; break;
        case Op::lokey: setKey(r.lokey, -1); break;
        case Op::hikey: setKey(r.hikey, -1); break;
        case Op::key:
            if (const auto k = key(value)) {
                // One opcode sets the range and the centre, and a later lokey, hikey or
                // pitch_keycenter can still change its own part. The lower limits differ: key=-1
                // gives a range of -1 to -1 but a centre of 0.
                r.lokey = r.hikey = static_cast<std::int16_t>(std::clamp(*k, -1, 127));
                r.pitchKeycenter = static_cast<std::uint8_t>(std::clamp(*k, 0, 127));
            }
            break;
        case Op::lovel: parserClampInto(r.lovel, value, 0, 127); break;
        case Op::hivel: parserClampInto(r.hivel, value, 0, 127); break;
        case Op::pitchKeycenter: setKey(r.pitchKeycenter, 0); break;
        case Op::pitchKeytrack: parserClampInto(r.pitchKeytrack, value, -1200, 1200); break;
        case Op::tune: parserClampInto(r.tune, value, -9600, 9600); break;
        case Op::transpose: parserClampInto(r.transpose, value, -127, 127); break;
        case Op::bendUp: parserClampInto(r.bendUp, value, -9600, 9600); break;
        case Op::bendDown: parserClampInto(r.bendDown, value, -9600, 9600); break;
        case Op::volume: parserClampInto(r.volume, value, -144, 48); break;
        case Op::amplitude: parserClampInto(r.amplitude, value, 0, 100); break;
        case Op::pan: parserClampInto(r.pan, value, -100, 100); break;
        case Op::ampVeltrack: parserClampInto(r.ampVeltrack, value, -100, 100); break;
        case Op::ampegDelay: parserClampInto(r.ampeg.delay, value, 0, 100); break;
        case Op::ampegStart: parserClampInto(r.ampeg.start, value, 0, 100); break;
        case Op::ampegAttack: parserClampInto(r.ampeg.attack, value, 0, 100); break;
        case Op::ampegHold: parserClampInto(r.ampeg.hold, value, 0, 100); break;
        case Op::ampegDecay: parserClampInto(r.ampeg.decay, value, 0, 100); break;
        case Op::ampegSustain: parserClampInto(r.ampeg.sustain, value, 0, 100); break;
        case Op::ampegRelease: parserClampInto(r.ampeg.release, value, 0, 100); break;
        // An unrecognised word matches no branch and leaves the mode as inherited; direction,
        // trigger, off_mode and the curves below work the same way.
        case Op::loopMode:
            // clang-format off
            if (value == "no_loop") r.loopMode = LoopMode::noLoop;
            else if (value == "one_shot") r.loopMode = LoopMode::oneShot;
            else if (value == "loop_continuous") r.loopMode = LoopMode::loopContinuous;
            else if (value == "loop_sustain") r.loopMode = LoopMode::loopSustain;
            // clang-format on
            break;
        // Sample positions reach 2^32 - 1. A double holds whole numbers of that size exactly, so
        // nothing is lost on the way through parserNumber.
        case Op::loopStart: parserClampInto(r.loopStart, value, 0, 4294967295.0); break;
        case Op::loopEnd: parserClampInto(r.loopEnd, value, 0, 4294967295.0); break;
        case Op::offset: parserClampInto(r.offset, value, 0, 4294967295.0); break;
        // Unlike the other positions, this one may be -1, so its field has to be signed and still
        // hold 4294967295.
        case Op::end: parserClampInto(r.end, value, -1, 4294967295.0); break;
        case Op::direction:
            if (value == "forward") r.direction = Direction::forward;
            else if (value == "reverse") r.direction = Direction::reverse;
            break;
        case Op::trigger:
            // clang-format off
            if (value == "attack") r.trigger = Trigger::attack;
            else if (value == "release") r.trigger = Trigger::release;
            else if (value == "first") r.trigger = Trigger::first;
            else if (value == "legato") r.trigger = Trigger::legato;
            else if (value == "release_key") r.trigger = Trigger::releaseKey;
            // clang-format on
            break;
        // The range runs from -2^32 to 2^32 - 1, so group and offBy need fields wider than 32
        // bits.
        case Op::group: parserClampInto(r.group, value, -4294967296.0, 4294967295.0); break;
        case Op::offBy: parserClampInto(r.offBy, value, -4294967296.0, 4294967295.0); break;
        case Op::seqLength: parserClampInto(r.seqLength, value, 1, 100); break;
        case Op::seqPosition: parserClampInto(r.seqPosition, value, 1, 100); break;
        case Op::lorand: parserClampInto(r.lorand, value, 0, 1); break;
        case Op::hirand: parserClampInto(r.hirand, value, 0, 1); break;
        case Op::swLokey: setKey(r.swLokey, 0); break;
        case Op::swHikey: setKey(r.swHikey, 0); break;
        case Op::swLast: setKey(r.swLast, 0); break;
        case Op::swDown: setKey(r.swDown, 0); break;
        case Op::swUp: setKey(r.swUp, 0); break;
        case Op::swDefault: setKey(r.swDefault, 0); break;
        case Op::offMode:
            if (value == "fast") r.offMode = OffMode::fast;
            else if (value == "normal") r.offMode = OffMode::normal;
            break;
        case Op::polyphony: parserClampInto(r.polyphony, value, 0, Parser::maxPolyphony); break;
        case Op::notePolyphony: parserClampInto(r.notePolyphony, value, 0, Parser::maxPolyphony); break;
        case Op::rtDecay: parserClampInto(r.rtDecay, value, 0, 200); break;
        case Op::bendSmooth: parserClampInto(r.bendSmooth, value, 0, 10000); break;
        case Op::width: parserClampInto(r.width, value, -100, 100); break;
        case Op::position: parserClampInto(r.position, value, -100, 100); break;
        case Op::xfinLovel: parserClampInto(r.xfinLovel, value, 0, 127); break;
        case Op::xfinHivel: parserClampInto(r.xfinHivel, value, 0, 127); break;
        case Op::xfoutLovel: parserClampInto(r.xfoutLovel, value, 0, 127); break;
        case Op::xfoutHivel: parserClampInto(r.xfoutHivel, value, 0, 127); break;
        case Op::xfVelcurve:
        case Op::xfCccurve: {
            CrossfadeCurve& curve = op == Op::xfVelcurve ? r.xfVelcurve : r.xfCccurve;
            if (value == "power") curve = CrossfadeCurve::power;
            else if (value == "gain") curve = CrossfadeCurve::gain;
            break;
        }
        // opcode() handles these three before it calls apply. They are listed so that the switch
        // names every Op and, having no default, lets a compiler warn when a new one is left out.
        case Op::defaultPath:
        case Op::noteOffset:
        case Op::octaveOffset: break;
    }
}

// Where the value that starts at `from` ends: at the line's end, at a header, or before the white
// space ahead of the next `name=`; so sample names may hold spaces.
std::size_t parserValueEnd(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == '<') return i;
        if (parserIsSpace(c)) {
            // `j` passes the white space and `k` the word after it. In "sample=Grand Piano.wav
            // key=60" the word after the first space ends at "." and the scan goes on; the word
            // after the second ends at "=", so the value stops before that space and reads "Grand
            // Piano.wav".
            std::size_t j = i;
            while (j < text.size() && parserIsSpace(text[j]) && text[j] != '\n') ++j;
            std::size_t k = j;
            while (k < text.size() && parserIsNameChar(text[k])) ++k;
            if (k > j && k < text.size() && text[k] == '=') return i;
            // Continues behind the word just examined, which keeps the scan linear even in a long
            // line of many words.
            i = j > i ? (k > j ? k : j) : i + 1;
            continue;
        }
        ++i;
    }
    return i;
}

// The header that starts at the "<" at `at`; nothing when that "<" starts none.
std::optional<Parser::Header> parserHeaderAt(std::string_view text, std::size_t at) {
    // Searching for either character at once tells which comes first; a line end means that the
    // "<" is not closed on its line. For "<region>" at 0, `close` is 7, the end is 8 and the name
    // is "region".
    const std::size_t close = text.find_first_of(">\n", at + 1);
    if (close == std::string_view::npos || text[close] != '>') return std::nullopt;
    return Parser::Header{at, close + 1, parserTrim(text.substr(at + 1, close - at - 1))};
}

}  // namespace

// The names are views into `text`, so the text has to outlive the returned list.
std::vector<Parser::Header> Parser::headers(std::string_view text) {
    // Values and skipped words stop at every "<", so each "<" outside a header is where `parse`
    // tries one.
    std::vector<Header> out;
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i)) {
        const auto header = parserHeaderAt(text, i);
        if (header) out.push_back(*header);
        // After a header the search resumes behind its ">", so a "<" inside a header's name does
        // not start another one.
        i = header ? header->end : i + 1;
    }
    return out;
}

// Reads the value alone; the note and octave offsets are added by ParseRun::key.
std::optional<int> Parser::keyNumber(std::string_view value) {
    value = parserTrim(value);
    if (value.empty()) return std::nullopt;
    char letter = value.front();
    if (letter >= 'A' && letter <= 'Z') letter = char(letter - 'A' + 'a');
    // Letters outside a to g take the number path too, where a word such as "h4" yields nothing.
    // The limit of 1000 keeps the cast to int defined and leaves room for adding offsets.
    if (letter < 'a' || letter > 'g') {
        const auto number = parserNumber(value);
        if (!number) return std::nullopt;
        return static_cast<int>(std::round(std::clamp(*number, -1000.0, 1000.0)));
    }
    static constexpr int semitones[] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
    // The table starts at "a" while octaves start at "c", hence 9 and 11 in front of 0.
    int note = semitones[letter - 'a'];
    std::size_t i = 1;
    if (i < value.size() && value[i] == '#') {
        ++note;
        ++i;
    } else if (i < value.size() && value[i] == 'b') {
        --note;
        ++i;
    }
    const std::string_view octaveText = value.substr(i);
    int octave = 0;
    const char* first = octaveText.data();
    const char* last = first + octaveText.size();
    const auto [end, error] = std::from_chars(first, last, octave);
    // The octave must fill the rest of the text: "c" alone and "c4x" are refused, although a plain
    // number may have trailing text. Octave -1 is the lowest, so "eb-1" gives 0 * 12 + 3 = 3.
    if (error != std::errc() || end != last || octave < -1 || octave > 9) return std::nullopt;
    return (octave + 1) * 12 + note;
}

// Each pass of the loop moves `i` forward by at least one byte, so malformed text cannot stall it.
ParsedInstrument Parser::parse(std::string_view text) {
    ParseRun run;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (parserIsSpace(c)) {
            ++i;
            continue;
        }
        if (c == '<') {
            const auto header = parserHeaderAt(text, i);
            if (header) run.header(header->name);
            // A "<" that starts no header is stepped over alone, and the text after it is read as
            // usual.
            i = header ? header->end : i + 1;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && parserIsNameChar(text[j])) ++j;
        // The name must touch its "=". A word like "foo-bar=1" stops at the dash and is skipped up
        // to the next white space or "<", so "bar=1" is not taken for an opcode.
        if (j == i || j >= text.size() || text[j] != '=') {
            // Not an opcode: skip the word.
            while (j < text.size() && !parserIsSpace(text[j]) && text[j] != '<') ++j;
            i = std::max(j, i + 1);
            continue;
        }
        // The scan starts right after the "=", so in "sample= key=60" the sample value is empty
        // and key is read as its own opcode.
        const std::size_t valueEnd = parserValueEnd(text, j + 1);
        run.opcode(text.substr(i, j - i), parserTrim(text.substr(j + 1, valueEnd - j - 1)));
        i = valueEnd;
    }
    run.finish();
    // Counted after finish(), which may have added or dropped the last region.
    run.result.report.regions = run.result.regions.size();
    // `result` is a member of a local object, so it would be copied without the explicit move.
    return std::move(run.result);
}

}  // namespace qarn::sfz
