/*
 * Builds MIDI file bytes from small pieces: number and text encoders make events, events make a
 * track chunk, and smf puts a header in front of the tracks. Pieces are plain byte vectors joined
 * with +. Values are not checked against each other, so a header can also be made to disagree with
 * what follows it.
 */
#pragma once
// Hand-made Standard MIDI file bytes for the reader's tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qarn::testing::midi {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The left operand is taken by value, so a chain of + leaves the original pieces unchanged.
inline Bytes operator+(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}

inline Bytes be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

inline Bytes be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Standard variable-length quantity (any length).
inline Bytes vlq(std::uint32_t v) {
    // The lowest seven bits form the last byte, with its top bit clear; higher groups go in front
    // with the top bit set. 480 becomes 0x83 0x60, and 0 still gives one byte.
    Bytes out{std::uint8_t(v & 0x7F)};
    while (v >>= 7) out.insert(out.begin(), std::uint8_t(0x80 | (v & 0x7F)));
    return out;
}

inline Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division, std::uint32_t length = 6) {
    Bytes out = text("MThd") + be32(length) + be16(format) + be16(tracks) + be16(division);
    // A length above 6 is padded with zeros to match. A smaller one changes only the length field,
    // and the six bytes stay.
    out.resize(out.size() + (length > 6 ? length - 6 : 0), 0);
    return out;
}

inline Bytes chunk(const std::string& id, const Bytes& content) {
    return text(id) + be32(std::uint32_t(content.size())) + content;
}

inline Bytes track(const Bytes& events) { return chunk("MTrk", events); }

// A meta event with delta 0 (or `delta`).
inline Bytes meta(std::uint8_t type, const Bytes& body, std::uint32_t delta = 0) {
    return vlq(delta) + Bytes{0xFF, type} + vlq(std::uint32_t(body.size())) + body;
}

inline Bytes endOfTrack(std::uint32_t delta = 0) { return meta(0x2F, {}, delta); }

inline Bytes tempo(std::uint32_t micros, std::uint32_t delta = 0) {
    // Three bytes, highest first: 500000 becomes 07 A1 20. Bits above the 24th are dropped.
    return meta(0x51, {std::uint8_t(micros >> 16), std::uint8_t(micros >> 8), std::uint8_t(micros)}, delta);
}

// The bytes go in as given, so leaving out the status byte makes a running-status event.
inline Bytes event(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes) { return vlq(delta) + Bytes(bytes); }

// A file of the given format whose header counts the tracks given.
inline Bytes smf(std::uint16_t format, std::uint16_t division, std::initializer_list<Bytes> tracks) {
    Bytes out = header(format, std::uint16_t(tracks.size()), division);
    for (const Bytes& t : tracks) append(out, track(t));
    return out;
}

}  // namespace qarn::testing::midi
