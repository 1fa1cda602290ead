#pragma once
// writeFileAtomically in steps, for content produced piece by piece: the pieces go to the
// temporary file as they come, and the target is replaced only by `commit()`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

class AtomicFileWriter {
public:
    // Creates the temporary file beside `path` (FileError when it cannot). An existing target's
    // permission bits are taken over; a new file gets `newFileMode` (0644 when not given).
    explicit AtomicFileWriter(std::filesystem::path path, std::optional<unsigned> newFileMode = std::nullopt);
    // Removes the temporary file unless committed.
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Through a buffer. FileError on failure, after which the writer can only be abandoned.
    void append(std::string_view bytes);
    // Flushes the file to disk, renames it over the target and flushes the folder. FileError on
    // failure; the target is then as it was (unless only the folder could not be flushed).
    void commit();
    // Removes the temporary file now; the target stays as it was.
    void abandon();

private:
    void flushBuffer();
    [[noreturn]] void failAndRemove(const char* operation, int code);

    std::filesystem::path path_;
    std::string temp_;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace qarn
