#pragma once
// The installer's error, its text form ("caseName(payload)") and the failure classes the
// interface shows.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace qarn {

class SoundLibraryInstallError : public Error {
public:
    enum class Kind {
        http,
        requiresNewerApp,
        checksumMismatch,
        insufficientDiskSpace,
        serverUnreachable,
        io,
        notConfigured,
        noSourceAvailable,
        cancelled,
    };

    static SoundLibraryInstallError http(int status);
    static SoundLibraryInstallError requiresNewerApp(std::string version);
    static SoundLibraryInstallError checksumMismatch(std::string what);
    static SoundLibraryInstallError insufficientDiskSpace(int64_t requiredBytes, int64_t available);
    static SoundLibraryInstallError serverUnreachable(std::string text);
    static SoundLibraryInstallError io(std::string text);
    static SoundLibraryInstallError notConfigured();
    static SoundLibraryInstallError noSourceAvailable();
    static SoundLibraryInstallError cancelled();

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    int status() const { return static_cast<int>(first_); }
    int64_t requiredBytes() const { return first_; }
    int64_t available() const { return second_; }
    std::string describe() const override;
    bool operator==(const SoundLibraryInstallError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && first_ == other.first_ && second_ == other.second_;
    }

private:
    SoundLibraryInstallError(Kind kind, std::string text, int64_t first = 0, int64_t second = 0);
    Kind kind_;
    std::string text_;
    int64_t first_;
    int64_t second_;
};

enum class SoundLibraryFailureKind { serverUnreachable, checksum, other };

// The text form of any error as the installer shows it: ours and the manifest's in their case
// form, others as the system describes them.
std::string soundLibraryErrorText(const std::exception& error);
std::string soundLibraryErrorText(const std::exception_ptr& error);

}  // namespace qarn
