/*
 * Writes chords as text, voices them as MIDI notes, and stores them with their place on the
 * timeline. midiNotes builds on the interval table, adding the offsets of the chord type to the
 * root and putting an optional bass underneath. A ChordSlot keeps ticks and derives bars from the
 * signatures it is given. The hash at the end lets chords serve as keys in unordered containers.
 */
#include "model/document/Chord.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/AppConstants.h"

namespace qarn {

// Semitone offsets above the root, ascending from 0; values above 12 lie beyond the first octave,
// such as 14 for a ninth. Built on the first call and shared afterwards. The "maj" row must stay,
// because midiNotes falls back to it with at(), which throws if the key is missing.
const std::map<std::string, std::vector<int>, std::less<>>& ChordVoicing::intervals() {
    // clang-format off
    static const std::map<std::string, std::vector<int>, std::less<>> table = {
        {"maj", {0, 4, 7}},         {"min", {0, 3, 7}},          {"dim", {0, 3, 6}},
        {"aug", {0, 4, 8}},         {"5", {0, 7}},               {"7", {0, 4, 7, 10}},
        {"m7", {0, 3, 7, 10}},      {"maj7", {0, 4, 7, 11}},     {"m7b5", {0, 3, 6, 10}},
        {"dim7", {0, 3, 6, 9}},     {"7sus4", {0, 5, 7, 10}},    {"sus4", {0, 5, 7}},
        {"sus2", {0, 2, 7}},        {"m6", {0, 3, 7, 9}},        {"9", {0, 4, 7, 10, 14}},
        {"m9", {0, 3, 7, 10, 14}},  {"maj9", {0, 4, 7, 11, 14}}, {"add9", {0, 4, 7, 14}},
        {"11", {0, 4, 7, 10, 14, 17}}, {"m11", {0, 3, 7, 10, 14, 17}}, {"13", {0, 4, 7, 10, 14, 17, 21}},
        {"6/9", {0, 4, 7, 9, 14}},  {"7b9", {0, 4, 7, 10, 13}},  {"7#11", {0, 4, 7, 10, 18}},
        {"alt", {0, 4, 8, 10, 14}}, {"6", {0, 4, 7, 9}}};
    // clang-format on
    return table;
}

std::string Chord::displayName() const {
    // Major adds nothing and minor becomes "m"; other types appear as stored. Root A, type "min"
    // and bass G give "Am/G".
    std::string suffix = type == "maj" ? "" : type == "min" ? "m" : type;
    std::string text = root + suffix;
    if (bass) text += "/" + *bass;
    return text;
}

std::vector<uint8_t> Chord::midiNotes(const std::string& root, const std::string& type,
                                      const std::optional<std::string>& bass) {
    auto r = AppConstants::pitchClass(root);
    // An unrecognized root yields no notes, whereas an unknown type is voiced as major and an
    // unrecognized bass is left out.
    if (!r) return {};
    const auto& table = ChordVoicing::intervals();
    auto it = table.find(type);
    const auto& offsets = it != table.end() ? it->second : table.at("maj");
    std::vector<int> notes;
    for (int offset : offsets) notes.push_back(48 + *r + offset);
    auto b = bass ? AppConstants::pitchClass(*bass) : std::nullopt;
    if (b) {
        // The remainder of a negative number is negative in C++, so 12 is added before the second
        // one. For root G (7) and bass C (0), -7 becomes 5, and the bass note is 36 + 7 + 5 = 48.
        int d = ((*b - *r) % 12 + 12) % 12;
        int bassNote = 36 + *r + d;
        for (int& n : notes)
            if (n <= bassNote) n += 12;
        notes.push_back(bassNote);
        // The bass was appended last; sorting moves it to the front and keeps the result
        // ascending.
        std::sort(notes.begin(), notes.end());
    }
    // The narrowing loses nothing for pitch classes 0 to 11: the highest note is 48 + 11 + 21 =
    // 80.
    return std::vector<uint8_t>(notes.begin(), notes.end());
}

Json Chord::toJson() const {
    Json j = {{"root", root}, {"type", type}};
    if (bass) j["bass"] = *bass;
    return j;
}

Chord Chord::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return Chord(r.require<std::string>("root"), r.require<std::string>("type"), r.optional<std::string>("bass"));
}

ChordSlot ChordSlot::placedByBars(double startBar, double lengthBars, const std::vector<TimeSignatureSlot>& signatures,
                                  Chord chord) {
    double start = AppConstants::barToTick(startBar, signatures);
    double end = AppConstants::barToTick(startBar + lengthBars, signatures);
    // Keeps the slot at least one tick long, even for a lengthBars of 0.
    return ChordSlot(UUID::random(), start, end - start > 1 ? end - start : 1, std::move(chord));
}

// clang-format off
double ChordSlot::startBar(const std::vector<TimeSignatureSlot>& s) const { return AppConstants::tickToBar(startTick, s); }
double ChordSlot::endBar(const std::vector<TimeSignatureSlot>& s) const { return AppConstants::tickToBar(endTick(), s); }
// clang-format on
double ChordSlot::lengthBars(const std::vector<TimeSignatureSlot>& s) const { return endBar(s) - startBar(s); }

Json ChordSlot::toJson() const {
    return {{"id", id.string()}, {"startTick", startTick}, {"lengthTicks", lengthTicks}, {"chord", chord.toJson()}};
}

ChordSlot ChordSlot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    ChordSlot s;
    s.id = record::idOrNew(r);
    s.chord = record::valueOr<Chord>(r, "chord", Chord());
    s.startTick = r.get<double>("startTick", 0);
    s.lengthTicks = r.get<double>("lengthTicks", 1920);
    return s;
}

}  // namespace qarn

// Chords that compare equal must hash equal, so mix in only fields that take part in the
// comparison.
size_t std::hash<qarn::Chord>::operator()(const qarn::Chord& chord) const noexcept {
    std::hash<std::string> h;
    size_t seed = h(chord.root);
    // Multiplying before adding makes the order count, so swapping the root and type texts
    // normally changes the result.
    seed = seed * 31 + h(chord.type);
    // Mixes in whether a bass is present before its text, which is read only if there is one.
    seed = seed * 31 + (chord.bass ? 1 : 0);
    if (chord.bass) seed = seed * 31 + h(*chord.bass);
    return seed;
}
