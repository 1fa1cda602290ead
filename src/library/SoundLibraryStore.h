#pragma once
// The one catalogue of instrument sounds: the built-in General MIDI sounds and kits, the official
// sounds, the user's own sounds and the sounds embedded in the open project. Answers which sound
// an identifier names, turns asset references into instrument files, keeps the user's sounds,
// categories, favourites and usage in its folder (library.json, library-meta.json) and posts
// "soundChanged" for every changed sound.
//
// Changes belong to the main thread. The lists are published as one immutable value swapped
// whole, so look-ups may run on any thread and always see a consistent state.
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/LockedBox.h"
#include "library/OfficialSoundCatalog.h"
#include "model/catalogue/Sound.h"
#include "model/catalogue/SoundCategory.h"
#include "model/catalogue/SoundUsage.h"
#include "platform/Subject.h"
#include "platform/Subscription.h"

namespace qarn {

class SoundLibraryStore {
public:
    static constexpr const char* soundChangedNotification = "soundChanged";
    static constexpr const char* soundIDKey = "soundID";
    // The notification's sender, a `const SoundLibraryStore*`, under this user-info key.
    static constexpr const char* senderKey = "object";
    static constexpr const char* libraryFileName = "library.json";
    static constexpr const char* metaFileName = "library-meta.json";
    // A library.json that could not be decoded is kept under this prefix and a time stamp before
    // the first save replaces it.
    static constexpr const char* undecodableCopyPrefix = "library.json.undecodable-";

    // The categories, favourites and usage as library-meta.json holds them.
    struct MetaPayload {
        std::vector<SoundCategory> categories;
        std::set<std::string> favorites;
        std::map<std::string, SoundUsage> usage;

        // All three keys required when reading. Throws JsonError.
        Json toJson() const;
        static MetaPayload fromJson(const Json& json);
        bool operator==(const MetaPayload&) const = default;
    };

    // Without a folder: the application-support root plus "SoundPatches". Reads both files;
    // never writes. With `observeLanguage`, interface-language changes remake the official sounds
    // on the main loop.
    SoundLibraryStore(std::optional<std::filesystem::path> baseDirectory, OfficialSoundCatalog officialCatalog,
                      bool observeLanguage);
    ~SoundLibraryStore();
    SoundLibraryStore(const SoundLibraryStore&) = delete;
    SoundLibraryStore& operator=(const SoundLibraryStore&) = delete;

    // The process-wide store: default folder, the bundled official catalogue, language observed.
    static SoundLibraryStore& shared();
    // The next shared() reads the folder again; the old store stays alive for readers that hold
    // it. Main thread.
    static void resetForTesting();

    // The 128 General MIDI program sounds, then the nine drum kits (bank 128).
    static std::vector<Sound> buildBuiltinLibrary();

    // --- Look-ups (any thread) ---
    // User, project-embedded, built-in, then official sounds; the first with exactly that id.
    std::optional<Sound> sound(const std::string& id) const;
    // User, built-in, then official sounds, repeats kept; embedded sounds are not listed.
    std::vector<Sound> allSounds() const;
    // A user file below the store folder when it exists; a built-in asset's file in the shared
    // SFZ manifest. A user path that is not a plain relative path inside the folder has none.
    std::optional<std::filesystem::path> url(const SoundAssetRef& asset) const;

    // --- Changes (main thread) ---
    // Replaces the user sound with that id in place or appends it; saves; posts. Always true.
    bool upsert(const Sound& sound);
    // Removes the first user sound with that id and its folder in the store folder; saves; posts.
    void remove(const std::string& id);
    void adoptProjectEmbeddedSounds(const std::vector<Sound>& sounds);
    // Copies the SFZ file and the samples it references into the folder of `soundID` (samples in
    // its "samples" folder, references rewritten to them) as `memberName` + ".sfz"; the asset
    // reference of the new file. Neither creates nor saves a sound. A sample whose name is taken
    // there by a different file is stored under a new name. Throws SoundLibraryError, or
    // std::filesystem::filesystem_error when a folder cannot be made or a sample not copied.
    SoundAssetRef importSFZFile(const std::filesystem::path& file, const std::string& soundID,
                                const std::string& memberName) const;
    void rebuildOfficialSounds();
    void load();
    void save();

    // --- Categories, favourites, usage (main thread) ---
    std::optional<SoundCategory> addCategory(const std::string& name);
    void renameCategory(const std::string& id, const std::string& name);
    void deleteCategory(const std::string& id);
    bool moveSound(const std::string& id, const std::optional<std::string>& toCategory);
    void toggleFavorite(const std::string& soundID);
    void recordUsage(const std::string& soundID);
    // At most eight, latest use first.
    std::vector<std::string> recentSoundIDs() const;

    // --- Fields ---
    std::vector<Sound> userSounds() const;
    std::vector<Sound> projectEmbeddedSounds() const;
    std::vector<SoundCategory> userCategories() const;
    std::set<std::string> favorites() const;
    std::map<std::string, SoundUsage> usage() const;
    std::vector<Sound> officialSounds() const;
    const std::vector<Sound>& builtinSounds() const { return builtinSounds_; }
    const OfficialSoundCatalog& officialCatalog() const { return officialCatalog_; }
    const std::filesystem::path& baseDirectory() const { return baseDirectory_; }

    // Sent before a published field changes; then that field's stream carries the new value.
    Subject<void> objectWillChange;
    Subject<std::vector<Sound>> userSoundsChanges;
    Subject<std::vector<Sound>> projectEmbeddedSoundsChanges;
    Subject<std::vector<SoundCategory>> userCategoriesChanges;
    Subject<std::set<std::string>> favoritesChanges;
    Subject<std::map<std::string, SoundUsage>> usageChanges;
    Subject<std::vector<Sound>> officialSoundsChanges;

private:
    struct Contents {
        std::vector<Sound> userSounds;
        std::vector<Sound> projectEmbeddedSounds;
        std::vector<SoundCategory> userCategories;
        std::set<std::string> favorites;
        std::map<std::string, SoundUsage> usage;
        std::vector<Sound> officialSounds;
    };

    std::shared_ptr<const Contents> contents() const;
    void setUserSounds(std::vector<Sound> sounds);
    void setProjectEmbeddedSounds(std::vector<Sound> sounds);
    void setUserCategories(std::vector<SoundCategory> categories);
    void setFavorites(std::set<std::string> favorites);
    void setUsage(std::map<std::string, SoundUsage> usage);
    void setOfficialSounds(std::vector<Sound> sounds);
    template <class Mutate> void replaceContents(Mutate&& mutate);

    void postSoundChanged(const std::string& id);
    void loadMeta();
    void saveMeta();
    // Keeps the undecodable library.json read by load(); false when it could not be kept.
    bool keepUndecodableLibrary();

    const std::vector<Sound> builtinSounds_;
    const OfficialSoundCatalog officialCatalog_;
    const std::filesystem::path baseDirectory_;
    mutable LockedBox<std::shared_ptr<const Contents>> contents_;
    // A library.json that exists but could not be used, not yet kept: its bytes when they could
    // be read. Main thread.
    struct UndecodableLibrary {
        std::optional<std::string> bytes;
    };
    std::optional<UndecodableLibrary> undecodableLibrary_;
    Subscription languageObserver_;
};

}  // namespace qarn
