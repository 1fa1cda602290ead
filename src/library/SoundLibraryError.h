#pragma once
// The failures of importing an SFZ file as a user sound. No message text belongs to the cases:
// what() is the developer form.
#include <filesystem>
#include <string>
#include <utility>

#include "platform/Error.h"

namespace qarn {

class SoundLibraryError : public Error {
public:
    enum class Case { readFailed, sampleMissing, writeFailed };

    // Payload: the SFZ file.
    static SoundLibraryError readFailed(const std::filesystem::path& file) {
        return SoundLibraryError(Case::readFailed, file.string());
    }
    // Payload: the sample reference, normalised.
    static SoundLibraryError sampleMissing(std::string reference) {
        return SoundLibraryError(Case::sampleMissing, std::move(reference));
    }
    // Payload: the instrument file that was to be written.
    static SoundLibraryError writeFailed(const std::filesystem::path& file) {
        return SoundLibraryError(Case::writeFailed, file.string());
    }

    Case errorCase() const { return case_; }
    // The path or the reference.
    const std::string& payload() const { return payload_; }

    std::string describe() const override { return describe(case_, payload_); }

    bool operator==(const SoundLibraryError& other) const { return case_ == other.case_ && payload_ == other.payload_; }

private:
    static std::string describe(Case c, const std::string& payload) {
        const char* name = c == Case::readFailed      ? "readFailed"
                           : c == Case::sampleMissing ? "sampleMissing"
                                                      : "writeFailed";
        return std::string(name) + "(\"" + payload + "\")";
    }
    SoundLibraryError(Case c, std::string payload)
        : Error(describe(c, payload)), case_(c), payload_(std::move(payload)) {}

    Case case_;
    std::string payload_;
};

}  // namespace qarn
