#pragma once
// Captures the arranger's live document as a new take unless it equals the newest take, and
// announces the new take with "TakeSaved" on the default notification centre; the notification's
// object, the take's identifier as upper-case text, is under "object" in the user info. Main
// thread, since it reads the arranger's document.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "model/document/AlternateTake.h"
#include "storage/ArrangerDocument.h"

namespace qarn {

struct TakeCaptureOutcome {
    struct Saved {
        AlternateTake take;
        bool operator==(const Saved&) const = default;
    };
    struct Failed {
        std::string description;
        bool operator==(const Failed&) const = default;
    };
    struct SkippedDuplicate {
        bool operator==(const SkippedDuplicate&) const = default;
    };
    using Case = std::variant<Saved, Failed, SkippedDuplicate>;

    Case value;

    static TakeCaptureOutcome saved(AlternateTake take) { return {Saved{std::move(take)}}; }
    static TakeCaptureOutcome failed(std::string description) { return {Failed{std::move(description)}}; }
    static TakeCaptureOutcome skippedDuplicate() { return {SkippedDuplicate{}}; }

    const AlternateTake* savedTake() const {
        const auto* s = std::get_if<Saved>(&value);
        return s ? &s->take : nullptr;
    }
    const std::string* failureDescription() const {
        const auto* f = std::get_if<Failed>(&value);
        return f ? &f->description : nullptr;
    }
    bool isSkippedDuplicate() const { return std::holds_alternative<SkippedDuplicate>(value); }

    bool operator==(const TakeCaptureOutcome&) const = default;
};

class TakeCaptureCore {
public:
    TakeCaptureCore() = delete;

    // Only the newest take is compared, by document equality (modification time included); a
    // missing or unreadable newest take never blocks the capture. Never throws: a failure is
    // logged and returned with the error's message.
    static TakeCaptureOutcome capture(const ArrangerDocument& arranger, const std::filesystem::path& projectRoot,
                                      const std::optional<std::string>& name, const std::optional<std::string>& summary,
                                      AlternateTake::TakeOrigin origin, const std::optional<std::string>& threadID);
};

}  // namespace qarn
