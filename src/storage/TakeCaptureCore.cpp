/*
 * Compares the arranger's live document with the newest stored take and stores it as a new take
 * when the two differ. Every way out is a TakeCaptureOutcome: a skipped duplicate returns before a
 * take is built, a failed store returns without a notification, and a saved take is returned after
 * observers have been told.
 */
#include "storage/TakeCaptureCore.h"

#include <exception>

#include "foundation/Logger.h"
#include "platform/NotificationCenter.h"
#include "storage/AlternateTakeStore.h"

namespace qarn {

TakeCaptureOutcome TakeCaptureCore::capture(const ArrangerDocument& arranger, const std::filesystem::path& projectRoot,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& summary, AlternateTake::TakeOrigin origin,
                                            const std::optional<std::string>& threadID) {
    const Arrangement& live = arranger.arrangement();
    const std::optional<Arrangement> latest = AlternateTakeStore::latestArrangement(projectRoot);
    if (latest && *latest == live) return TakeCaptureOutcome::skippedDuplicate();

    AlternateTake take;
    take.id = UUID::random();
    take.name = name.value_or("");
    take.createdAt = Date::now();
    take.origin = origin;
    take.threadID = threadID;
    take.summary = summary.value_or("");

    try {
        AlternateTakeStore::capture(live, projectRoot, take);
    } catch (const std::exception& e) {
        Logger::error("[Takes] 快照捕获失败: " + describeError(e));
        return TakeCaptureOutcome::failed(e.what());
    }
    // Posted after the store call has returned, so a failed capture announces nothing. The
    // identifier is read here, before the take is moved into the outcome below.
    NotificationCenter::defaultCenter().post(AlternateTakeStore::takeSavedNotification,
                                             UserInfo{{"object", take.id.string()}});
    return TakeCaptureOutcome::saved(std::move(take));
}

}  // namespace qarn
