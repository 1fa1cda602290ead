#pragma once
#include <cstddef>
#include <string_view>

namespace qarn {

// How many bytes at the end of `text` (0 to 3) begin a multi-byte UTF-8 sequence that the text
// cuts short: where a stream read in pieces is cut so that no character is split.
inline std::size_t incompleteUTF8Tail(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace qarn
