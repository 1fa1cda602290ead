#pragma once
// The snapshot and capability tools the chat session answers itself: save, list and restore the
// project's named takes, and the report of what the in-app assistant can do. Results are texts for the model; nothing
// throws.
#include <functional>
#include <optional>
#include <string>

#include "platform/Json.h"

namespace qarn {

class AISession;

namespace AISnapshotTools {

struct SaveOutcome {
    enum class Kind { failed, saved, skippedDuplicate };
    Kind kind = Kind::saved;
    std::string message;  // for `failed`
};

// Installed by the host with the project's take capture; without it nothing can be saved.
using Capture =
    std::function<SaveOutcome(AISession& session, const std::string& name, const std::optional<std::string>& summary)>;
inline Capture saveSnapshotCapture;
// Installs the project's take capture as `saveSnapshotCapture`: the session's project folder, the
// duplicate check against the newest take, origin aiSave and the session's thread.
void installTakeCapture();

std::string handleSaveSnapshot(AISession& session, const Json& args);
std::string handleListSnapshots(AISession& session);
std::string handleRestoreSnapshot(AISession& session, const Json& args);
// The in-app capabilities grouped by family, for the model to read about itself.
std::string handleGetCapabilities();

}  // namespace AISnapshotTools

}  // namespace qarn
