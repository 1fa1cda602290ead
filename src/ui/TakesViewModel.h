#pragma once
// The list behind the takes panel: the open project's takes as the store lists them, the text of
// the last failed deletion, and the take the shell marks as current. Main thread; file work is
// synchronous.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/document/AlternateTake.h"
#include "platform/Observable.h"
#include "platform/UUID.h"

namespace qarn {

class TakesViewModel {
public:
    TakesViewModel() = default;
    TakesViewModel(const TakesViewModel&) = delete;
    TakesViewModel& operator=(const TakesViewModel&) = delete;

    Observable<std::vector<AlternateTake>> takes;  // oldest first
    Observable<std::optional<std::string>> errorMessage;
    Observable<std::optional<UUID>> currentTakeID;  // set by the shell only

    // The takes of the project in `projectRoot`; none without a folder.
    void reload(const std::optional<std::filesystem::path>& projectRoot);
    // Removes the take's folder and lists the takes again; on failure keeps the list and sets
    // `errorMessage` to the failure's text.
    void deleteTake(const AlternateTake& take, const std::filesystem::path& projectRoot);
};

}  // namespace qarn
