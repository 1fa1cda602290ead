/*
 * Publishes the store's listing after a load or a deletion, so the shown list is read back rather
 * than edited in place.
 */
#include "ui/TakesViewModel.h"

#include "storage/AlternateTakeStore.h"

namespace qarn {

void TakesViewModel::reload(const std::optional<std::filesystem::path>& projectRoot) {
    takes.set(projectRoot ? AlternateTakeStore::listTakes(*projectRoot) : std::vector<AlternateTake>{});
}

void TakesViewModel::deleteTake(const AlternateTake& take, const std::filesystem::path& projectRoot) {
    try {
        AlternateTakeStore::deleteTake(take.id, projectRoot);
    } catch (const std::exception& error) {
        errorMessage.set(std::string(error.what()));
        // Returning here leaves the published list untouched. A later success does not clear the
        // message.
        return;
    }
    takes.set(AlternateTakeStore::listTakes(projectRoot));
}

}  // namespace qarn
