#pragma once
// The project as the language model reads it: the full and the compact musical context, the
// system prompt, and the answers of the getInfo information queries. Pure functions of a copy of
// the document; the only shared state read is the sound library store.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/document/Arrangement.h"
#include "platform/Json.h"

namespace qarn {

namespace MusicalContextBuilder {

inline constexpr int tpq = 480;

// Per-track mixer values by the track's upper-case identifier text.
using TrackValues = std::map<std::string, float, std::less<>>;

// --- Contexts ---
// Every key, tempo and metre change, the sections, the chords and every MIDI track (layers
// included) with its program, length, note summary and mix values. Absent volumes read 1.0,
// absent pans 64.0.
std::string build(const Arrangement& arrangement, const TrackValues& trackVolumes, const TrackValues& trackPans);
// {"hasMIDI": false}, or the note count, pitch range, length in bars and notes started per bar.
Json buildNoteSummary(const Track& track, const Arrangement& arrangement);
// The short snapshot sent with every user instruction.
std::string buildLightweight(const Arrangement& arrangement);

// --- System prompt ---
inline constexpr const char* honestyInfo =
    " 工具执行失败、返回结果异常、内容缺失或与预期不符时，必须在回复中如实说明并给出建议的下一步；严禁编造成功结"
    "果，严禁静默吞掉失败。";
// The bundled prompt with its two placeholders filled, then the effect parameter table; read and
// rebuilt on every call.
std::string systemPrompt();

// --- Information queries ---
// One getInfo query string ("tempo", "trackList:3", "notes:2:4-8"); nothing for an unknown key and
// for "notes", "cc" and "trackGroup" without a parameter.
std::optional<std::string> query(const std::string& queryString, const Arrangement& arrangement,
                                 const TrackValues& trackVolumes, const TrackValues& trackPans);

std::string queryTrackList(const std::optional<std::string>& param, const Arrangement& arrangement);
std::optional<std::string> queryTrackGroup(const std::optional<std::string>& param, const Arrangement& arrangement);
std::string querySoundList(const std::optional<std::string>& param, const Arrangement& arrangement);
std::string querySectionTracks(const std::optional<std::string>& param, const Arrangement& arrangement);
std::string queryChordChanges(const std::optional<std::string>& param, const Arrangement& arrangement);
std::optional<std::string> queryNotes(const std::optional<std::string>& param, const std::vector<std::string>& parts,
                                      const Arrangement& arrangement);
std::optional<std::string> queryCC(const std::optional<std::string>& param, const std::vector<std::string>& parts,
                                   const Arrangement& arrangement);

}  // namespace MusicalContextBuilder

namespace SoundProductModelPrompt {
extern const char* const section;
}

}  // namespace qarn
