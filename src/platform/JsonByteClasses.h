#pragma once
// How the JSON writers treat each byte of a string, so that they copy text in runs.
#include <array>

namespace qarn::json {

// 0: copied as part of a run; 1: escaped; 2: first byte of a multi-byte sequence (or a stray
// byte), which is checked.
inline constexpr std::array<unsigned char, 256> stringByteClasses = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t['/'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}();

}  // namespace qarn::json
