/*
 * Creates skill stores through a maker installed at run time, which make and setMaker share behind
 * one mutex; make gives nullptr until one is installed.
 */
#include "ai/tools/AISkillStoring.h"

#include <mutex>

namespace qarn {

namespace {
std::mutex& makerLock() {
    static std::mutex m;
    return m;
}
AISkillStoreFactory::Maker& installedMaker() {
    static AISkillStoreFactory::Maker maker;
    return maker;
}
}  // namespace

std::shared_ptr<AISkillStoring> AISkillStoreFactory::make(std::optional<std::filesystem::path> userFileURL,
                                                          std::optional<std::filesystem::path> builtinFileURL) {
    // Copied under the lock and called outside it, so a maker may itself call make or setMaker
    // without deadlock.
    Maker maker;
    {
        std::lock_guard lock(makerLock());
        maker = installedMaker();
    }
    return maker ? maker(std::move(userFileURL), std::move(builtinFileURL)) : nullptr;
}

void AISkillStoreFactory::setMaker(Maker maker) {
    std::lock_guard lock(makerLock());
    installedMaker() = std::move(maker);
}

}  // namespace qarn
