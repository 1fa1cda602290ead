/*
 * Lets a callback-based caller use the coordinator's coroutine, turning any failure into a log
 * line and an empty answer.
 */
#include "analysis/display/DisplayTrackMatrices.h"

#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "foundation/Logger.h"

namespace qarn {

namespace {

// The request is taken by value because the coroutine can outlive the caller's reference.
Task<void> askCoordinator(MixdownRequest request, std::function<void(TrackMatrixProviding::Matrices)> completion) {
    TrackMatrixProviding::Matrices matrices;
    try {
        matrices = co_await DisplayAnalysisCoordinator::shared().trackMatrices(std::move(request));
    } catch (const std::exception& error) {
        Logger::info(std::string("[显示分析] 分轨矩阵不可用：") + error.what());
    } catch (...) {
        Logger::info("[显示分析] 分轨矩阵不可用");
    }
    // Reached after success and after either catch, so a failure still answers the caller.
    completion(std::move(matrices));
}

}  // namespace

void DisplayTrackMatrices::trackMatrices(const MixdownRequest& request, std::function<void(Matrices)> completion) {
    (void)spawnOnMain(askCoordinator(request, std::move(completion)), CancellationToken());
}

}  // namespace qarn
