/*
 * Plain values for chord symbols and for their places on a timeline. A slot wraps a chord and
 * stores its position in ticks alone; bar positions are worked out on request from the time
 * signatures the caller passes in. Both types go to and from JSON and compare by value.
 */
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/document/TimeSignatureSlot.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// A chord symbol kept as written: root, type and optional slash bass.
struct Chord {
    std::string root = "C";
    std::string type = "maj";
    std::optional<std::string> bass;

    Chord() = default;
    Chord(std::string root, std::string type, std::optional<std::string> bass = std::nullopt)
        : root(std::move(root)), type(std::move(type)), bass(std::move(bass)) {}

    std::string displayName() const;
    // Unknown roots sound nothing, unknown types sound as a major triad, unknown basses are left out.
    static std::vector<uint8_t> midiNotes(const std::string& root, const std::string& type,
                                          const std::optional<std::string>& bass);

    Json toJson() const;
    static Chord fromJson(const Json& json, const std::string& path = {});
    // Compares the text as written, so "C#" and "Db" are different chords even where they would
    // sound alike.
    bool operator==(const Chord&) const = default;
};

namespace ChordVoicing {
const std::map<std::string, std::vector<int>, std::less<>>& intervals();
}

// A chord placed on the chord track.
struct ChordSlot {
    // Drawn anew for each default-made slot and included in ==, so two default slots are not
    // equal.
    UUID id = UUID::random();
    double startTick = 0;
    double lengthTicks = 1920;
    Chord chord;

    ChordSlot() = default;
    ChordSlot(UUID id, double startTick, double lengthTicks, Chord chord)
        : id(id), startTick(startTick), lengthTicks(lengthTicks), chord(std::move(chord)) {}
    static ChordSlot placedByBars(double startBar, double lengthBars, const std::vector<TimeSignatureSlot>& signatures,
                                  Chord chord);

    // Derived rather than stored, so it follows any change of start or length: 1920 + 1920 gives
    // 3840.
    double endTick() const { return startTick + lengthTicks; }
    double startBar(const std::vector<TimeSignatureSlot>& signatures) const;
    double endBar(const std::vector<TimeSignatureSlot>& signatures) const;
    double lengthBars(const std::vector<TimeSignatureSlot>& signatures) const;

    Json toJson() const;
    static ChordSlot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChordSlot&) const = default;
};

}  // namespace qarn

// Chords that compare equal must hash equal, or unordered containers would miss them.
template <> struct std::hash<qarn::Chord> { size_t operator()(const qarn::Chord& chord) const noexcept; };
