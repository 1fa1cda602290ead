/*
 * Carries a failure as a case plus the raw text that belongs to it, next to the message held by
 * the base class. Objects start from the named factories, since the constructor is private, and
 * callers branch on errorCase() rather than on the message.
 */
#pragma once
#include <string>

#include "platform/Error.h"

namespace qarn {

// What a preset provider or the preset library reports when a preset cannot be supplied.
class PresetProviderError : public Error {
public:
    // UserPresetProvider also reports failed writes and a blank new name as corrupt.
    enum class Case { notFound, corrupt, cloudUnavailable };

    // The identifier exactly as the caller gave it.
    static PresetProviderError notFound(std::string id) {
        return PresetProviderError(Case::notFound, "预设不存在：" + id, std::move(id));
    }
    static PresetProviderError corrupt(std::string text) {
        return PresetProviderError(Case::corrupt, "预设数据损坏：" + text, std::move(text));
    }
    static PresetProviderError cloudUnavailable() {
        return PresetProviderError(Case::cloudUnavailable, "官方预设尚未同步", {});
    }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    std::string describe() const override {
        switch (case_) {
            case Case::notFound: return "notFound(\"" + text_ + "\")";
            case Case::corrupt: return "corrupt(\"" + text_ + "\")";
            case Case::cloudUnavailable: return "cloudUnavailable";
        }
        // Reached only if case_ holds a value outside the enumeration.
        return what();
    }
    // The message takes no part in the comparison.
    bool operator==(const PresetProviderError& other) const { return case_ == other.case_ && text_ == other.text_; }

private:
    PresetProviderError(Case c, std::string message, std::string text)
        : Error(std::move(message)), case_(c), text_(std::move(text)) {}
    Case case_;
    std::string text_;
};

}  // namespace qarn
