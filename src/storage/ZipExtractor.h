#pragma once
// Unpacks a downloaded ZIP archive into a folder: stored and deflated entries, ZIP64 and data
// descriptors, each entry's CRC checked while it streams to disk through a fixed buffer. The
// archive is outside input: only the paths the caller lists are written, each no larger than its
// listed size and all together no more than the given total; names with "..", a leading "/",
// "\", ":" or NUL are refused; links and special files are never made (an entry's type bits are
// ignored, everything is written as a plain file through a confined folder).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/Error.h"

namespace qarn {

class ZipExtractError : public Error {
public:
    explicit ZipExtractError(std::string text) : Error(text), text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    std::string describe() const override { return "io(\"" + text_ + "\")"; }

private:
    std::string text_;
};

struct ZipExtractLimits {
    // Relative "/"-separated path to the largest size accepted for it.
    std::map<std::string, int64_t> allowed;
    int64_t totalBytes = 0;
};

class ZipExtractor {
public:
    ZipExtractor() = delete;
    // Throws ZipExtractError (its text says which entry and why) or FileError.
    static void extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                        const ZipExtractLimits& limits);
};

}  // namespace qarn
