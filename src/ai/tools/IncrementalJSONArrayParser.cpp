/*
 * Scans a growing text for the complete objects of its first array, keeping the string, brace and
 * start state in members between calls, so an object split over several calls is still found. The
 * stored start is an offset into the accumulated text, so each call must pass that whole text,
 * extended only at its end.
 */
#include "ai/tools/IncrementalJSONArrayParser.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace qarn {

std::vector<Json> IncrementalJSONArrayParser::completedElements(std::string_view text) {
    std::vector<Json> completed;
    if (consumed_ >= text.size()) return completed;
    const char* bytes = text.data();
    const size_t size = text.size();
    size_t i = consumed_;
    if (!inArray_ && !inString_) {
        // Before the array nothing but its "[" matters, quotes included.
        const void* bracket = std::memchr(bytes + i, '[', size - i);
        if (!bracket) {
            consumed_ = size;
            return completed;
        }
        inArray_ = true;
        i = static_cast<size_t>(static_cast<const char*>(bracket) - bytes) + 1;
    }
    for (; i < size; ++i) {
        const char c = bytes[i];
        if (inString_) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string,
            // even when the two bytes arrive in different calls.
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString_ = true; break;
            case '{':
                if (arrayDepth_ == 0) elementStart_ = i;
                ++arrayDepth_;
                break;
            case '}':
                // For [{"a":1} the start is 1 and this brace is at 7, so substr(1, 7) takes the
                // whole object.
                if (--arrayDepth_ == 0 && elementStart_) {
                    try {
                        Json element = json::parse(text.substr(*elementStart_, i - *elementStart_ + 1));
                        if (element.is_object()) completed.push_back(std::move(element));
                    } catch (const JsonError&) {
                        // Not an object after all: dropped, and the scan goes on.
                    }
                    elementStart_.reset();
                }
                break;
            default: break;
        }
    }
    consumed_ = size;
    return completed;
}

}  // namespace qarn
