#pragma once
// The shared sound library and SFZ asset stores over a temporary application-support root: fresh
// stores while it lives and again when it goes, so no test sees another's sounds.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/AppPaths.h"
#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"
#include "platform/NotificationCenter.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn::testing {

class SoundLibraryHome {
public:
    // A new temporary folder as the root.
    SoundLibraryHome() : owned_(std::make_unique<TempDir>()), env_("QARN_APP_SUPPORT_HOME", owned_->path().c_str()) {
        start();
    }
    // `home` as the root; the caller keeps the folder.
    explicit SoundLibraryHome(const std::filesystem::path& home) : env_("QARN_APP_SUPPORT_HOME", home.c_str()) {
        start();
    }
    ~SoundLibraryHome() { resetSharedStores(); }
    SoundLibraryHome(const SoundLibraryHome&) = delete;
    SoundLibraryHome& operator=(const SoundLibraryHome&) = delete;

    // Points the root elsewhere; the shared stores start again from there.
    void moveTo(const std::filesystem::path& home) {
        setenv("QARN_APP_SUPPORT_HOME", home.c_str(), 1);
        resetSharedStores();
    }

    SoundLibraryStore& library() const { return SoundLibraryStore::shared(); }
    std::filesystem::path soundsFolder() const { return library().baseDirectory(); }
    // "soundChanged" notifications posted since the start.
    int soundChangedCount() const { return *changes_; }

    static Sound userSound(const std::string& id, const std::string& name) {
        Sound s;
        s.id = id;
        s.origin = SoundOrigin::user;
        s.name = name;
        s.asset = SoundAssetRef::userFile(id + "/" + id + ".sfz");
        return s;
    }

    static void resetSharedStores() {
        SoundLibraryStore::resetForTesting();
        SFZAssetStore::resetForTesting();
        AppPaths::resetForTesting();
    }

private:
    void start() {
        resetSharedStores();
        subscription_ = NotificationCenter::defaultCenter().addObserver(
            std::string(SoundLibraryStore::soundChangedNotification),
            [count = changes_](const Notification&) { ++*count; });
    }

    std::unique_ptr<TempDir> owned_;
    ScopedEnv env_;
    std::shared_ptr<int> changes_ = std::make_shared<int>(0);
    Subscription subscription_;
};

}  // namespace qarn::testing
