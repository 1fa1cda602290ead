/*
 * Runs the agent's commands on song sections and on the chord track. Requests speak in bars and
 * the arrangement stores ticks, so values are converted through the time signatures on the way in
 * and out. Section commands find their target by name, regardless of letter case, and leave the
 * edit to the arranger. setChords reads and checks each slot through readChordSlot and
 * parseChordName, sorts them, fills in missing lengths, and only then hands the whole list over.
 * Replies are built from the arrangement as it stands after the edit.
 */
#include <algorithm>
#include <cmath>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "model/document/Chord.h"
#include "model/document/SectionMarker.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_section_detail {

using Value = AgentJSONValue;

// The error text in setChords spells this number out, so both have to change together.
constexpr size_t maxChordSlots = 2000;

// Lowercasing makes Intro and INTRO the same name; canonical equivalence also matches an accented
// letter stored as one code point with the same letter followed by a combining accent.
bool sameSectionName(std::string_view a, std::string_view b) {
    return unicode::canonicallyEquivalent(unicode::lowercased(a), unicode::lowercased(b));
}

// Writes a major chord as its bare root and a minor one with m, other types as stored: root A with
// type min gives Am, root G with type m7 gives Gm7, and a C major chord over G gives C/G. A chord
// sent as Amin7 therefore comes back as Am7.
std::string chordDisplayName(const Chord& chord) {
    std::string out = chord.root;
    if (chord.type == "min") out += "m";
    else if (chord.type != "maj") out += chord.type;
    if (chord.bass) out += "/" + *chord.bass;
    return out;
}

int64_t sectionCount(const Arranger& arranger) { return static_cast<int64_t>(arranger.arrangement().sections.size()); }

struct RequestedSlot {
    double bar = 0;
    // Unset when the request gave no length. It cannot be filled in while reading, since it
    // depends on the next slot once all are sorted.
    std::optional<double> lengthBars;
    Chord chord;
};

RequestedSlot readChordSlot(const Value& element, size_t index) {
    // The index is the position in the request, before any sorting, so an error points at the
    // element the agent sent.
    const std::string at = "slots[" + std::to_string(index) + "]";
    if (!element.objectValue()) throw AgentAPIError::invalidParams(at + " must be an object.", at);
    const AgentParams slot{element, at};
    const auto bar = aliasDouble(slot, {"bar"});
    if (!bar) throw AgentAPIError::invalidParams(at + ".bar must be a number.", at + ".bar");
    // Written as a negated comparison so that NaN is refused along with negative numbers; bar < 0
    // would let it through. The length check below does the same.
    if (!(*bar >= 0)) throw AgentAPIError::invalidParams(at + ".bar must be >= 0.", at + ".bar");
    const auto length = aliasDouble(slot, {"length_bars", "lengthBars"});
    if (length && !(*length > 0))
        throw AgentAPIError::invalidParams(at + ".length_bars must be > 0.", at + ".length_bars");
    // Checks where the slot ends, not only where it starts: bar 10 with a length of 4 is checked
    // as 14. Without a length only the start is checked.
    AgentCommandExecutor::checkPositionBar(*bar + length.value_or(0), at + ".bar");
    const Value* chordValue = slot.given("chord", Value::Kind::string);
    const auto text = chordValue ? chordValue->stringValue() : std::nullopt;
    // A missing chord, one that is not a string, and an empty string are all refused here, so
    // parseChordName gets some text to work on.
    if (!text || text->empty())
        throw AgentAPIError::invalidParams(at + ".chord must be a chord name like \"Am7\" or \"C/G\".", at + ".chord");
    auto chord = AgentCommandExecutor::parseChordName(*text);
    if (!chord)
        throw AgentAPIError::invalidParams(at + ".chord '" + *text +
                                               "' is not a usable chord (root A…G with optional #/b, type e.g. "
                                               "m/7/maj7/sus4, optional /bass).",
                                           at + ".chord");
    return {*bar, length, std::move(*chord)};
}

// The length of a last slot sent without one, from the opening tempo.
double defaultTailLength(const Arrangement& arrangement) {
    // Without a tempo the tail is one bar. Otherwise a faster song gets a longer one: an opening
    // tempo of 170 gives two bars, 120 gives one, and 90 gives half a bar.
    if (arrangement.tempos.empty()) return 1;
    const double bpm = arrangement.tempos.front().tempo;
    if (bpm >= 160) return 2;
    if (bpm >= 120) return 1;
    return 0.5;
}

}  // namespace agent_section_detail

// Splits the text into bass, root and type, in that order, and gives nothing when the root or the
// type is unknown. Bbmin7 has the root Bb and the type text min7, stored as m7; C/G has the root
// C, an empty type stored as maj, and the bass G. The root letter has to be a capital.
std::optional<Chord> AgentCommandExecutor::parseChordName(std::string_view text) {
    const std::string trimmed = unicode::trimmedBlanks(text);
    const auto& notes = AppConstants::noteMap();
    std::string body = trimmed;
    std::optional<std::string> bass;
    if (const auto slash = trimmed.find('/'); slash != std::string::npos) {
        const std::string after = trimmed.substr(slash + 1);
        // Only a known note after the slash is taken as the bass. Otherwise the slash stays in the
        // body, so a type name may contain one: C6/9 is looked up as the type 6/9.
        if (notes.count(after)) {
            body = trimmed.substr(0, slash);
            bass = after;
        }
    }
    if (body.empty() || body[0] < 'A' || body[0] > 'G') return std::nullopt;
    std::string root(1, body[0]);
    // A b right after the letter is read as a flat before the type is looked at, so the type text
    // starts after it.
    if (body.size() > 1 && (body[1] == '#' || body[1] == 'b')) root += body[1];
    if (!notes.count(root)) return std::nullopt;
    const std::string typeText = body.substr(root.size());
    const std::string lowered = unicode::lowercased(typeText);
    std::string type;
    if (lowered.empty() || lowered == "maj") type = "maj";
    else if (lowered == "m" || lowered == "min") type = "min";
    else if (lowered == "min7") type = "m7";
    else if (lowered == "min9") type = "m9";
    else if (lowered == "min6") type = "m6";
    else if (ChordVoicing::intervals().count(typeText)) type = typeText;
    else return std::nullopt;
    return Chord(std::move(root), std::move(type), std::move(bass));
}

AgentJSONValue AgentCommandExecutor::sectionPayload(const SectionMarker* section,
                                                    const std::vector<TimeSignatureSlot>& timeSignatures) {
    using Value = AgentJSONValue;
    // A section that was not found gives a payload with a null id and name and no position, so
    // callers can pass the result of a search straight in.
    if (!section) return Value::object({{"id", Value::null()}, {"name", Value::null()}});
    const double startBar = AppConstants::tickToBar(section->startTick, timeSignatures);
    // The length in bars is the difference of two converted positions. Converting lengthTicks by
    // itself would measure from the start of the song, where another time signature may hold: six
    // quarter notes are two bars of 3/4 but one and a half of 4/4.
    const double endBar = AppConstants::tickToBar(section->startTick + section->lengthTicks, timeSignatures);
    return Value::object({{"id", Value::string(section->id.string())},
                          {"name", Value::string(section->name)},
                          {"start_bar", Value::number(startBar)},
                          {"length_bars", Value::number(endBar - startBar)},
                          {"end_bar", Value::number(endBar)},
                          {"start_tick", Value::number(section->startTick)},
                          {"length_ticks", Value::number(section->lengthTicks)}});
}

AgentCommandExecutor::Outcome AgentCommandExecutor::addSection(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_section_detail;
    const std::string name = params.name("name");
    const auto start = aliasDouble(params, {"start_bar", "startBar"});
    if (!start) throw AgentAPIError::invalidParams("Missing required number parameter 'start_bar'.", "start_bar");
    const auto length = aliasDouble(params, {"length_bars", "lengthBars"});
    if (!length) throw AgentAPIError::invalidParams("Missing required number parameter 'length_bars'.", "length_bars");
    // The negated form refuses NaN in either value as well.
    if (!(*start >= 0 && *length > 0))
        throw AgentAPIError::invalidParams("'start_bar' must be >= 0 and 'length_bars' > 0.", "start_bar");
    checkPositionBar(*start, "start_bar");
    // The end is checked as well as the start, so a section that starts within range cannot reach
    // past it.
    checkPositionBar(*start + *length, "length_bars");
    // Done here so that a taken name gets its own message; a refusal by addSection below is
    // reported only in general terms.
    for (const auto& section : arranger_->arrangement().sections)
        if (d::sameSectionName(section.name, name))
            throw AgentAPIError::invalidParams(
                "Section name '" + name + "' already exists (names are unique, case-insensitive).", "name");
    if (!arranger_->addSection(*start, *length, name, "", std::nullopt))
        throw AgentAPIError::invalidParams("Cannot add section '" + name + "'.", "name");
    // The stored section is looked up after the add, so the reply shows the position the
    // arrangement holds and not the numbers requested. The pointer leads into the section list and
    // is only good until the next edit.
    const Arrangement& arrangement = arranger_->arrangement();
    const auto found = std::find_if(arrangement.sections.begin(), arrangement.sections.end(),
                                    [&](const SectionMarker& s) { return s.name == name; });
    const SectionMarker* section = found == arrangement.sections.end() ? nullptr : &*found;
    return {Value::object({{"section", sectionPayload(section, arrangement.timeSignatures)},
                           {"section_count", Value::int_(d::sectionCount(*arranger_))}}),
            "section:" + name};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::updateSection(const AgentParams& params) {
    using Value = AgentJSONValue;
    using EditError = Arranger::SectionMarkerEditError;
    namespace d = agent_section_detail;
    const std::string name = unicode::trimmed(params.string("name"));
    auto newName = params.optionalName("new_name");
    // The camel-case spelling is read only when new_name is absent, so new_name wins when both are
    // sent.
    if (!newName) newName = params.optionalName("newName");
    const auto start = aliasDouble(params, {"start_bar", "startBar"});
    const auto length = aliasDouble(params, {"length_bars", "lengthBars"});
    if (!newName && !start && !length)
        throw AgentAPIError::invalidParams("Provide at least one of new_name/start_bar/length_bars.", "new_name");
    if (start) checkPositionBar(*start, "start_bar");
    // For a section at bar 8 that is 4 bars long, a new start of 100 alone is checked as an end of
    // 104, and a new length of 16 alone as an end of 24.
    if (start || length) {
        // The end the section would have, with what is not given taken from the section itself.
        const Arrangement& current = arranger_->arrangement();
        // Both stay 0 when no section has the name; the unknown name is then reported through
        // updateSectionMarker below.
        double startBar = 0;
        double lengthBars = 0;
        for (const auto& section : current.sections)
            if (d::sameSectionName(section.name, name)) {
                startBar = AppConstants::tickToBar(section.startTick, current.timeSignatures);
                lengthBars = AppConstants::tickToBar(section.startTick + section.lengthTicks, current.timeSignatures) -
                             startBar;
                break;
            }
        // The error blames the length when one was given, otherwise the start, so it names a
        // parameter the agent really sent.
        checkPositionBar(start.value_or(startBar) + length.value_or(lengthBars), length ? "length_bars" : "start_bar");
    }
    // A returned value means the edit was refused; each reason is turned into an error that names
    // the parameter to correct.
    if (const auto failure = arranger_->updateSectionMarker(name, newName, start, length)) {
        switch (*failure) {
            case EditError::notFound: throw AgentAPIError::notFound("Unknown section name '" + name + "'.");
            case EditError::emptyName: throw AgentAPIError::invalidParams("'new_name' must not be empty.", "new_name");
            case EditError::duplicateName:
                throw AgentAPIError::invalidParams("Section name '" + newName.value_or("") + "' already exists.",
                                                   "new_name");
            case EditError::invalidRange:
                throw AgentAPIError::invalidParams("'start_bar' must be >= 0 and 'length_bars' > 0.", "start_bar");
        }
    }
    const std::string finalName = newName.value_or(name);
    const Arrangement& arrangement = arranger_->arrangement();
    const auto found = std::find_if(arrangement.sections.begin(), arrangement.sections.end(),
                                    [&](const SectionMarker& s) { return s.name == finalName; });
    const SectionMarker* section = found == arrangement.sections.end() ? nullptr : &*found;
    return {Value::object({{"section", sectionPayload(section, arrangement.timeSignatures)},
                           {"section_count", Value::int_(d::sectionCount(*arranger_))}}),
            "section:" + finalName};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::removeSection(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_section_detail;
    const std::string name = unicode::trimmed(params.string("name"));
    const auto& sections = arranger_->arrangement().sections;
    const auto found = std::find_if(sections.begin(), sections.end(),
                                    [&](const SectionMarker& s) { return d::sameSectionName(s.name, name); });
    if (found == sections.end()) throw AgentAPIError::notFound("Unknown section name '" + name + "'.");
    // Name and id are copied before the removal, because found points into the list that the
    // removal changes. The reply thus shows the stored spelling, even when the request used other
    // letter case.
    const std::string storedName = found->name;
    const std::string id = found->id.string();
    arranger_->removeSection(id);
    return {Value::object({{"name", Value::string(storedName)},
                           {"section_id", Value::string(id)},
                           {"removed", Value::bool_(true)},
                           {"section_count", Value::int_(d::sectionCount(*arranger_))}}),
            "section:" + storedName};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::clearSections() {
    using Value = AgentJSONValue;
    namespace d = agent_section_detail;
    // Counted before the clearing, since afterwards the number removed can no longer be told. With
    // no sections the command still succeeds and reports 0.
    const int64_t before = d::sectionCount(*arranger_);
    arranger_->clearSections();
    return {Value::object({{"removed_sections", Value::int_(before)},
                           {"section_count", Value::int_(d::sectionCount(*arranger_))}}),
            std::string("sections")};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::setChords(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_section_detail;
    const Value* slotsValue = params.member("slots");
    const Value::Array* elements = slotsValue ? slotsValue->arrayValue() : nullptr;
    // An empty array passes this check and gives the arranger an empty chord list; only a missing
    // or non-array value is refused.
    if (!elements) throw AgentAPIError::invalidParams("'slots' must be an array of chord slots.", "slots");
    if (elements->size() > d::maxChordSlots)
        throw AgentAPIError::invalidParams("'slots' exceeds 2000 items in one request.", "slots");
    const Arrangement& current = arranger_->arrangement();
    const auto signatures = current.timeSignatures;
    std::vector<d::RequestedSlot> requested;
    requested.reserve(elements->size());
    // All slots are read before the arranger is called, so one bad slot refuses the whole request
    // and leaves the chords as they were.
    for (size_t i = 0; i < elements->size(); ++i) requested.push_back(d::readChordSlot((*elements)[i], i));
    // A missing length is measured to the next slot, so the slots have to be in order of time
    // first. The stable sort keeps slots at the same bar in the order they were sent.
    std::stable_sort(requested.begin(), requested.end(),
                     [](const d::RequestedSlot& a, const d::RequestedSlot& b) { return a.bar < b.bar; });

    const double tailLength = d::defaultTailLength(current);
    std::vector<ChordSlot> slots;
    slots.reserve(requested.size());
    for (size_t i = 0; i < requested.size(); ++i) {
        const auto& slot = requested[i];
        double length = tailLength;
        if (slot.lengthBars) length = *slot.lengthBars;
        else if (i + 1 < requested.size()) length = std::max(requested[i + 1].bar - slot.bar, 0.5);
        const double start = AppConstants::barToTick(slot.bar, signatures);
        // The end is converted and the start subtracted, so time signatures along the way count.
        // The floor of one tick keeps a very short slot from having no length.
        const double lengthTicks = std::max(AppConstants::barToTick(slot.bar + length, signatures) - start, 1.0);
        slots.emplace_back(UUID::random(), start, lengthTicks, slot.chord);
    }
    // Both counts are taken before the call below: current refers to the live arrangement, which
    // is about to change, and slots is moved from.
    const int64_t previous = static_cast<int64_t>(current.chords.size());
    const int64_t written = static_cast<int64_t>(slots.size());
    arranger_->setChordSlots(std::move(slots));

    const Arrangement& after = arranger_->arrangement();
    Value::Array chords;
    // Read back from the arrangement, not from the list sent, so chord_count and chords show what
    // is stored, while requested tells how many slots came in.
    for (const auto& slot : after.chords) {
        const double bar = AppConstants::tickToBar(slot.startTick, after.timeSignatures);
        const double end = AppConstants::tickToBar(slot.startTick + slot.lengthTicks, after.timeSignatures);
        chords.push_back(Value::object({{"bar", Value::number(bar)},
                                        {"length_bars", Value::number(end - bar)},
                                        {"chord", Value::string(d::chordDisplayName(slot.chord))}}));
    }
    return {Value::object({{"requested", Value::int_(static_cast<int64_t>(elements->size()))},
                           {"chord_count", Value::int_(static_cast<int64_t>(after.chords.size()))},
                           {"previous_chord_count", Value::int_(previous)},
                           {"chords", Value::array(std::move(chords))}}),
            "chords:" + std::to_string(written)};
}

}  // namespace qarn
