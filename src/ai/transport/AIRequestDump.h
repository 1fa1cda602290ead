#pragma once
// Whole exchanges written to the logs folder when QARN_DEBUG_AI_DUMP is set (to any value): the
// request body as built, and the raw lines of its streamed answer. No header is written, so no key.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace qarn::AIService::AIRequestDump {

// Read once per process.
bool enabled();
void resetForTesting();

// "yyyyMMdd-HHmmss.SSS" of now, local time.
std::string stamp();

// "ai-req-<stamp>.json", pretty with sorted keys; nothing when off or on a failure.
std::optional<std::filesystem::path> dumpRequest(const Json& body, const std::string& stamp,
                                                 const std::filesystem::path& directory);
// "ai-resp-<stamp>.sse.txt", the lines joined by line feeds.
std::optional<std::filesystem::path> dumpResponse(const std::vector<std::string>& lines, const std::string& stamp,
                                                  const std::filesystem::path& directory);

}  // namespace qarn::AIService::AIRequestDump
