#pragma once
// A file's bytes read into a buffer that only the reads write (no zero fill first), followed by
// zero bytes that a parser reading ahead in blocks may read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

namespace qarn {

// Move-only.
class FileBuffer {
public:
    FileBuffer() = default;
    FileBuffer(std::unique_ptr<char[]> bytes, size_t size, size_t padding)
        : bytes_(std::move(bytes)), size_(size), padding_(padding) {}

    std::string_view view() const { return {bytes_.get(), size_}; }
    size_t size() const { return size_; }
    // The bytes that may be read from the start: the file's and the padding.
    size_t readable() const { return bytes_ ? size_ + padding_ : 0; }
    // Frees the buffer; it is then empty and released.
    void release() {
        bytes_.reset();
        size_ = 0;
        padding_ = 0;
        released_ = true;
    }
    bool isReleased() const { return released_; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t padding_ = 0;
    bool released_ = false;
};

// What readFile(path, maxBytes) reads, with `padding` zero bytes past it; the same checks and
// errors (FileError).
FileBuffer readFileBuffer(const std::filesystem::path& path, uint64_t maxBytes, size_t padding);

}  // namespace qarn
