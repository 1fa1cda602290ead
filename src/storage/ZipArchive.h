#pragma once
// The stored-only subset of ZIP used by project packages: no compression, comments, extra fields,
// folder entries or 64-bit extensions are written. Archives are built and parsed in memory.
//
// Archives arrive from users and outside agents, so reading treats every number as hostile: all
// offset arithmetic is 64-bit, every range is checked against the file, entry ranges may not
// overlap each other or the central directory (so no archive yields more bytes than it holds), and
// the file read is capped.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace qarn {

class ZipArchive {
public:
    ZipArchive() = delete;

    class ZipError : public Error {
    public:
        enum class Kind {
            unsupportedCompressionMethod,
            corruptEntry,
            crcMismatch,
            notAZipFile,
            // The entries cannot be written within the format's limits.
            tooLarge,
        };

        static ZipError unsupportedCompressionMethod(std::string path, uint16_t method);
        static ZipError corruptEntry(std::string path);
        static ZipError crcMismatch(std::string path);
        static ZipError notAZipFile();
        static ZipError tooLarge(std::string what);

        Kind kind() const { return kind_; }
        // The entry name, or for `tooLarge` the limit that was exceeded.
        const std::string& path() const { return path_; }
        uint16_t method() const { return method_; }
        std::string describe() const override;

    private:
        ZipError(Kind kind, std::string message, std::string path, uint16_t method);
        Kind kind_;
        std::string path_;
        uint16_t method_;
    };

    struct Entry {
        std::string path;  // "/"-separated
        std::string data;  // the content's bytes

        Entry() = default;
        Entry(std::string path, std::string data) : path(std::move(path)), data(std::move(data)) {}
        bool operator==(const Entry&) const = default;
    };

    static constexpr size_t maxEntries = 65535;
    static constexpr size_t maxNameBytes = 65535;
    // Sizes and offsets are 32-bit; 0xFFFFFFFF is the marker of the 64-bit extension, so the
    // whole archive stays below it.
    static constexpr uint64_t maxArchiveBytes = 0xFFFFFFFEull;
    // The largest file `read` accepts: a maximal archive followed by a maximal comment.
    static constexpr uint64_t maxReadBytes = maxArchiveBytes + 65535;

    // The archive bytes: local headers with contents in the given order, the central directory,
    // the end record. Equal entry lists give identical bytes. Throws ZipError::tooLarge when the
    // entries do not fit the format (checked before anything is allocated).
    static std::string writeData(const std::vector<Entry>& entries);
    // Whether entries with these totals fit the format (entry count and archive size); when not,
    // `reason` names the limit. Each name must also be at most `maxNameBytes` long.
    static bool fitsFormat(size_t entryCount, uint64_t nameBytes, uint64_t dataBytes, std::string* reason = nullptr);
    // writeData, then an atomic replacement of `url`. Throws ZipError or FileError.
    static void write(const std::vector<Entry>& entries, const std::filesystem::path& url);

    // Entries in central-directory order; folder entries (names ending in "/") are skipped.
    // Throws FileError for the file, ZipError for its content. Names are returned as stored;
    // callers that write them to disk check them.
    static std::vector<Entry> read(const std::filesystem::path& url, uint64_t maxBytes = maxReadBytes);
    static std::vector<Entry> readData(std::string_view bytes);

    // CRC-32 of the ZIP format (reflected 0xEDB88320, initial and final complement).
    static uint32_t crc32(std::string_view bytes);
};

}  // namespace qarn
