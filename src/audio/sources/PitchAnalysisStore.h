#pragma once
// Pitch analyses of audio assets, kept in one process-wide memory map and in sidecar files
// ".appdata/pitch/<key>.json" of the project folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/sources/PitchAnalyzer.h"
#include "model/document/ClipAssetRef.h"

namespace qarn::PitchAnalysisStore {

// Largest sidecar read; far above what an hour of analysis takes.
inline constexpr uint64_t maxSidecarBytes = uint64_t(256) << 20;
// Pitches a stored voiced frame may carry besides 0.
inline constexpr double lowestStoredPitchHz = 20;
inline constexpr double highestStoredPitchHz = 5000;
// Bend points a stored note may carry.
inline constexpr std::size_t maxStoredBendPoints = 4096;

// The 64-bit FNV-1a hash of "p:<asset id>" or "e:<path>" in lower-case hex without padding.
std::string assetKey(const ClipAssetRef& asset);

// The remembered analysis, else the sidecar's (then remembered) when it reads and passes the
// checks; a sidecar that fails them counts as missing and is logged once per asset.
std::optional<PitchAnalyzer::Result> load(const ClipAssetRef& asset,
                                          const std::optional<std::filesystem::path>& projectRoot);

// Remembers the analysis, then writes the sidecar; a failed write is only logged.
void save(const PitchAnalyzer::Result& result, const ClipAssetRef& asset,
          const std::optional<std::filesystem::path>& projectRoot);

// Forgets every remembered analysis; sidecar files stay.
void clearMemory();

// The sidecar's bytes: compact, slashes not escaped. Throws JsonError for numbers JSON cannot hold.
std::string encode(const PitchAnalyzer::Result& result);
// A sidecar's content; throws JsonError when it is not one (bad JSON, missing key, wrong type).
PitchAnalyzer::Result decode(std::string_view bytes);
// Why a decoded analysis cannot be trusted (not finite, pitch out of range, times negative or
// descending, notes outside the frames' span or more than the frames, too many bend points), or
// nothing when it can.
std::optional<std::string> problem(const PitchAnalyzer::Result& result);

// The sidecar path of an asset in a project folder.
std::filesystem::path sidecarPath(const std::filesystem::path& projectRoot, const ClipAssetRef& asset);

}  // namespace qarn::PitchAnalysisStore
