#include "model/settings/SettingsStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/CredentialStoreFactory.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "model/settings/SettingsFileRead.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Files.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "platform/UUID.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

SettingsStore::Scheduler mainLoopScheduler() {
    return [](double seconds, std::function<void()> task) -> std::function<void()> {
        TimerHandle handle = MainLoop::shared().postAfter(seconds, std::move(task));
        return [handle] { handle.cancel(); };
    };
}

constexpr fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

bool sameBytes(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) != bytes.size() || ec)
        return false;
    try {
        return readFile(file, bytes.size()) == bytes;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

SettingsStore::CopyOutcome SettingsStore::keepCopy(const fs::path& file, const std::optional<std::string>& bytes) {
    // The copy is complete under a temporary name before it takes a numbered one, and it takes
    // that name only while it is free (a hard link never replaces), so no earlier copy is lost.
    fs::path temporary = backupURL(file);
    temporary += ".tmp-" + UUID::random().string();
    std::error_code ec;
    try {
        if (bytes) writeFileAtomically(temporary, *bytes, 0600);
    } catch (const Error& e) {
        fs::remove(temporary, ec);
        return {std::nullopt, e.what()};
    }
    if (!bytes) {
        fs::copy_file(file, temporary, fs::copy_options::none, ec);
        if (!ec) fs::permissions(temporary, ownerOnly, fs::perm_options::replace, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return {std::nullopt, ec.message()};
        }
    }
    CopyOutcome outcome{std::nullopt,
                        "every name up to " + backupURL(file, maxCopies).filename().string() + " is taken"};
    for (unsigned number = 1; number <= maxCopies; ++number) {
        const fs::path copy = backupURL(file, number);
        if (::link(temporary.c_str(), copy.c_str()) == 0) {
            outcome = {copy, {}};
            break;
        }
        if (errno != EEXIST) {
            outcome = {std::nullopt, std::error_code(errno, std::generic_category()).message()};
            break;
        }
        // The same damage found again, at a start that ended before it saved: one copy is enough.
        if (bytes && sameBytes(copy, *bytes)) {
            outcome = {copy, {}};
            break;
        }
    }
    fs::remove(temporary, ec);
    return outcome;
}

SettingsStore::SettingsStore()
    : credentialStore_(CredentialStoreFactory::platformDefault()), scheduler_(mainLoopScheduler()) {
    accountSession_ = AccountSessionFactory::make(credentialStore_);
    skillStore_ = AISkillStoreFactory::make(std::nullopt, std::nullopt);
    const fs::path root = AppPaths::appSupportRoot();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) Logger::warn("[Settings] 目录创建失败，设置可能无法保存: " + ec.message());
    fileURL_ = root / fileName;
    LoadResult loaded = loadFile(fileURL_);
    settings_ = std::move(loaded.settings);
    keptAside_ = std::move(loaded.keptAside);
    loadNotice_ = std::move(loaded.notice);
    backupPending_ = loaded.backupPending;
    baseline_ = std::move(loaded.baseline);
    unreadable_ = std::move(loaded.unreadable);
    unreadableLists_ = std::move(loaded.unreadableLists);
    restoreKeyMaterial();
    L10n::shared().setPreferredLanguage(settings_.language);
}

SettingsStore::SettingsStore(fs::path fileURL, std::shared_ptr<CredentialStore> credentialStore)
    : fileURL_(std::move(fileURL)), credentialStore_(std::move(credentialStore)), scheduler_(mainLoopScheduler()) {
    accountSession_ = AccountSessionFactory::make(credentialStore_);
    skillStore_ = AISkillStoreFactory::make(fileURL_.parent_path() / "ai_skills.json", std::nullopt);
    LoadResult loaded = loadFile(fileURL_);
    settings_ = std::move(loaded.settings);
    keptAside_ = std::move(loaded.keptAside);
    loadNotice_ = std::move(loaded.notice);
    backupPending_ = loaded.backupPending;
    baseline_ = std::move(loaded.baseline);
    unreadable_ = std::move(loaded.unreadable);
    unreadableLists_ = std::move(loaded.unreadableLists);
    restoreKeyMaterial();
}

SettingsStore::SettingsStore(AppSettings initialSettings)
    : settings_(std::move(initialSettings)), credentialStore_(std::make_shared<InMemoryCredentialStore>()),
      scheduler_(mainLoopScheduler()) {
    accountSession_ = AccountSessionFactory::make(credentialStore_);
    const fs::path temporary = AppPaths::temporaryDirectory();
    skillStore_ = AISkillStoreFactory::make(temporary / ("QarnSkills-Test-" + UUID::random().string() + ".json"),
                                            std::nullopt);
    fileURL_ = temporary / ("QarnSettings-Test-" + UUID::random().string() + ".json");
}

SettingsStore::~SettingsStore() {
    cancelPendingSave();
    watcher_.reset();
    self_.reset();
}

void SettingsStore::setSettings(AppSettings settings) {
    willChange_.send(settings);
    settings_ = std::move(settings);
}

fs::path SettingsStore::backupURL(const fs::path& file, unsigned number) {
    fs::path backup = file.parent_path() / file.stem();
    backup += number <= 1 ? ".corrupted.json" : ".corrupted-" + std::to_string(number) + ".json";
    return backup;
}

AppSettings SettingsStore::factorySettings() { return AppSettings(ShortcutSettings::factory()); }

AppSettings SettingsStore::load(const fs::path& file) { return loadFile(file).settings; }

SettingsStore::LoadResult SettingsStore::loadFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        // Nothing read is the factory settings read: a save writes what changed from them.
        LoadResult missing{factorySettings()};
        missing.baseline = std::make_shared<const Json>(missing.settings.toJson());
        return missing;
    }
    std::optional<std::string> bytes;
    LoadResult result;
    try {
        bytes = readFile(file, maxFileBytes);
        SettingsFileRead read = SettingsFileRead::read(json::parse(*bytes));
        result.settings = std::move(read.settings);
        result.keptAside = std::move(read.keptAside);
        Json baseline = result.settings.toJson();
        SettingsFileRead::putBack(baseline, result.keptAside);
        result.baseline = std::make_shared<const Json>(std::move(baseline));
        for (const SettingsFileRead::Repair& repair : read.repairs)
            if (repair.kind == SettingsFileRead::Repair::Kind::keptWhole)
                result.unreadableLists.emplace_back(repair.path, repair.problem);
        const std::string unread = read.describeUnreadKeys();
        if (!unread.empty()) Logger::warn("[Settings] " + unread);
        if (read.repairs.empty()) {
            if (!unread.empty()) result.notice = "settings: in " + file.string() + ", " + unread;
            return result;
        }
        std::string described;
        for (const SettingsFileRead::Repair& repair : read.repairs)
            described += (described.empty() ? "" : "; ") + SettingsFileRead::describe(repair);
        Logger::error("[Settings] 部分设置无法读取，其余设置保留: " + described);
        result.notice = "settings: in " + file.string() + ", " + described + (unread.empty() ? "" : "; " + unread);
        // Entries kept aside stay in the file; so does a value replaced in memory until a save
        // changes that setting, and then it is lost unless the file is copied first.
        if (!read.replacesValues()) return result;
    } catch (const Error& e) {
        Logger::error(std::string("[Settings] 配置解析失败，已回退出厂设置: ") + e.what());
        result = {factorySettings()};
        // The file may hold the rule that a token is required, and the clients it names: the
        // factory's open setting would let anyone in as a new client the file cannot keep.
        result.settings.agentAccess.requireToken = true;
        result.baseline = std::make_shared<const Json>(result.settings.toJson());
        result.unreadable = e.what();
        result.notice = "settings: " + file.string() + " cannot be read (" + e.what() +
                        "); factory settings are in use, except that until it can be read no agent client "
                        "signs in without a token and no client is made";
    }
    const CopyOutcome copy = keepCopy(file, bytes);
    if (copy.path) {
        *result.notice += "; the file as it was is copied to " + copy.path->string();
    } else {
        Logger::warn("[Settings] 损坏配置的备份失败: " + copy.error);
        *result.notice += "; no copy of the file could be made (" + copy.error + ")";
        result.backupPending = true;
    }
    return result;
}

std::optional<std::string> SettingsStore::unreadableList(const std::string& path) const {
    if (unreadable_) return "the file cannot be read (" + *unreadable_ + ")";
    for (const auto& [listPath, problem] : unreadableLists_)
        if (listPath == path) return path + " cannot be read (" + problem + ")";
    return std::nullopt;
}

void SettingsStore::restoreKeyMaterial() {
    for (AICloudProvider& provider : settings_.cloudProviders) provider.apiKey = readSecret(provider.id());
    if (!settings_.selectedCloudProviderID) return;
    for (const AICloudProvider& provider : settings_.cloudProviders) {
        if (provider.id() == *settings_.selectedCloudProviderID) {
            settings_.aiApiKey = provider.apiKey;
            return;
        }
    }
}

Json SettingsStore::storedJson() const {
    Json stored;
    if (storedForm_) {
        AppSettings copy = settings_;
        storedForm_(copy);
        stored = copy.toJson();
    } else {
        stored = settings_.toJson();
    }
    SettingsFileRead::putBack(stored, keptAside_);
    return stored;
}

bool SettingsStore::save() {
    lastSaveWrote_ = false;
    if (backupPending_) {
        // The copy failed at loading and was logged then. One more try, then the save goes ahead:
        // a file that cannot be read at all leaves nothing to keep, and refusing every save until
        // a copy exists would lose every later change.
        backupPending_ = false;
        std::optional<std::string> bytes;
        try {
            bytes = readFile(fileURL_, maxFileBytes);
        } catch (const Error&) {}
        (void)keepCopy(fileURL_, bytes);
    }
    try {
        const Json stored = storedJson();
        // What this process changed goes over the file as it is now: a save never puts back what
        // another process changed or removed since this one read it, nor drops keys it does not read.
        Json written = stored;
        std::vector<std::vector<std::string>> held;
        std::optional<std::string> onDisk;
        if (baseline_) {
            try {
                onDisk = readFile(fileURL_, maxFileBytes);
            } catch (const Error&) {}
            if (onDisk) {
                // A file whose text is no settings object is the user's to mend (or remove): what
                // it holds, the client records among it, is never written over. The changes wait
                // for it to be readable.
                try {
                    written = json::parse(*onDisk);
                } catch (const JsonError&) {
                    written = Json();
                }
                if (!written.is_object()) {
                    waitForReadableFile(fileURL_.string() + " holds no settings that can be read", {""});
                    return false;
                }
                held = SettingsFileRead::applyChanges(*baseline_, stored, written);
                static const Json always = AppSettings::defaults().toJson();
                SettingsFileRead::fillAlwaysWritten(always, stored, written);
            }
        }
        const std::string bytes = json::write(written);
        // The file holds the agent clients' records: owner only, also when an older file was not.
        std::error_code ec;
        if (fs::exists(fileURL_, ec)) fs::permissions(fileURL_, ownerOnly, fs::perm_options::replace, ec);
        // The same bytes again are not written: while changes wait, each write would wake the
        // folder's watch that retries them.
        if (!onDisk || *onDisk != bytes) writeFileAtomically(fileURL_, bytes, 0600);
        lastSaveWrote_ = true;
        // What could not be written stays a change from the baseline, for the next save.
        Json baseline = stored;
        std::string heldPaths;
        std::vector<std::string> waitingPaths;
        for (const std::vector<std::string>& keys : held) {
            const Json* was = baseline_.get();
            Json* now = &baseline;
            for (const std::string& key : keys) {
                was = was && was->is_object() && was->contains(key) ? &(*was)[key] : nullptr;
                now = &(*now)[key];
            }
            if (was) *now = *was;
            else now->clear();
            std::string path;
            for (const std::string& key : keys) path += (path.empty() ? "" : ".") + key;
            heldPaths += (heldPaths.empty() ? "" : ", ") + path;
            waitingPaths.push_back(path);
        }
        baseline_ = std::make_shared<const Json>(std::move(baseline));
        if (!held.empty()) {
            waitForReadableFile(heldPaths + " in " + fileURL_.string() + " cannot be read", std::move(waitingPaths));
            return false;
        }
        if (waiting_) Logger::info("[Settings] 设置文件已可读取，等待中的更改已保存");
        stopWaiting();
        return true;
    } catch (const Error& e) {
        Logger::warn(std::string("[Settings] 保存失败: ") + e.what());
        return false;
    }
}

void SettingsStore::waitForReadableFile(const std::string& why, std::vector<std::string> paths) {
    if (waiting_ != why)
        Logger::warn("[Settings] 保存失败: " + why +
                     "; it is kept as it is, and the changes are saved once it can be read");
    waiting_ = why;
    waitingPaths_ = std::move(paths);
    if (watcher_) return;
    // The folder's notifications say when the file was written again; the save at the quit is the
    // last chance either way.
    std::weak_ptr<SettingsStore*> weak = self_;
    const std::string name = fileURL_.filename().string();
    try {
        watcher_ = std::make_unique<DirectoryWatcher>(
            fileURL_.parent_path(), MainLoop::shared(),
            [weak, name](DirectoryWatcher::Event event, const std::vector<std::string>& finished) {
                std::shared_ptr<SettingsStore*> self = weak.lock();
                if (!self) return;
                SettingsStore* store = *self;
                if (event == DirectoryWatcher::Event::folderGone) {
                    store->watcher_.reset();
                    return;
                }
                if (std::find(finished.begin(), finished.end(), name) != finished.end()) store->save();
            });
    } catch (const std::exception&) {
        // No notifications: the changes wait for the next save.
    }
}

void SettingsStore::stopWaiting() {
    waiting_.reset();
    waitingPaths_.clear();
    watcher_.reset();
}

bool SettingsStore::waitsOn(std::string_view path) const {
    if (!waiting_) return false;
    for (const std::string& held : waitingPaths_)
        if (held.empty() || path == held || (path.starts_with(held) && path[held.size()] == '.') ||
            (held.starts_with(path) && held[path.size()] == '.'))
            return true;
    return false;
}

bool SettingsStore::lastSaveKept(std::string_view path) const { return lastSaveWrote_ && !waitsOn(path); }

std::vector<std::string> SettingsStore::unsavedChanges() const {
    if (!waiting_ || !baseline_) return {};
    try {
        return SettingsFileRead::describeChanges(*baseline_, storedJson());
    } catch (const Error&) {
        return {};
    }
}

void SettingsStore::cancelPendingSave() {
    if (!cancelPendingSave_) return;
    std::function<void()> cancel = std::move(cancelPendingSave_);
    cancelPendingSave_ = nullptr;
    cancel();
}

void SettingsStore::scheduleSave(double after) {
    cancelPendingSave();
    const double delay = std::isfinite(after) && after > 0 ? after : 0;
    std::weak_ptr<SettingsStore*> weak = self_;
    cancelPendingSave_ = scheduler_(delay, [weak] {
        std::shared_ptr<SettingsStore*> self = weak.lock();
        if (!self) return;
        SettingsStore* store = *self;
        store->cancelPendingSave_ = nullptr;
        store->save();
    });
}

void SettingsStore::setSchedulerForTesting(Scheduler scheduler) {
    cancelPendingSave();
    scheduler_ = scheduler ? std::move(scheduler) : mainLoopScheduler();
}

void SettingsStore::setWorkspaceMode(WorkspaceMode mode) {
    if (settings_.workspaceMode == mode) return;
    update([&](AppSettings& s) { s.workspaceMode = mode; });
    save();
}

void SettingsStore::shiftMusicalTypingRoot(int64_t by) {
    const int64_t old = settings_.musicalTypingRootOffset;
    // Saturating, so that no delta can overflow.
    const int64_t lowest = AppSettings::musicalTypingRootLowest;
    const int64_t highest = AppSettings::musicalTypingRootHighest;
    int64_t next = 0;
    if (__builtin_add_overflow(old, by, &next)) next = by > 0 ? highest : lowest;
    next = std::clamp(next, lowest, highest);
    if (next == old) return;
    update([&](AppSettings& s) { s.musicalTypingRootOffset = next; });
    save();
}

std::string SettingsStore::readSecret(const std::string& providerID) {
    const CredentialKey key = CredentialKey::cloudProviderAPIKey(providerID);
    try {
        return credentialStore_->secret(key).value_or("");
    } catch (const std::exception& e) {
        Logger::warn("[Settings] 凭据读取失败（key=" + key.storageName() + "）: " + describeError(e));
        return {};
    }
}

std::optional<std::string> SettingsStore::writeSecret(const std::string& providerID, const std::string& secret) {
    const CredentialKey key = CredentialKey::cloudProviderAPIKey(providerID);
    try {
        credentialStore_->saveSecret(secret, key);
        return std::nullopt;
    } catch (const std::exception& e) {
        std::string error = describeError(e);
        Logger::warn("[Settings] 凭据写入失败（key=" + key.storageName() + "）: " + error);
        return error;
    }
}

void SettingsStore::deleteSecret(const std::string& providerID) {
    try {
        credentialStore_->deleteSecret(CredentialKey::cloudProviderAPIKey(providerID));
    } catch (const std::exception& e) {
        Logger::warn("[Settings] 凭据删除失败（id=" + providerID + "）: " + describeError(e));
    }
}

SettingsStore::ProviderReceipt SettingsStore::upsertCloudProvider(AICloudProvider provider) {
    ProviderReceipt receipt{provider.id(), std::nullopt};
    if (!provider.apiKey.empty()) receipt.keyStorageError = writeSecret(provider.id(), provider.apiKey);
    else provider.apiKey = readSecret(provider.id());
    update([&](AppSettings& s) {
        auto same = std::find_if(s.cloudProviders.begin(), s.cloudProviders.end(),
                                 [&](const AICloudProvider& p) { return p.id() == provider.id(); });
        if (same != s.cloudProviders.end()) *same = std::move(provider);
        else s.cloudProviders.push_back(std::move(provider));
    });
    save();
    return receipt;
}

void SettingsStore::updateCloudProviderModel(std::string_view id, const std::string& model) {
    if (model.empty()) return;
    const auto& providers = settings_.cloudProviders;
    if (std::none_of(providers.begin(), providers.end(), [&](const AICloudProvider& p) { return p.id() == id; }))
        return;
    update([&](AppSettings& s) {
        for (AICloudProvider& p : s.cloudProviders) {
            if (p.id() != id) continue;
            p.model = model;
            if (std::find(p.availableModels.begin(), p.availableModels.end(), model) == p.availableModels.end())
                p.availableModels.push_back(model);
            break;
        }
        if (s.selectedCloudProviderID == id) s.aiModel = model;
    });
    save();
}

void SettingsStore::removeCloudProvider(std::string_view id) {
    const std::string providerID(id);
    update([&](AppSettings& s) {
        std::erase_if(s.cloudProviders, [&](const AICloudProvider& p) { return p.id() == providerID; });
        if (s.selectedCloudProviderID == providerID) {
            // Nothing of the removed service stays in use: its key would otherwise be sent on.
            s.selectedCloudProviderID.reset();
            s.aiApiKey.clear();
            s.aiEndpoint = std::string(AppSettings::defaultAIEndpoint);
            s.aiModel = std::string(AppSettings::defaultAIModel);
        }
    });
    deleteSecret(providerID);
    save();
}

bool SettingsStore::activateCloudProvider(std::string_view id) {
    const auto& providers = settings_.cloudProviders;
    auto found = std::find_if(providers.begin(), providers.end(),
                              [&](const AICloudProvider& p) { return p.id() == id; });
    if (found == providers.end()) return false;
    const size_t index = static_cast<size_t>(found - providers.begin());
    update([&](AppSettings& s) {
        AICloudProvider& p = s.cloudProviders[index];
        p.endpoint = AICloudProvider::normalizeEndpoint(p.endpoint);
        s.selectedCloudProviderID = p.id();
        s.aiEndpoint = p.endpoint;
        s.aiApiKey = p.apiKey;
        s.aiModel = p.model;
    });
    save();
    return true;
}

bool SettingsStore::restoreActiveCloudProvider() {
    std::optional<size_t> index;
    if (settings_.selectedCloudProviderID) {
        const auto& providers = settings_.cloudProviders;
        for (size_t i = 0; i < providers.size(); ++i) {
            if (providers[i].id() == *settings_.selectedCloudProviderID) {
                index = i;
                break;
            }
        }
    }
    update([&](AppSettings& s) {
        if (!index) {
            s.aiEndpoint = std::string(AppSettings::defaultAIEndpoint);
            return;
        }
        // Normalised like an activation, so requests reach the completions resource.
        AICloudProvider& p = s.cloudProviders[*index];
        p.endpoint = AICloudProvider::normalizeEndpoint(p.endpoint);
        s.aiEndpoint = p.endpoint;
        s.aiModel = p.model;
    });
    save();
    return index.has_value();
}

}  // namespace qarn
