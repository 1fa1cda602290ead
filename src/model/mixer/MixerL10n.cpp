/*
 * Answers text requests through one process-wide lookup, which setLookup() replaces under a mutex.
 */
#include "model/mixer/MixerL10n.h"

#include <memory>
#include <mutex>

namespace qarn::mixer_l10n {
namespace {

std::mutex& lookupMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const Lookup>& installed() {
    static std::shared_ptr<const Lookup> lookup;
    return lookup;
}

std::shared_ptr<const Lookup> current() {
    std::lock_guard lock(lookupMutex());
    return installed();
}

}  // namespace

std::string t(std::string_view key) {
    // Runs on a shared copy outside the lock, so the lookup stays alive if replaced meanwhile and
    // may itself call back into these functions.
    if (auto lookup = current()) return (*lookup)(key, nullptr);
    return std::string(key);
}

std::string t(std::string_view key, const Placeholders& placeholders) {
    if (auto lookup = current()) return (*lookup)(key, &placeholders);
    return std::string(key);
}

void setLookup(Lookup lookup) {
    std::lock_guard lock(lookupMutex());
    // An empty function is stored as null, because calling it would throw.
    installed() = lookup ? std::make_shared<const Lookup>(std::move(lookup)) : nullptr;
}

}  // namespace qarn::mixer_l10n
