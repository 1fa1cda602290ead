#pragma once
// Helpers the file exports share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/executor/AgentCommandExecutor.h"

namespace qarn {

namespace agent_export_detail {

// [start_bar, end_bar] when `range` is an array; nothing when it is absent or of another type.
std::optional<std::pair<double, double>> barRange(const AgentParams& params);
// The file's size; 0 when it cannot be read.
int64_t fileBytes(const std::filesystem::path& path);

// The rate of a written audio file: 44100 unless `sample_rate` is a number; a number outside
// 22050...192000 or a boolean is refused.
double wavSampleRate(const AgentParams& params);
// 16, 24 or 32 after rounding; 32 unless `bit_depth` has an integer reading.
int wavBitDepth(const AgentParams& params);

// ".qarn-export-<UUID>.wav" beside `destination`.
std::filesystem::path exportTemporaryPath(const std::filesystem::path& destination);
// Runs `step`; what it throws becomes io_failure with `failurePrefix` and the error's text, but for
// a cancellation, which passes unchanged.
void asWriteFailure(std::string_view failurePrefix, const std::function<void()>& step);

}  // namespace agent_export_detail

}  // namespace qarn
