/*
 * Folds bytes one at a time into a 128-bit state kept in four 32-bit words: a byte is XORed into
 * the lowest word, then the whole state is multiplied by the prime modulo 2^128. The typed feeds
 * split their values by shifting, so the host's byte order does not matter. The order and the
 * width of the feeds do matter.
 */
#include "storage/DeterministicDigest.h"

#include <cstdio>
#include <cstring>

namespace qarn {

namespace {

// The value 0x0102 with 4 bytes goes in as 02 01 00 00.
void feedLittleEndian(DeterministicDigest& digest, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) digest.feed(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

void DeterministicDigest::multiplyByPrime() {
    // prime = 2^88 + 315: state * 315 plus the state shifted left by 88 bits, of which only h0
    // and h1 land inside 128 bits.
    const uint64_t old0 = h0, old1 = h1;
    const uint64_t t0 = old0 * 315u;
    const uint64_t t1 = static_cast<uint64_t>(h1) * 315u + (t0 >> 32);
    // 88 is two words and 24 bits, so h0 lands in the third word and its top 8 bits spill into the
    // fourth; what h1 pushes past 128 bits is dropped.
    const uint64_t t2 = static_cast<uint64_t>(h2) * 315u + (t1 >> 32) + ((old0 << 24) & 0xffffffffu);
    const uint64_t t3 = static_cast<uint64_t>(h3) * 315u + ((old1 << 24) & 0xffffffffu) + (old0 >> 8) + (t2 >> 32);
    h0 = static_cast<uint32_t>(t0);
    h1 = static_cast<uint32_t>(t1);
    h2 = static_cast<uint32_t>(t2);
    h3 = static_cast<uint32_t>(t3);
}

void DeterministicDigest::feed(uint8_t byte) {
    h0 ^= byte;
    multiplyByPrime();
}

void DeterministicDigest::feed(uint32_t value) { feedLittleEndian(*this, value, 4); }

void DeterministicDigest::feed(int64_t value) { feedLittleEndian(*this, static_cast<uint64_t>(value), 8); }

// Equal numbers can digest differently: 0.0 and -0.0 have different bits.
void DeterministicDigest::feed(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    feedLittleEndian(*this, bits, 4);
}

void DeterministicDigest::feed(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    feedLittleEndian(*this, bits, 8);
}

void DeterministicDigest::feed(const void* data, size_t length) {
    // An empty vector may hand over a null pointer; it adds nothing.
    if (!data) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) feed(bytes[i]);
}

void DeterministicDigest::feedField(const void* data, size_t length) {
    feedLittleEndian(*this, static_cast<uint32_t>(length), 4);
    feed(data, length);
}

std::string DeterministicDigest::finalizeHex() const {
    char text[hexLength + 1];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", h3, h2, h1, h0);
    return std::string(text, hexLength);
}

std::string DeterministicDigest::hex(const std::vector<uint8_t>& bytes) {
    DeterministicDigest digest;
    digest.feed(bytes);
    return digest.finalizeHex();
}

std::string DeterministicDigest::hex(std::string_view text) {
    DeterministicDigest digest;
    digest.feed(text.data(), text.size());
    return digest.finalizeHex();
}

}  // namespace qarn
