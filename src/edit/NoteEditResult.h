#pragma once
// The outcome of a note edit: what was asked, found and changed, and the blocks made and removed.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace qarn {

using Json = nlohmann::json;

namespace NoteEditor {

struct EditResult {
    int64_t requested = 0;
    int64_t matched = 0;
    int64_t changed = 0;
    int64_t createdBlocks = 0;
    int64_t removedBlocks = 0;
    std::optional<std::string> errorMessage;  // only when the edit was refused

    EditResult() = default;
    explicit EditResult(std::string errorMessage) : errorMessage(std::move(errorMessage)) {}

    // {"requested", "matched", "changed", "createdBlocks", "removedBlocks"} and "error" when
    // refused.
    Json report() const;

    bool operator==(const EditResult&) const = default;
};

}  // namespace NoteEditor
}  // namespace qarn
