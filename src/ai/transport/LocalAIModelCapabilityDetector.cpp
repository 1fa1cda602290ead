/*
 * Walks the key-value pairs at the head of a GGUF model and turns a few of them into a
 * LocalAIModelCapability. One Parser template does the walking and reads through a byte source,
 * MemoryBytes for data in memory or FileBytes for a descriptor, so both inputs follow the same
 * rules. The parser keeps a single position that has to land exactly on the next key, so values
 * that are not wanted are still measured and stepped over. A failed read or an unusable length
 * ends the walk with nothing, even when a context length was already found.
 */
#include "ai/transport/LocalAIModelCapabilityDetector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "ai/transport/LocalAIUTF8.h"
#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace gguf_detail {

constexpr uint64_t kNoPosition = std::numeric_limits<uint64_t>::max();

// Bytes held in memory: every span is read in place.
class MemoryBytes {
public:
    // The view does not own its bytes; the caller keeps them alive while this object is in use.
    explicit MemoryBytes(std::string_view data) : data_(data) {}

    // Nothing larger is ever asked of `at` in one piece than this.
    static constexpr uint64_t window = kNoPosition;

    const unsigned char* at(uint64_t pos, uint64_t n) const {
        // Testing `pos` first keeps the subtraction from wrapping, and `pos + n` is never formed
        // because it could overflow. With 10 bytes, pos 8 and n 3, the test is 3 > 2 and the span
        // is refused.
        if (pos > data_.size() || n > data_.size() - pos) return nullptr;
        return reinterpret_cast<const unsigned char*>(data_.data()) + pos;
    }
    // The bytes from `pos` to the end, when at least `min` of them are there.
    std::pair<const unsigned char*, uint64_t> from(uint64_t pos, uint64_t min) const {
        if (pos > data_.size() || data_.size() - pos < min) return {nullptr, 0};
        return {reinterpret_cast<const unsigned char*>(data_.data()) + pos, data_.size() - pos};
    }
    bool copy(uint64_t pos, uint64_t n, std::string& out) const {
        const unsigned char* p = at(pos, n);
        if (!p) return false;
        out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        return true;
    }

private:
    std::string_view data_;
};

// An open file read through one window, refilled with pread: a run of small reads (the lengths of
// a vocabulary's strings) costs one system call per window, not one per string.
class FileBytes {
public:
    static constexpr uint64_t window = uint64_t{128} * 1024;

    FileBytes(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize), buffer_(new unsigned char[window]) {}

    // The pointer leads into the one shared window and holds until a later call refills it, so
    // callers use or copy the bytes before they read on.
    const unsigned char* at(uint64_t pos, uint64_t n) {
        // `n <= length_` comes before `length_ - n` so that the difference cannot wrap. With a
        // window of 131072 bytes starting at 0, pos 131070 and n 4 give 131070 <= 131068, which is
        // false, so the window is refilled from 131070.
        if (pos >= start_ && n <= length_ && pos - start_ <= length_ - n) return buffer_.get() + (pos - start_);
        if (n > window || !fill(pos)) return nullptr;
        // A refill near the end of the file succeeds with a short window, so the length has to be
        // tested again here.
        return n <= length_ ? buffer_.get() : nullptr;
    }
    // The bytes of the window from `pos` on, refilled there when fewer than `min` are at hand.
    std::pair<const unsigned char*, uint64_t> from(uint64_t pos, uint64_t min) {
        if (pos < start_ || pos - start_ > length_ || length_ - (pos - start_) < min) {
            if (min > window || !fill(pos) || length_ < min) return {nullptr, 0};
        }
        return {buffer_.get() + (pos - start_), length_ - (pos - start_)};
    }
    // Only spans the file holds are allocated for; a file that shrinks meanwhile reads short,
    // which fails.
    bool copy(uint64_t pos, uint64_t n, std::string& out) {
        if (pos > fileSize_ || n > fileSize_ - pos) return false;
        out.resize(static_cast<size_t>(n));
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, out.data() + done, static_cast<size_t>(n) - done,
                                        static_cast<off_t>(pos + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    bool fill(uint64_t pos) {
        // The window is moved and emptied before the first read; a failure then leaves no old
        // bytes that could pass for data at the new position.
        start_ = pos;
        length_ = 0;
        // Keeps `pos + length_` within off_t for the whole refill. It also turns away kNoPosition,
        // the value `advance` stops at.
        if (pos > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - window) return false;
        while (length_ < window) {
            const ssize_t got = ::pread(fd_, buffer_.get() + length_, static_cast<size_t>(window - length_),
                                        static_cast<off_t>(pos + length_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                length_ = 0;
                return false;
            }
            // End of file is not an error here: the window stays short and `at` and `from` compare
            // its length with what they need.
            if (got == 0) break;
            length_ += static_cast<uint64_t>(got);
        }
        return true;
    }

    int fd_;
    uint64_t fileSize_;
    std::unique_ptr<unsigned char[]> buffer_;
    uint64_t start_ = 0;
    uint64_t length_ = 0;
};

// GGUF numbers are read as little-endian. The memcpy allows any alignment, which is needed because
// strings of arbitrary length precede the numbers.
inline uint32_t loadU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t loadU64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Bytes of one element of a fixed-size metadata type; 0 for strings, arrays and unknown types.
inline uint64_t fixedSize(uint32_t type) {
    switch (type) {
        case 0:
        case 1:
        case 7: return 1;
        case 2:
        case 3: return 2;
        case 4:
        case 5:
        case 6: return 4;
        case 10:
        case 11:
        case 12: return 8;
        default: return 0;
    }
}

// Accepts a key such as "llama.context_length" whatever its prefix, and refuses
// "llama.rope.scaling.original_context_length", which describes the model before its context was
// stretched.
inline bool isContextLengthKey(std::string_view key) {
    return key.find("context_length") != std::string_view::npos && key.find("original") == std::string_view::npos &&
           key.find("rope") == std::string_view::npos;
}

// Holds the byte source by reference, so the source has to outlive the parser. After a failed step
// the position may lie in the middle of a value; `run` gives up at once and does not resume.
template <class Bytes> class Parser {
public:
    Parser(Bytes& bytes, uint64_t start) : bytes_(bytes), pos_(start) {}

    std::optional<LocalAIModelCapability> run() {
        const unsigned char* magic = bytes_.at(pos_, 4);
        if (!magic || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
        pos_ += 4;
        uint32_t version = 0;
        uint64_t tensors = 0, pairs = 0;
        if (!u32(version) || !u64(tensors) || !u64(pairs)) return std::nullopt;
        LocalAIModelCapability result;
        if (pairs == 0) return result;

        std::optional<std::string> chatTemplate;
        std::string key;
        // Pairs beyond the limit are ignored rather than refused: of 12000 announced pairs, the
        // first 10000 are read and the result is built from those.
        const uint64_t count = std::min(pairs, LocalAIModelCapabilityDetector::maxPairs);
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t type = 0;
            if (!text(key) || !u32(type)) return std::nullopt;
            if (type == 4) {
                uint32_t value = 0;
                if (!u32(value)) return std::nullopt;
                // If several keys match, the last one read wins.
                if (isContextLengthKey(key)) result.contextLimit = static_cast<int64_t>(value);
            } else if (type == 10 || type == 11) {
                uint64_t value = 0;
                if (!u64(value)) return std::nullopt;
                // A length beyond the signed 64-bit range (or a negative signed one) is no length.
                if (isContextLengthKey(key) && value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    result.contextLimit = static_cast<int64_t>(value);
            } else if (type == 8) {
                // This is the one string value kept in memory; other strings are checked and
                // passed over, so a large one costs no allocation.
                if (key == "tokenizer.chat_template") {
                    std::string value;
                    if (!text(value)) return std::nullopt;
                    chatTemplate = std::move(value);
                } else if (!skipText()) {
                    return std::nullopt;
                }
            } else if (!skipValue(type)) {
                return std::nullopt;
            }
        }
        if (chatTemplate) {
            // The three answers are set together, so they are either all present or all absent.
            // They are plain substring tests: a template that mentions "reasoning_effort" also
            // contains "reasoning" and therefore counts as supporting thinking too.
            const std::string& t = *chatTemplate;
            result.supportsTools = t.find("tools") != std::string::npos;
            result.supportsThinking = t.find("thinking") != std::string::npos ||
                                      t.find("reasoning") != std::string::npos;
            result.supportsReasoningEffort = t.find("reasoning_effort") != std::string::npos;
        }
        return result;
    }

private:
    bool u32(uint32_t& out) {
        const unsigned char* p = bytes_.at(pos_, 4);
        if (!p) return false;
        out = loadU32(p);
        pos_ += 4;
        return true;
    }
    bool u64(uint64_t& out) {
        const unsigned char* p = bytes_.at(pos_, 8);
        if (!p) return false;
        out = loadU64(p);
        pos_ += 8;
        return true;
    }
    // Past the end is allowed; the next read there fails.
    void advance(uint64_t n) { pos_ = n > kNoPosition - pos_ ? kNoPosition : pos_ + n; }

    // The bound is applied before a caller uses the length, so a huge announced value can neither
    // cause an allocation nor start a long loop.
    bool length(uint64_t& n) { return u64(n) && n <= LocalAIModelCapabilityDetector::maxStringBytes; }

    // A string read as text: checked UTF-8.
    bool text(std::string& out) {
        uint64_t n = 0;
        if (!length(n)) return false;
        // A string that fits the window is checked in place and copied once. A longer one cannot
        // be had from `at` in one piece and goes through `copy`. For bytes in memory the window is
        // unlimited, so this branch is the one taken.
        if (n <= Bytes::window) {
            const unsigned char* p = bytes_.at(pos_, n);
            if (!p) return false;
            const std::string_view view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            if (!unicode::isValidUTF8(view)) return false;
            out.assign(view);
        } else if (!bytes_.copy(pos_, n, out) || !unicode::isValidUTF8(out)) {
            return false;
        }
        pos_ += n;
        return true;
    }

    // A string value passed over, still checked as UTF-8, a window at a time.
    bool skipText() {
        uint64_t n = 0;
        if (!length(n)) return false;
        while (n > 0) {
            uint64_t chunk = std::min(n, Bytes::window);
            const unsigned char* p = bytes_.at(pos_, chunk);
            if (!p) return false;
            // A chunk that is not the last may end inside a character. Its cut-off bytes, at most
            // three, are left for the next chunk: if 131072 bytes end with two bytes of a
            // three-byte character, 131070 are checked and the next chunk starts at that
            // character. The last chunk is not trimmed, so a string that itself ends in
            // mid-character fails.
            if (chunk < n)
                chunk -= incompleteUTF8Tail(
                    std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(chunk)));
            if (!unicode::isValidUTF8(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(chunk))))
                return false;
            pos_ += chunk;
            n -= chunk;
        }
        return true;
    }

    bool skipValue(uint32_t type) {
        // Any fixed-size value is skipped by arithmetic alone, without reading its bytes.
        if (const uint64_t size = fixedSize(type)) {
            advance(size);
            return true;
        }
        if (type == 8) return skipText();
        if (type != 9) return false;
        uint32_t elementType = 0;
        uint64_t count = 0;
        // The limit on the count also keeps `count * size` below from overflowing: at most
        // 10,000,000 times 8 bytes.
        if (!u32(elementType) || !u64(count) || count > LocalAIModelCapabilityDetector::maxArrayElements) return false;
        if (elementType == 8) {
            // Array strings are passed over undecoded: one length read and one step each, run
            // over the bytes at hand (a vocabulary holds some hundred thousand of them).
            uint64_t i = 0;
            while (i < count) {
                // Asking for at least 8 bytes guarantees that the inner loop reads one length, so
                // each round makes progress.
                const auto [p, available] = bytes_.from(pos_, 8);
                if (!p) return false;
                uint64_t offset = 0;
                // `offset` may run past the bytes at hand, since the string bodies are not looked
                // at. With 20 bytes available and lengths 3 and 100, the offset goes 0, 11, 119;
                // the loop stops and the next `from` reads at 119 bytes further on.
                while (i < count && offset + 8 <= available) {
                    const uint64_t n = loadU64(p + offset);
                    if (n > LocalAIModelCapabilityDetector::maxStringBytes) return false;
                    offset += 8 + n;
                    ++i;
                }
                advance(offset);
            }
            return true;
        }
        const uint64_t size = fixedSize(elementType);
        // Arrays of arrays and unknown element types end here. Their size cannot be told, so the
        // position of the next key would be lost and the whole parse fails.
        if (size == 0) return false;
        advance(count * size);
        return true;
    }

    Bytes& bytes_;
    uint64_t pos_;
};

}  // namespace gguf_detail

std::optional<LocalAIModelCapability> LocalAIModelCapabilityDetector::parse(std::string_view data) {
    gguf_detail::MemoryBytes bytes(data);
    return gguf_detail::Parser<gguf_detail::MemoryBytes>(bytes, 0).run();
}

std::optional<LocalAIModelCapability> LocalAIModelCapabilityDetector::parseFile(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0) return std::nullopt;
    // Asks for the offset without moving it. Reads then go through pread, which leaves it alone as
    // well, so the descriptor's position is unchanged afterwards. A pipe has no offset and yields
    // nothing.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return std::nullopt;
    gguf_detail::FileBytes bytes(fd, static_cast<uint64_t>(info.st_size));
    return gguf_detail::Parser<gguf_detail::FileBytes>(bytes, static_cast<uint64_t>(start)).run();
}

std::optional<LocalAIModelCapability> LocalAIModelCapabilityDetector::detect(const std::filesystem::path& modelPath) {
    try {
        uint64_t size = 0;
        // The descriptor object stays in scope until parseFile has returned. FileError becomes an
        // empty result, while other exceptions, such as a failed allocation, pass to the caller.
        const FileDescriptor file = openRegularFile(modelPath, std::numeric_limits<uint64_t>::max(), size);
        return parseFile(file.fd);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace qarn
