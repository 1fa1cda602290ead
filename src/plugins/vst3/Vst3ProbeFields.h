#pragma once
#include <cstddef>
#include <string_view>

namespace qarn::vst3 {

// Writes `text` into a character field of `size` bytes as a NUL-terminated text of at most
// `size` - 1 bytes, cut before a UTF-8 sequence rather than inside it; the bytes written before
// the NUL. Nothing for a size of 0.
std::size_t copyField(std::string_view text, char* field, std::size_t size);

}  // namespace qarn::vst3
