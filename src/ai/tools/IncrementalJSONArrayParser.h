#pragma once
// The elements of an array inside a tool call's arguments that became complete since the last
// look, while the model is still streaming the arguments. The caller keeps one parser per
// streaming call and passes it the whole argument text received so far each time.
//
// The scan works on UTF-8 bytes: quotes, braces, brackets and backslashes are ASCII and never
// part of a multi-byte sequence, so each call scans only the bytes past `consumed()` and the work
// over a whole stream is linear in its length. Positions therefore count bytes, and a quote
// followed by a combining mark still counts as a quote.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace qarn {

class IncrementalJSONArrayParser {
public:
    // The objects at the first brace level after the first "[" whose closing brace arrived in
    // this call, in text order. Elements that are not objects are never reported; an element that
    // does not read as a JSON object is dropped. "]" does not end the array, so an object member
    // after the array is reported too. A text no longer than `consumed()` gives nothing.
    std::vector<Json> completedElements(std::string_view text);

    // Bytes of the accumulated text already scanned.
    size_t consumed() const { return consumed_; }

private:
    size_t consumed_ = 0;
    bool inArray_ = false;
    int64_t arrayDepth_ = 0;  // "{" adds one, "}" takes one away; may go below zero
    bool inString_ = false;
    bool escaped_ = false;
    std::optional<size_t> elementStart_;
};

}  // namespace qarn
