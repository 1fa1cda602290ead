#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/TrackSoundNaming.h"
#include "model/document/Arrangement.h"

namespace qarn {

// Safe, unique file names for stems, and the display name of every track of a project.
namespace StemFileName {

inline constexpr const char* unnamedTrackKey = "export.stems.unnamedTrack";

// The localised unnamed-track text, or the key when no language pack has it. Main thread.
std::string unnamedTrackText();

// Bidirectional controls dropped, white space collapsed to single spaces, path and control
// characters turned into "_", cut to 120 characters; an empty result becomes the unnamed-track text.
std::string sanitize(std::string_view text);
// The same with the unnamed-track text given, for callers off the main thread.
std::string sanitize(std::string_view text, const std::string& unnamedText);

// Each name made unique against the reserved names and the names kept before it, by appending
// " 2", " 3", ... Case-sensitive.
std::vector<std::string> dedupe(const std::vector<std::string>& names, const std::set<std::string>& reserved);

// Track identifier -> display name for every MIDI and audio track of `arrangement` (a copy of
// the open document). An audio track sharing an identifier with a MIDI track wins.
std::map<std::string, std::string> displayNames(const Arrangement& arrangement,
                                                const TrackSoundNaming& naming = *TrackSoundNaming::shared());

}  // namespace StemFileName

}  // namespace qarn
