#pragma once
// The JSON writer's text handed out in pieces, with parts of it written by the caller: large
// lists of records are written straight from the records instead of through a tree of values.
// Also the writer's option on slashes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace qarn::json {

// Whether "/" is written as "\/" (what `write` does, which stored files rely on) or as is.
enum class Slashes { escaped, plain };
// `write` with the choice of how "/" is written; everything else is the same.
std::string write(const Json& value, Style style, Slashes slashes);

// Receives the next piece of text.
using Sink = std::function<void(std::string_view)>;
// Appends to `out` the whole value that the placeholder numbered `index` stands for, in the style
// being written, `depth` being the indentation level of the line it starts on. Throws to stop.
using Splice = std::function<void(uint64_t index, std::string& out, int depth)>;

// A placeholder for `Splice`: a binary value with the index as its subtype.
Json splicePlaceholder(uint64_t index);

// Writes `value` exactly as `write` does, handing the text to `sink` in pieces of about `chunk`
// bytes (the last may be shorter). Placeholders are written by `splice`. Throws what `write`
// throws, or what `sink` or `splice` throw, after some pieces may have been handed out.
void writeStream(const Json& value, Style style, const Sink& sink, const Splice& splice = {},
                 size_t chunk = size_t(1) << 20);

// Appends `text` as the writer writes a string (quotes included); false when it is not valid
// UTF-8, and then what was appended is of no use.
bool appendString(std::string& out, std::string_view text);

}  // namespace qarn::json
