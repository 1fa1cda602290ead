#pragma once
// The bytes of one cached matrix file: a fixed little-endian header, the version and key texts the
// file was written for, the band edges and the values column by column. A reader checks every
// size and both texts, so a truncated, foreign or hostile file is refused, never half read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/TimeFrequencyMatrix.h"
#include "analysis/TimeFrequencyMatrixCache.h"

namespace qarn::AnalysisMatrixFileCodec {

inline constexpr std::string_view magic = "QRNTFM01";
inline constexpr std::size_t headerSize = 56;

// Nothing when the matrix has fewer than 2 edges, a column whose length is not edges − 1, or a
// count or size that does not fit its 32-bit field.
std::optional<std::string> encode(const TimeFrequencyMatrix& matrix, const AnalysisCacheKey& key,
                                  std::string_view versionTag);
// Nothing unless the bytes are exactly one valid file for this key and version tag.
std::optional<TimeFrequencyMatrix> decode(std::string_view data, const AnalysisCacheKey& key,
                                          std::string_view versionTag);

}  // namespace qarn::AnalysisMatrixFileCodec
