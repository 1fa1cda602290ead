#pragma once
// Writes small GGUF model headers (magic, version 3, no tensors, metadata pairs) for the tests,
// the fuzz seeds and the benchmarks, including ill-formed ones: any length can be declared.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::testing {

class GGUFWriter {
public:
    enum Type : uint32_t {
        u8 = 0,
        i8 = 1,
        u16 = 2,
        i16 = 3,
        u32 = 4,
        i32 = 5,
        f32 = 6,
        boolean = 7,
        string = 8,
        array = 9,
        u64 = 10,
        i64 = 11,
        f64 = 12,
    };

    static void putU32(std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    static void putU64(std::string& out, uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    static void putString(std::string& out, std::string_view text) {
        putU64(out, text.size());
        out.append(text);
    }

    GGUFWriter& addU32(std::string_view key, uint32_t value) {
        head(key, u32);
        putU32(body_, value);
        return *this;
    }
    GGUFWriter& addI32(std::string_view key, int32_t value) {
        head(key, i32);
        putU32(body_, static_cast<uint32_t>(value));
        return *this;
    }
    GGUFWriter& addF32(std::string_view key, float value) {
        head(key, f32);
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        putU32(body_, bits);
        return *this;
    }
    GGUFWriter& addU64(std::string_view key, uint64_t value, Type type = u64) {
        head(key, type);
        putU64(body_, value);
        return *this;
    }
    GGUFWriter& addBool(std::string_view key, bool value) {
        head(key, boolean);
        body_.push_back(value ? 1 : 0);
        return *this;
    }
    GGUFWriter& addString(std::string_view key, std::string_view value) {
        head(key, string);
        putString(body_, value);
        return *this;
    }
    GGUFWriter& addStringArray(std::string_view key, const std::vector<std::string>& values) {
        head(key, array);
        putU32(body_, string);
        putU64(body_, values.size());
        for (const auto& v : values) putString(body_, v);
        return *this;
    }
    // An array of fixed-size elements of `elementType`, `count` of them, all bytes zero.
    GGUFWriter& addArray(std::string_view key, uint32_t elementType, uint64_t count, std::size_t elementBytes) {
        head(key, array);
        putU32(body_, elementType);
        putU64(body_, count);
        body_.append(static_cast<std::size_t>(count) * elementBytes, '\0');
        return *this;
    }
    // A pair whose value is written by the caller (after the key and the type).
    GGUFWriter& addRaw(std::string_view key, uint32_t type, std::string_view valueBytes) {
        head(key, type);
        body_.append(valueBytes);
        return *this;
    }
    // Bytes appended as they are, counted as no pair.
    GGUFWriter& appendBytes(std::string_view bytes) {
        body_.append(bytes);
        return *this;
    }

    std::size_t pairCount() const { return pairs_; }

    // The whole header; the pair count as declared when given, else as written.
    std::string bytes(std::optional<uint64_t> declaredPairs = std::nullopt) const {
        std::string out = "GGUF";
        putU32(out, 3);
        putU64(out, 0);
        putU64(out, declaredPairs.value_or(pairs_));
        out += body_;
        return out;
    }

private:
    void head(std::string_view key, uint32_t type) {
        putString(body_, key);
        putU32(body_, type);
        ++pairs_;
    }

    std::string body_;
    std::size_t pairs_ = 0;
};

}  // namespace qarn::testing
