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

// Where `file` leads: itself, or the end of its chain of symbolic links (a relative link read
// from the folder it lies in). None, with `why`, for a link that cannot be followed.
std::optional<fs::path> linkTarget(const fs::path& file, std::string& why) {
    // As many links as the system itself follows in one path.
    constexpr int maxLinks = 40;
    fs::path at = file;
    for (int hop = 0; hop <= maxLinks; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec))) {
            if (hop == 0) return at;
            // Named in its real folder: the write's temporary file lies beside it there.
            const fs::path folder = fs::canonical(at.parent_path(), ec);
            return ec ? at : folder / at.filename();
        }
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) {
            why = "reading the link " + at.string() + ": " + ec.message();
            return std::nullopt;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    why = "it leads through more than " + std::to_string(maxLinks) + " links";
    return std::nullopt;
}

// Whether a change at one of the paths ("agentAccess.clients", "" for all) touches the other.
bool overlaps(std::string_view path, std::string_view held) {
    return held.empty() || path.empty() || path == held || (path.starts_with(held) && path[held.size()] == '.') ||
           (held.starts_with(path) && held[path.size()] == '.');
}

}  // namespace

struct SettingsStore::OnDisk {
    fs::path target;                     // the file a write replaces: fileURL_, or where its links lead
    std::optional<std::string> bytes{};  // none when there is no file to read
    Json parsed{};
    std::optional<std::string> refusal{};  // why it may not be written over
    bool mayPass = false;                  // the refusal may pass without the file being written
};

SettingsStore::OnDisk SettingsStore::readOnDisk() const {
    OnDisk disk{fileURL_};
    std::string why;
    const std::optional<fs::path> target = linkTarget(fileURL_, why);
    if (!target) {
        disk.refusal = fileURL_.string() + " is a symbolic link that cannot be followed (" + why + ")";
        return disk;
    }
    disk.target = *target;
    const bool throughLink = *target != fileURL_;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(*target, ec);
    const bool special = fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
    // A link is the user's pointer to a file of theirs: a device or a pipe at its end is never
    // replaced, nor is a file put in such a folder as /dev.
    if (throughLink && special) {
        disk.refusal = fileURL_.string() + " is a link to " + target->string() + ", which is no regular file";
        return disk;
    }
    try {
        disk.bytes = readFile(*target, maxFileBytes);
    } catch (const FileError& e) {
        // Nothing there: a save writes the file whole. A pipe or the like in the file's own place
        // holds no settings either, and is replaced.
        if (e.code() == ENOENT || special) return disk;
        disk.refusal = fileURL_.string() + " cannot be read (" + e.what() + ")";
        disk.mayPass = true;
        return disk;
    }
    try {
        disk.parsed = json::parse(*disk.bytes);
    } catch (const JsonError&) {
        disk.parsed = Json();
    }
    if (!disk.parsed.is_object()) disk.refusal = fileURL_.string() + " holds no settings that can be read";
    return disk;
}

std::optional<std::string> SettingsStore::saveRefusal() const { return readOnDisk().refusal; }

Json SettingsStore::changeBase() const {
    Json base = *baseline_;
    for (const std::string& path : requested_) {
        Json* node = &base;
        std::string_view rest = path;
        while (node->is_object()) {
            const size_t dot = rest.find('.');
            const auto found = node->find(std::string(rest.substr(0, dot)));
            if (found == node->end()) break;
            if (dot == std::string_view::npos) {
                node->erase(found);
                break;
            }
            node = &*found;
            rest.remove_prefix(dot + 1);
        }
    }
    return base;
}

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
    ownsFile_ = true;
}

SettingsStore::~SettingsStore() {
    cancelPendingSave();
    watcher_.reset();
    self_.reset();
    std::error_code ec;
    if (ownsFile_) fs::remove(fileURL_, ec);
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
        // The copy failed at loading and was logged then. One more try, then the save goes ahead
        // over a file it can read: refusing every save until a copy exists would lose every later
        // change.
        backupPending_ = false;
        std::optional<std::string> bytes;
        try {
            bytes = readFile(fileURL_, maxFileBytes);
        } catch (const Error&) {}
        (void)keepCopy(fileURL_, bytes);
    }
    fs::path target = fileURL_;
    try {
        const Json stored = storedJson();
        // What this process changed goes over the file as it is now: a save never puts back what
        // another process changed or removed since this one read it, nor drops keys it does not read.
        OnDisk disk = readOnDisk();
        target = disk.target;
        if (disk.refusal) {
            // A file that cannot be read, or whose text is no settings object, is the user's to mend
            // (or remove): what it holds, the client records among it, is never written over.
            waitToSave(*disk.refusal, {""}, "; it is kept as it is, and the changes are saved once it can be read",
                       disk.mayPass, target);
            return false;
        }
        Json written = stored;
        std::vector<std::vector<std::string>> held;
        if (baseline_ && disk.bytes) {
            written = std::move(disk.parsed);
            held = SettingsFileRead::applyChanges(changeBase(), stored, written);
            static const Json always = AppSettings::defaults().toJson();
            SettingsFileRead::fillAlwaysWritten(always, stored, written);
        }
        const std::string bytes = json::write(written);
        // The file holds the agent clients' records: owner only, also when an older file was not.
        std::error_code ec;
        if (disk.bytes) fs::permissions(target, ownerOnly, fs::perm_options::replace, ec);
        // The same bytes again are not written: while changes wait, each write would wake the
        // folder's watch that retries them.
        if (!disk.bytes || *disk.bytes != bytes) writeFileAtomically(target, bytes, 0600);
        lastSaveWrote_ = true;
        retryDelay_ = firstRetryDelay;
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
        std::erase_if(requested_, [&](const std::string& path) {
            return std::none_of(waitingPaths.begin(), waitingPaths.end(),
                                [&](const std::string& held) { return overlaps(path, held); });
        });
        if (!held.empty()) {
            waitToSave(heldPaths + " in " + fileURL_.string() + " cannot be read", std::move(waitingPaths),
                       "; it is kept as it is, and the changes are saved once it can be read", false, target);
            return false;
        }
        if (waiting_) Logger::info("[Settings] 等待中的更改已保存到设置文件");
        stopWaiting();
        return true;
    } catch (const Error& e) {
        waitToSave(fileURL_.string() + " could not be written (" + e.what() + ")", {""},
                   "; the changes wait, and the save is tried again", true, target);
        return false;
    }
}

void SettingsStore::waitToSave(const std::string& why, std::vector<std::string> paths, const std::string& then,
                               bool retry, const fs::path& target) {
    if (waiting_ != why) Logger::warn("[Settings] 保存失败: " + why + then);
    waiting_ = why;
    waitingPaths_ = std::move(paths);
    // Nothing tells when a folder opens again or a disk has room: the save is tried again on a
    // timer, at growing intervals; the save at the quit is the last chance.
    if (retry && !cancelPendingSave_) {
        const double delay = retryDelay_;
        retryDelay_ = std::min(retryDelay_ * 2, lastRetryDelay);
        scheduleSave(delay);
    }
    if (watcher_) return;
    // The folder's notifications say when the file was written again.
    std::weak_ptr<SettingsStore*> weak = self_;
    const std::string name = target.filename().string();
    try {
        watcher_ = std::make_unique<DirectoryWatcher>(
            target.parent_path(), MainLoop::shared(),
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
    retryDelay_ = firstRetryDelay;
    waiting_.reset();
    waitingPaths_.clear();
    watcher_.reset();
}

bool SettingsStore::waitsOn(std::string_view path) const {
    if (!waiting_) return false;
    return std::any_of(waitingPaths_.begin(), waitingPaths_.end(),
                       [&](const std::string& held) { return overlaps(path, held); });
}

bool SettingsStore::lastSaveKept(std::string_view path) const { return lastSaveWrote_ && !waitsOn(path); }

std::vector<std::string> SettingsStore::unsavedChanges() const {
    if (!waiting_ || !baseline_) return {};
    try {
        return SettingsFileRead::describeChanges(changeBase(), storedJson());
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
