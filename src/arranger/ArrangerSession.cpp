#include "arranger/Arranger.h"
#include "storage/AlternateTakeStore.h"

namespace qarn {

void Arranger::setCreativeBrief(const std::optional<CreativeBrief>& brief) {
    if (brief == arrangement_.creativeBrief) return;
    assign([&](Arrangement& a) { a.creativeBrief = brief; });
    stampModified();
    notifyMutation("setCreativeBrief(_:)");
}

Arranger::SessionState Arranger::exportSessionState() const {
    Arrangement copy = arrangement_;
    if (externalStateCapture) externalStateCapture(copy);
    return {std::move(copy), undoStack_.exportState()};
}

void Arranger::importSessionState(const SessionState& state) {
    publish(state.arrangement);
    undoStack_.importState(state.undo);
    undoStack_.restampWorldTokens(arrangement_.worldToken());
    // Without this the engine would keep muting and soloing by the document it had before.
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    notifyMutation("importSessionState(_:)");
}

bool Arranger::restoreTakeSnapshot(const UUID& takeID, const std::filesystem::path& projectRoot,
                                   const std::function<void()>& willReplace) {
    Arrangement take;
    try {
        take = AlternateTakeStore::loadArrangement(takeID, projectRoot);
    } catch (const Error&) {
        return false;
    }
    take.restampWorld(arrangement_.worldToken());
    // Saved versions stand outside history, a snapshot's too: a track both hold keeps its own.
    take = withVersionListsOf(take, arrangement_);
    if (willReplace) willReplace();
    pushUndoSnapshot();
    replaceArrangement(std::move(take));
    stampModified();
    return true;
}

}  // namespace qarn
