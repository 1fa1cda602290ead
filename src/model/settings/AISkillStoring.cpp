/*
 * Creates skill stores through a replaceable maker held in a mutex-guarded static; make() gives
 * null while none is installed.
 */
#include "model/settings/AISkillStoring.h"

#include <mutex>

namespace qarn {

namespace {
std::mutex& skillMakerLock() {
    static std::mutex m;
    return m;
}
AISkillStoreFactory::Maker& installedSkillMaker() {
    static AISkillStoreFactory::Maker maker;
    return maker;
}
}  // namespace

std::shared_ptr<AISkillStoring> AISkillStoreFactory::make(std::optional<std::filesystem::path> userFileURL,
                                                          std::optional<std::filesystem::path> builtinFileURL) {
    // Copied under the lock but called after its release, so a maker may call setMaker() without
    // deadlocking on the non-recursive mutex.
    Maker maker;
    {
        std::lock_guard lock(skillMakerLock());
        maker = installedSkillMaker();
    }
    return maker ? maker(std::move(userFileURL), std::move(builtinFileURL)) : nullptr;
}

void AISkillStoreFactory::setMaker(Maker maker) {
    std::lock_guard lock(skillMakerLock());
    installedSkillMaker() = std::move(maker);
}

}  // namespace qarn
