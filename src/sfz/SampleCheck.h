#pragma once
#include <filesystem>
#include <optional>

#include "sfz/Region.h"

namespace qarn::sfz {

// What loading an instrument file would find of its samples, without reading any: `regions`
// counts every region the file holds, `missingSamples` (with a few distinct names) those whose
// sample names no file. Nothing when the file cannot be read.
std::optional<LoadReport> checkInstrumentFile(const std::filesystem::path& path);

}  // namespace qarn::sfz
