/*
 * Serialises a list of RawEntry values into ZIP bytes: local headers with their data, then the
 * central directory, then the end record. Numbers go out least significant byte first. The
 * overrides in an entry change only the central directory, so it can be made to disagree with the
 * local header written for the same entry. The patch functions overwrite fields in a finished
 * string and read32 reads them back.
 */
#pragma once
// Hand-built ZIP bytes for tests: archives whose headers say what a test needs, right or wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn::testing::zip {

// The loop variable is unsigned so that byte 0xE6 gives indexes 14 and 6, "e6"; a negative char
// would index before the table.
inline std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline void put16(std::string& out, uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

inline void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Overwrites in place and never grows the string, so at + 1 must already lie inside it.
inline void patch16(std::string& bytes, size_t at, uint16_t v) {
    bytes[at] = char(v & 0xFF);
    bytes[at + 1] = char(v >> 8);
}

inline void patch32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Works from the highest byte down, so 50 4B 03 04 reads as 0x04034B50. The cast stops bytes from
// 0x80 up from sign-extending over the rest.
inline uint32_t read32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

struct RawEntry {
    std::string name;
    std::string data;  // stored as given, whatever the method says
    uint16_t method = 0;
    uint32_t crc = 0;
    std::optional<uint32_t> localOffsetOverride;  // in the central directory
    std::optional<uint32_t> sizeOverride;         // compressed size in the central directory

    // Leaves both overrides empty, which makes buildArchive write the real offset and size.
    RawEntry(std::string name, std::string data, uint16_t method, uint32_t crc)
        : name(std::move(name)), data(std::move(data)), method(method), crc(crc) {}
};

// The crc is written as given, not computed. The fixed part takes 30 bytes, so the data of an
// entry named "a.wav" starts at byte 35 of the result.
inline std::string localHeader(const std::string& name, const std::string& data, uint16_t method, uint32_t crc) {
    std::string out;
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, 0);
    // A DOS date of 1 January 1980: month 1 shifted left by 5, plus day 1.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, uint32_t(data.size()));
    put32(out, uint32_t(data.size()));
    put16(out, uint16_t(name.size()));
    put16(out, 0);
    return out + name + data;
}

inline std::string buildArchive(const std::vector<RawEntry>& entries) {
    std::string body;
    std::vector<uint32_t> offsets;
    for (const RawEntry& e : entries) {
        // Taken before the header is appended, so it is where this entry starts. After a first
        // entry with a 1-byte name and 4 bytes of data, the second starts at 35.
        offsets.push_back(uint32_t(body.size()));
        body += localHeader(e.name, e.data, e.method, e.crc);
    }
    std::string central;
    for (size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& e = entries[i];
        put32(central, 0x02014B50);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, e.crc);
        put32(central, e.sizeOverride.value_or(uint32_t(e.data.size())));
        put32(central, uint32_t(e.data.size()));
        put16(central, uint16_t(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, e.localOffsetOverride.value_or(offsets[i]));
        central += e.name;
    }
    std::string out = body + central;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint16_t(entries.size()));
    put16(out, uint16_t(entries.size()));
    put32(out, uint32_t(central.size()));
    // The body opens the archive, so its length is also the offset of the central directory.
    put32(out, uint32_t(body.size()));
    put16(out, 0);
    return out;
}

}  // namespace qarn::testing::zip
