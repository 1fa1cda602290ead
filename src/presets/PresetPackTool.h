#pragma once
// Builds preset packs from full presets and checks packs before they ship.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/catalogue/PresetPack.h"
#include "model/catalogue/PresetPayloadCodec.h"
#include "model/catalogue/PresetSource.h"
#include "model/catalogue/TrackPreset.h"

namespace qarn {

struct PresetPackIssue {
    enum class Severity { error, warning };
    Severity severity = Severity::error;
    std::string message;
    bool operator==(const PresetPackIssue&) const = default;
};

namespace PresetPackTool {

// Entries "<namespace prefix><slug>" in input order; nothing is checked. Throws only the codec's
// encoding error.
PresetPack makePack(int64_t packVersion, const std::vector<std::pair<std::string, TrackPreset>>& presets,
                    const std::vector<PresetCategory>& categories, const std::vector<PresetSet>& sets,
                    const PresetPayloadCodec* codec, PresetSource ns);

// Every finding in the order found; never throws.
std::vector<PresetPackIssue> validate(const PresetPack& pack, const PresetPayloadCodec* codec,
                                      const std::set<std::string>& builtinSoundIDs, PresetSource ns);

// The built-in General MIDI sounds and drum kits, and the official sounds.
std::set<std::string> builtinSoundIDSet();

}  // namespace PresetPackTool

}  // namespace qarn
