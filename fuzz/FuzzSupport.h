#pragma once
// Shared by the fuzz targets. A broken property aborts with a message, so libFuzzer keeps the
// input as a crash and the corpus replay fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qarn::fuzz {

// Once per process: marks the process as a test run, keeps the log quiet and points
// QARN_APP_SUPPORT_HOME at a private folder. Every target calls it first.
void prepare();

// New identifiers from a counter that starts again here, so that two decodes of one text that
// fill in fresh identifiers (defaults of missing records) give equal values.
void restartIdentifiers();

[[noreturn]] void fail(const char* what, const char* file, int line);

// A private folder (/tmp/qf-XXXXXX) removed at exit; targets make their own sub-folders in it.
const std::filesystem::path& scratch();

// Removes everything below `folder`, keeping the folder itself.
void empty(const std::filesystem::path& folder);

// Writes `bytes` to the file at `path`, making its folders first.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Whether everything below `root` (links not followed) lies in one of the allowed folders: the
// check that a reader wrote nothing elsewhere.
bool onlyBelow(const std::filesystem::path& root, const std::filesystem::path& allowedA,
               const std::filesystem::path& allowedB);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads input from the front: a byte at a time, the rest as text.
class InputCursor {
public:
    InputCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
        return value;
    }
    std::string_view rest() const { return text(data_ + at_, size_ - at_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace qarn::fuzz

#define QARN_FUZZ_REQUIRE(condition) ((condition) ? void(0) : ::qarn::fuzz::fail(#condition, __FILE__, __LINE__))
