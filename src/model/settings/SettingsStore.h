#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings/AISkillStoring.h"
#include "model/settings/AccountSession.h"
#include "model/settings/AppSettings.h"
#include "model/settings/SettingsFileRead.h"
#include "platform/CredentialStore.h"
#include "platform/Subject.h"

namespace qarn {

class DirectoryWatcher;

// The owner of the live application settings: loads "settings.json", publishes every change,
// writes the file back (at once or debounced) and keeps the cloud providers' API keys in the
// credential store, never in the file. Main thread only.
class SettingsStore {
public:
    static constexpr const char* fileName = "settings.json";
    // A settings file is small; a larger one is treated as damaged.
    static constexpr uint64_t maxFileBytes = uint64_t{64} << 20;

    // The workstation's store: the platform credential store, the settings file in the
    // application-support root (created when missing), and the stored language handed to the
    // localisation service.
    SettingsStore();
    // A store over a given file and credential store; creates no folder, leaves the language alone.
    SettingsStore(std::filesystem::path fileURL, std::shared_ptr<CredentialStore> credentialStore);
    // An isolated store: in-memory credentials, a temporary settings file written only on save,
    // the settings as given (nothing loaded, no keys restored).
    explicit SettingsStore(AppSettings initialSettings);
    // A pending debounced save is dropped.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const AppSettings& settings() const { return settings_; }
    // Publishes the new settings to subscribers before storing them; saves nothing.
    void setSettings(AppSettings settings);
    // Changes a copy of the settings in place and publishes it.
    template <class Mutate> void update(Mutate&& mutate) {
        AppSettings copy = settings_;
        mutate(copy);
        setSettings(std::move(copy));
    }
    // As update(), for values that a request sets: each value at `requested` ("metronomeEnabled",
    // "agentAccess.inbox.enabled", keys of objects only) is written at the next save as it is in
    // memory, also when memory held that value already and a hand edit changed it in the file.
    template <class Mutate> void updateRequested(std::initializer_list<std::string_view> requested, Mutate&& mutate) {
        for (std::string_view path : requested)
            if (std::find(requested_.begin(), requested_.end(), path) == requested_.end())
                requested_.emplace_back(path);
        update(std::forward<Mutate>(mutate));
    }
    // Called with the new settings before each change takes effect.
    Subscription subscribe(std::function<void(const AppSettings&)> onWillChange) {
        return willChange_.subscribe(std::move(onWillChange));
    }

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::shared_ptr<CredentialStore>& credentialStore() const { return credentialStore_; }
    const std::shared_ptr<AccountSession>& accountSession() const { return accountSession_; }
    const std::shared_ptr<AISkillStoring>& skillStore() const { return skillStore_; }

    // Writes the settings file now (mode 0600): what changed since the file was read or last saved
    // goes over the file as it is on disk (keys it does not read kept as they are); a missing file
    // is written whole, as is one in place of a pipe or a device there (they hold no settings). A
    // settings.json that is a symbolic link is written through it: its target is replaced
    // atomically in the target's folder and the link stays; a link that leads nowhere a file can be
    // written (a device, a loop of links) is refused. A damaged file whose copy failed at loading
    // is copied once more, quietly, and then replaced whether or not that worked. No save writes
    // over a file it could not read: one that exists but cannot be opened or read, or whose text is
    // no settings object, is never written over; the changes wait, and are saved once the file is
    // written again in a form that can be read (the folder is watched on the main loop meanwhile)
    // or at the next save; so do the changes to a list of records that the file holds in another
    // shape, while the rest is saved. A save that cannot write the file (its folder closed, the
    // disk full) keeps its changes waiting too, logged once, and is tried again on the main loop,
    // at growing intervals, until one succeeds. False while anything waits.
    bool save();
    // Why a save now would leave the file as it is: it exists but cannot be read, holds no settings
    // object, or is reached through a link that leads to no file that can be written. None when a
    // save may write it (whether writing succeeds is found only by writing).
    std::optional<std::string> saveRefusal() const;
    // Why changes asked to be saved are not in the file yet; none when nothing waits.
    const std::optional<std::string>& waitingToSave() const { return waiting_; }
    // Whether a change at `path` ("agentAccess.clients") waits: the file cannot be read, or holds
    // the value there (or one holding it) in another shape.
    bool waitsOn(std::string_view path) const;
    // Whether the last save wrote the file with the value at `path` as it is in memory.
    bool lastSaveKept(std::string_view path) const;
    // Those changes, one phrase per value ("metronomeEnabled (true)"); empty when nothing waits.
    std::vector<std::string> unsavedChanges() const;
    // One save after `after` seconds on the main loop, replacing any save still pending. A
    // negative or non-finite delay saves on the next turn of the loop.
    void scheduleSave(double after);
    bool hasPendingSave() const { return static_cast<bool>(cancelPendingSave_); }
    // Values that hold for one run only (a key file's supply, a local server's port) stay out of
    // the file: every save writes the settings as `storedForm` turns them, while one is set.
    void setStoredForm(std::function<void(AppSettings&)> storedForm) { storedForm_ = std::move(storedForm); }

    // Sets the mode and saves; nothing when it is already set.
    void setWorkspaceMode(WorkspaceMode mode);
    // Moves the musical-typing root, kept within -12...12; saves only when it changed.
    void shiftMusicalTypingRoot(int64_t by);

    struct ProviderReceipt {
        std::string id;
        // The key could not be stored in the credential store: it lives in memory only and is
        // lost at the next start. The error's description.
        std::optional<std::string> keyStorageError;
    };
    // Inserts or replaces the provider; a key it carries goes to the credential store, an empty
    // key takes the stored one. The selection and the active fields are not touched.
    ProviderReceipt upsertCloudProvider(AICloudProvider provider);
    // Sets a provider's model and lists it; the active model follows when it is the selected one.
    void updateCloudProviderModel(std::string_view id, const std::string& model);
    // Removes the provider and its stored key. When it was the selected one, the selection is
    // cleared and the active key, endpoint and model return to their defaults.
    void removeCloudProvider(std::string_view id);
    // Makes the provider's normalised endpoint, key and model the active ones; false for an
    // unknown id.
    bool activateCloudProvider(std::string_view id);
    // Copies the selected provider's endpoint (normalised) and model back into the active fields;
    // otherwise resets the active endpoint to the default and returns false.
    bool restoreActiveCloudProvider();

    // What the load found wrong with the file, as one English line for the user: which values or
    // entries could not be read and what took their place, or that the file could not be read at
    // all; and where the copy of the file as it was lies. None for a sound or missing file.
    const std::optional<std::string>& loadNotice() const { return loadNotice_; }
    // The entries of the file's lists that could not be read, kept for every save to write back.
    const std::vector<SettingsFileRead::KeptAside>& keptAside() const { return keptAside_; }
    // Why the list at `path` ("agentAccess.clients") holds nothing the file may hold: the file or
    // the list itself could not be read (it is kept as it is). None when it was read.
    std::optional<std::string> unreadableList(const std::string& path) const;

    // The settings in a file: factory settings when it is missing or not a settings document at
    // all; otherwise the file with each unreadable value at its default and each unreadable
    // entry of a list kept aside (SettingsFileRead). A copy of the file is kept beside it whenever
    // a value of it is not used as it stands.
    static AppSettings load(const std::filesystem::path& file);
    // AppSettings::defaults() with the keyboard map of the factory shortcut preset.
    static AppSettings factorySettings();
    // Copies of damaged files, numbered so that a later one never replaces an earlier one:
    // "settings.corrupted.json" for "settings.json", then "settings.corrupted-2.json" and on.
    static constexpr unsigned maxCopies = 100;
    static std::filesystem::path backupURL(const std::filesystem::path& file, unsigned number = 1);

    // Runs `task` after `seconds`; the returned function cancels it. Tests drive delayed saves
    // with their own clock through this.
    using Scheduler = std::function<std::function<void()>(double seconds, std::function<void()> task)>;
    void setSchedulerForTesting(Scheduler scheduler);

private:
    struct LoadResult {
        AppSettings settings;
        std::vector<SettingsFileRead::KeptAside> keptAside{};
        std::optional<std::string> notice{};
        bool backupPending = false;               // the file is damaged and copying it failed (logged)
        std::shared_ptr<const Json> baseline{};   // the written form of what was read
        std::optional<std::string> unreadable{};  // why the whole file could not be read
        std::vector<std::pair<std::string, std::string>> unreadableLists{};  // path, problem
    };
    struct CopyOutcome {
        std::optional<std::filesystem::path> path;  // the new copy, or an earlier one of the same bytes
        std::string error;
    };
    // `bytes` when the file could be read; otherwise the file itself is copied.
    static CopyOutcome keepCopy(const std::filesystem::path& file, const std::optional<std::string>& bytes);
    static LoadResult loadFile(const std::filesystem::path& file);
    void restoreKeyMaterial();
    void cancelPendingSave();
    // The written form of the settings now: the stored form, the kept-aside entries put back.
    Json storedJson() const;
    // The file as a save finds it (defined where it is used).
    struct OnDisk;
    OnDisk readOnDisk() const;
    // The baseline with the values set by request taken out, so that the merge writes them.
    Json changeBase() const;
    // `paths`: the values whose changes wait ("" for all of them); `then`, the rest of the log line.
    // `retry`: the cause may pass without the file being written (permissions, a full disk), so a
    // save is tried again later. `target`: the file written, whose folder is watched.
    void waitToSave(const std::string& why, std::vector<std::string> paths, const std::string& then, bool retry,
                    const std::filesystem::path& target);
    void stopWaiting();

    std::string readSecret(const std::string& providerID);
    std::optional<std::string> writeSecret(const std::string& providerID, const std::string& secret);
    void deleteSecret(const std::string& providerID);

    AppSettings settings_;
    Subject<AppSettings> willChange_;
    std::filesystem::path fileURL_;
    // The test store's file is its own, made in the temporary folder: it goes with the store.
    bool ownsFile_ = false;
    std::shared_ptr<CredentialStore> credentialStore_;
    std::shared_ptr<AccountSession> accountSession_;
    std::shared_ptr<AISkillStoring> skillStore_;
    // Entries of the file's lists that could not be read: every save writes them back.
    std::vector<SettingsFileRead::KeptAside> keptAside_;
    std::optional<std::string> loadNotice_;
    bool backupPending_ = false;
    // The written form of the settings as last read or saved: a save writes the changes from it.
    // None for a store that read no file: it writes its settings whole.
    std::shared_ptr<const Json> baseline_;
    std::optional<std::string> unreadable_;
    std::vector<std::pair<std::string, std::string>> unreadableLists_;
    Scheduler scheduler_;
    std::function<void()> cancelPendingSave_;
    std::function<void(AppSettings&)> storedForm_;
    std::optional<std::string> waiting_;
    std::vector<std::string> waitingPaths_;
    // The values set by request since the last save that wrote them.
    std::vector<std::string> requested_;
    // The delay before the next retry of a save that could not write or read the file.
    double retryDelay_ = firstRetryDelay;
    static constexpr double firstRetryDelay = 1;
    static constexpr double lastRetryDelay = 30;
    bool lastSaveWrote_ = false;
    std::unique_ptr<DirectoryWatcher> watcher_;
    // Pending saves hold this weakly, so that a save firing after the store is gone does nothing.
    std::shared_ptr<SettingsStore*> self_ = std::make_shared<SettingsStore*>(this);
};

}  // namespace qarn
