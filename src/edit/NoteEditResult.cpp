/*
 * Writes an edit's outcome as a JSON object whose counts are present even when the edit was
 * refused.
 */
#include "edit/NoteEditResult.h"

#include <nlohmann/json.hpp>

namespace qarn::NoteEditor {

Json EditResult::report() const {
    Json out = Json::object();
    out["requested"] = requested;
    out["matched"] = matched;
    out["changed"] = changed;
    out["createdBlocks"] = createdBlocks;
    out["removedBlocks"] = removedBlocks;
    if (errorMessage) out["error"] = *errorMessage;
    return out;
}

}  // namespace qarn::NoteEditor
