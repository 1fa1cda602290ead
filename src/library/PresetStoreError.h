#pragma once
// The errors of the stores that keep one preset record per JSON file. Each store has its own
// error type (its tag), with the same cases and texts.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/Error.h"

namespace qarn {

template <class StoreTag> class PresetStoreError : public Error {
public:
    enum class Case { corrupt, unsupportedSchema, invalid, io, notFound };

    // Payload: the file name.
    static PresetStoreError corrupt(std::string fileName) {
        std::string message = "JSON 损坏（" + fileName + "）";
        return PresetStoreError(Case::corrupt, std::move(message), std::move(fileName), 0);
    }
    static PresetStoreError unsupportedSchema(int64_t version) {
        return PresetStoreError(Case::unsupportedSchema, "schema " + std::to_string(version) + " 未知（当前 1）", {},
                                version);
    }
    static PresetStoreError invalid(std::string text) {
        std::string message = text;
        return PresetStoreError(Case::invalid, std::move(message), std::move(text), 0);
    }
    // Payload: the system error's text.
    static PresetStoreError io(std::string text) {
        std::string message = text;
        return PresetStoreError(Case::io, std::move(message), std::move(text), 0);
    }
    static PresetStoreError notFound() { return PresetStoreError(Case::notFound, "文件不存在", {}, 0); }

    Case errorCase() const { return case_; }
    // The text payload of corrupt, invalid and io.
    const std::string& text() const { return text_; }
    // The payload of unsupportedSchema.
    int64_t version() const { return version_; }

    std::string describe() const override {
        switch (case_) {
            case Case::corrupt: return "corrupt(\"" + text_ + "\")";
            case Case::unsupportedSchema: return "unsupportedSchema(" + std::to_string(version_) + ")";
            case Case::invalid: return "invalid(\"" + text_ + "\")";
            case Case::io: return "io(\"" + text_ + "\")";
            case Case::notFound: return "notFound";
        }
        return what();
    }

    bool operator==(const PresetStoreError& other) const {
        return case_ == other.case_ && text_ == other.text_ && version_ == other.version_;
    }

private:
    PresetStoreError(Case c, std::string message, std::string text, int64_t version)
        : Error(std::move(message)), case_(c), text_(std::move(text)), version_(version) {}

    Case case_;
    std::string text_;
    int64_t version_;
};

}  // namespace qarn
