#pragma once
// The stored-only subset of ZIP used by project packages: no compression, comments, extra fields,
// folder entries or 64-bit extensions are written. Archives are built and parsed in memory, or
// streamed entry by entry through `Writer` and `Reader` with memory bounded by a fixed buffer.
//
// Archives arrive from users and outside agents, so reading treats every number as hostile: all
// offset arithmetic is 64-bit, every range is checked against the file, entry ranges may not
// overlap each other or the central directory (so no archive yields more bytes than it holds), and
// the file read is capped.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Files.h"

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
    // The CRC continued over more bytes: crc32(a + b) == crc32(b, crc32(a)).
    static uint32_t crc32(std::string_view bytes, uint32_t crc);

    // Writes an archive to a temporary file beside `url` entry by entry, each header and content
    // in one pass; `commit` adds the central directory and replaces `url` atomically. The bytes
    // are those `writeData` gives for the same entries. A writer dropped uncommitted leaves `url`
    // as it was. Throws ZipError::tooLarge past the format's limits, FileError for the files.
    class Writer {
    public:
        explicit Writer(const std::filesystem::path& url);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        void add(std::string_view path, std::string_view data);
        // The content of the regular file `source`, read as it is written. False, with nothing
        // added, when the file cannot be opened or read.
        bool addFile(std::string_view path, const std::filesystem::path& source);
        void commit();

    private:
        struct Written {
            std::string path;
            uint32_t crc;
            uint32_t size;
            uint32_t offset;
        };
        void checkRoom(uint64_t more) const;
        uint32_t beginEntry(std::string_view path);
        void endEntry(std::string_view path, uint32_t offset, uint32_t crc, uint64_t size);

        std::unique_ptr<AtomicFileWriter> file_;
        std::vector<Written> written_;
        uint64_t directoryBytes_ = 0;  // central headers of the entries written and under way
        std::string chunk_;
    };

    // An archive file opened for streaming: the central directory is read and checked at once
    // (every check of `readData` but the contents' CRCs), contents are read on demand with their
    // CRC checked as they go. Memory is bounded by the directory and a fixed buffer.
    class Reader {
    public:
        struct Item {
            std::string path;  // as stored; empty when not UTF-8
            uint64_t dataAt;
            uint64_t size;
            uint32_t crc;
        };

        // Throws FileError for the file. A damaged directory does not throw here: the entries
        // before the damage are listed, and `failure` holds the ZipError `readData` would give
        // once those entries' contents were read.
        explicit Reader(const std::filesystem::path& url, uint64_t maxBytes = maxReadBytes);
        explicit Reader(std::string_view bytes);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Entries in central-directory order; folder entries skipped.
        const std::vector<Item>& items() const { return items_; }
        std::exception_ptr failure() const { return failure_; }
        void throwIfFailed() const {
            if (failure_) std::rethrow_exception(failure_);
        }

        // Passes the content in pieces to `sink`, then throws ZipError::crcMismatch when the CRC
        // differs (the pieces already passed are then to be discarded). FileError when reading fails.
        void stream(const Item& item, const std::function<void(std::string_view)>& sink);
        std::string content(const Item& item);

    private:
        std::string_view bytesAt(uint64_t offset, uint64_t length);
        void parse();

        std::filesystem::path url_;
        int fd_ = -1;
        std::string_view memory_;
        uint64_t size_ = 0;
        std::string window_;
        uint64_t windowAt_ = 0;
        std::vector<Item> items_;
        std::exception_ptr failure_;
    };
};

}  // namespace qarn
