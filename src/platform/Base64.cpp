/*
 * Turns bytes into Base64 text and back for two alphabets that differ in their last two
 * characters. One encoder and one decoder serve both; the public methods pick the alphabet or
 * table and settle the padding before calling them. The lookup tables are built at compile time
 * and never change, so calls share no mutable state.
 */
#include "platform/Base64.h"

#include <array>

namespace qarn {

namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet: the entry for a character is its 6-bit value, and -1 marks every byte
// outside the alphabet, "=" included. The decoder relies on that sign to refuse bad input.
constexpr DecodeTable makeTable(const char* alphabet) {
    DecodeTable table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr DecodeTable standardTable = makeTable(standardAlphabet);
constexpr DecodeTable urlSafeTable = makeTable(urlSafeAlphabet);

// Packs three bytes into 24 bits and writes them as four characters. A tail of one byte gives two
// characters, a tail of two gives three: the single byte 77 ("M") becomes "TQ", or "TQ==" with
// padding.
std::string encodeWith(const char* alphabet, const void* data, size_t size, bool pad) {
    const auto* in = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const size_t rest = size - i;
    if (rest > 0) {
        uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

// `text` carries no padding here; its length decides how many bytes the last group holds.
std::optional<std::vector<uint8_t>> decodeUnpadded(const DecodeTable& table, std::string_view text) {
    const size_t rest = text.size() % 4;
    if (rest == 1) return std::nullopt;  // one character cannot hold a whole byte
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // `bits` counts the bits not yet written out and is below 8 before each character. For
        // "TWE" the second character makes 12 bits, so 77 goes out and 4 bits stay; the third
        // makes 10, so 97 goes out and 2 stay.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // "TR" would give the same byte as "TQ", but it leaves 1 in `acc` and is refused.
    if (acc != 0) return std::nullopt;  // non-zero unused bits: not the canonical form
    return out;
}

}  // namespace

std::string Base64::encode(const void* data, size_t size) { return encodeWith(standardAlphabet, data, size, true); }

std::optional<std::vector<uint8_t>> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // A third "=" (or any "=" earlier) is not in the alphabet and fails below.
    return decodeUnpadded(standardTable, text.substr(0, text.size() - padding));
}

std::string Base64::encodeURLSafe(const void* data, size_t size) {
    return encodeWith(urlSafeAlphabet, data, size, false);
}

std::optional<std::vector<uint8_t>> Base64::decodeURLSafe(std::string_view text) {
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 0) {
        // Padding, when present, must complete the last group exactly.
        if (text.size() % 4 != 0) return std::nullopt;
        const size_t unpadded = text.size() - padding;
        if (unpadded % 4 != 4 - padding) return std::nullopt;
    }
    return decodeUnpadded(urlSafeTable, text.substr(0, text.size() - padding));
}

}  // namespace qarn
