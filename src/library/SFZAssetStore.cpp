/*
 * Indexes the instrument tree by walking family folders, bank folders and files, then publishes
 * the entries and the refusals as two immutable values. Lookups work on a snapshot of the last
 * published manifest, which is empty until the first scan. The root folder has its own mutex,
 * apart from the locks of the published values, and scan copies it once at the start. The
 * process-wide store sits behind a separate lock, together with the stores it has replaced.
 */
#include "library/SFZAssetStore.h"

#include <algorithm>
#include <system_error>

#include "library/SoundLibraryPaths.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

struct SFZTreeEntry {
    std::string name;
    // Used for ordering only; parsing and issue texts take `name` as it is on disk.
    std::string sortKey;
    fs::path path;
    bool isFolder = false;
};

// A folder's entries, hidden ones included; the error when it cannot be listed.
std::vector<SFZTreeEntry> sfzTreeList(const fs::path& folder, std::error_code& ec) {
    std::vector<SFZTreeEntry> out;
    fs::directory_iterator it(folder, ec);
    // increment(ec) reports a failure in the middle of the listing through `ec` instead of
    // throwing, which ends the loop.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        SFZTreeEntry entry;
        entry.path = it->path();
        entry.name = entry.path.filename().string();
        // Code-point order of the composed form; a name that is not UTF-8 sorts by its bytes.
        entry.sortKey = unicode::isValidUTF8(entry.name) ? unicode::normalizedNFC(entry.name) : entry.name;
        // A separate code, so an entry whose kind cannot be read counts as no folder and does not
        // fail the whole listing.
        std::error_code kind;
        entry.isFolder = it->is_directory(kind);
        out.push_back(std::move(entry));
    }
    // A listing that broke off is dropped whole, so that no caller indexes half a folder.
    if (ec) out.clear();
    return out;
}

void sfzTreeSort(std::vector<SFZTreeEntry>& entries) {
    // Text order, not number order: "10" comes before "2". Names with equal keys keep their
    // listing order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SFZTreeEntry& a, const SFZTreeEntry& b) { return a.sortKey < b.sortKey; });
}

// ASCII digits after at most one sign; "-" only for zero; leading zeros allowed; above `max`
// (overflow included) is no number.
std::optional<uint32_t> sfzTreeNumber(std::string_view text, uint32_t max) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Also refuses a sign with nothing after it.
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Cannot overflow with the limits used here: `value` is at most `max` before each step,
        // and 65535 * 10 + 9 is 655355 + 4, far below the 32-bit limit.
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    // "-0" is accepted as 0, "-1" is refused.
    if (negative && value != 0) return std::nullopt;
    return value;
}

// The name without its last extension when that extension is "sfz" in any letter case.
std::optional<std::string_view> sfzTreeStem(std::string_view name) {
    const size_t dot = name.rfind('.');
    // A dot in first place gives no stem, so ".sfz" alone is refused.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (extension.size() != 3) return std::nullopt;
    constexpr std::string_view sfz = "sfz";
    for (size_t i = 0; i < 3; ++i) {
        const char c = extension[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != sfz[i]) return std::nullopt;
    }
    // A view into the caller's text, which has to outlive it. "a.b.SFZ" gives "a.b".
    return name.substr(0, dot);
}

std::mutex& sfzSharedLock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<SFZAssetStore>& sfzSharedSlot() {
    static std::unique_ptr<SFZAssetStore> store;
    return store;
}

// Keeps replaced stores until the process ends, because shared() hands out plain references that
// would otherwise dangle.
std::vector<std::unique_ptr<SFZAssetStore>>& sfzRetiredStores() {
    static std::vector<std::unique_ptr<SFZAssetStore>> retired;
    return retired;
}

}  // namespace

// Both boxes start with an empty value instead of a null pointer, so readers can dereference them
// before the first scan. A root taken from SoundLibraryPaths is resolved once, here.
SFZAssetStore::SFZAssetStore(std::optional<fs::path> baseDirectory)
    : manifest_(std::make_shared<LockedBox<std::shared_ptr<const SFZManifest>>>(std::make_shared<const SFZManifest>())),
      issues_(std::make_shared<LockedBox<std::shared_ptr<const std::vector<std::string>>>>(
          std::make_shared<const std::vector<std::string>>())),
      baseDirectory_(baseDirectory ? *baseDirectory : SoundLibraryPaths::resolveRoot()) {}

SFZAssetStore& SFZAssetStore::shared() {
    // Held over the test and the creation, so that two first callers get the same store.
    std::lock_guard guard(sfzSharedLock());
    auto& slot = sfzSharedSlot();
    if (!slot) slot = std::make_unique<SFZAssetStore>();
    return *slot;
}

void SFZAssetStore::resetForTesting() {
    std::lock_guard guard(sfzSharedLock());
    // Moving the pointer out leaves the slot null, which makes the next shared() build a new store
    // that has not scanned yet.
    if (sfzSharedSlot()) sfzRetiredStores().push_back(std::move(sfzSharedSlot()));
}

std::shared_ptr<const SFZManifest> SFZAssetStore::manifestSnapshot() const {
    // Copies only the pointer under the lock. The copy keeps that manifest alive after a later
    // scan has swapped in another.
    return manifest_->withLock([](const std::shared_ptr<const SFZManifest>& m) { return m; });
}

std::vector<std::string> SFZAssetStore::issues() const {
    return *issues_->withLock([](const std::shared_ptr<const std::vector<std::string>>& i) { return i; });
}

fs::path SFZAssetStore::baseDirectory() const {
    std::lock_guard guard(baseLock_);
    return baseDirectory_;
}

void SFZAssetStore::setLibraryDirectory(const fs::path& folder) {
    {
        // Released before scan(), which locks the same mutex through baseDirectory(); that mutex
        // is not recursive.
        std::lock_guard guard(baseLock_);
        baseDirectory_ = folder;
    }
    scan();
}

SFZAssetStore::ScanResult SFZAssetStore::scan() {
    const fs::path root = baseDirectory();
    ScanResult result;
    std::vector<std::string>& issues = result.issues;
    for (const InstrumentFamily family : instrument_family::allCases) {
        const std::string familyName(toString(family));
        const fs::path familyFolder = root / familyName;
        std::error_code ec;
        // A family without a folder is normal and leaves no issue.
        if (!fs::exists(familyFolder, ec)) continue;
        std::vector<SFZTreeEntry> banks = sfzTreeList(familyFolder, ec);
        if (ec) {
            issues.push_back(familyName + ": 读取目录失败 " + ec.message());
            continue;
        }
        // Loose files and the "samples" folder are dropped without an issue; any other folder has
        // to carry a bank number.
        std::erase_if(banks, [](const SFZTreeEntry& e) { return !e.isFolder || e.name == "samples"; });
        // Sorted, so that two folders naming one bank settle their clashes the same way every time.
        sfzTreeSort(banks);
        for (const SFZTreeEntry& bankFolder : banks) {
            // Leading zeros are allowed, so "0" and "000" both mean bank 0. "0" sorts first, so
            // its file wins when both folders hold the same program.
            const std::optional<uint32_t> bank = sfzTreeNumber(bankFolder.name, 65535);
            if (!bank) {
                issues.push_back(familyName + "/" + bankFolder.name + ": bank 目录名非数字，忽略");
                continue;
            }
            std::vector<SFZTreeEntry> files = sfzTreeList(bankFolder.path, ec);
            if (ec) {
                issues.push_back(familyName + "/" + bankFolder.name + ": 读取失败 " + ec.message());
                continue;
            }
            std::erase_if(files, [](const SFZTreeEntry& e) { return !sfzTreeStem(e.name); });
            sfzTreeSort(files);
            for (const SFZTreeEntry& file : files) {
                // Views into `file.name`, valid for this turn of the loop; the name is copied into
                // the entry below.
                const std::string_view stem = *sfzTreeStem(file.name);
                // Only the first underscore splits: "001_Grand_Piano.sfz" gives program 1 and the
                // name "Grand_Piano".
                const size_t underscore = stem.find('_');
                const std::optional<uint32_t> number = underscore == std::string_view::npos
                                                           ? std::nullopt
                                                           : sfzTreeNumber(stem.substr(0, underscore), 255);
                if (!number) {
                    issues.push_back(file.name + ": 文件名非 NNN_{名称}.sfz，忽略（不猜测）");
                    continue;
                }
                // The wider limit of 255 above separates two refusals: 128 to 255 is reported as
                // out of range, while 256 and up is reported as a malformed name.
                if (*number > 127) {
                    issues.push_back(file.name + ": program=" + std::to_string(*number) + " 越界（0-127），拒绝");
                    continue;
                }
                const std::string_view name = stem.substr(underscore + 1);
                if (name.empty()) {
                    issues.push_back(file.name + ": 名称为空，忽略");
                    continue;
                }
                // Both casts keep the value, since the bank is at most 65535 and the program at
                // most 127 by now.
                const auto bank16 = static_cast<uint16_t>(*bank);
                const auto program = static_cast<uint8_t>(*number);
                const bool taken = std::any_of(result.assets.begin(), result.assets.end(), [&](const SFZAsset& a) {
                    return a.family == family && a.bank == bank16 && a.program == program;
                });
                if (taken) {
                    issues.push_back(familyName + ": (bank=" + std::to_string(*bank) +
                                     ", program=" + std::to_string(*number) + ") 重号，拒绝 " + file.name);
                    continue;
                }
                result.assets.push_back(
                    SFZAsset{family, bank16, program, std::string(name), bankFolder.path / file.name});
            }
        }
    }

    // Copied, not moved, because `result` is still returned to the caller.
    auto manifest = std::make_shared<const SFZManifest>(SFZManifest{result.assets});
    auto issueList = std::make_shared<const std::vector<std::string>>(result.issues);
    objectWillChange.send();
    // Sent before the swap: a subscriber that calls manifestSnapshot() during this call still gets
    // the old manifest and has to use the value it is sent.
    manifestChanges.send(*manifest);
    manifest_->withLock([&manifest](std::shared_ptr<const SFZManifest>& m) { m.swap(manifest); });
    objectWillChange.send();
    issuesChanges.send(*issueList);
    issues_->withLock([&issueList](std::shared_ptr<const std::vector<std::string>>& i) { i.swap(issueList); });
    // Raised last, so whoever sees the new revision also finds the new manifest and issues.
    revision_.fetch_add(1);
    // The replaced values are released here, outside the locks.
    return result;
}

std::optional<SFZAsset> SFZAssetStore::asset(InstrumentFamily family, uint16_t bank, uint8_t program) const {
    return manifestSnapshot()->asset(family, bank, program);
}

std::optional<fs::path> SFZAssetStore::url(InstrumentFamily family, uint16_t bank, uint8_t program) const {
    // Held in a local because find returns a pointer into this manifest; the path is copied out
    // before the manifest is let go.
    const auto manifest = manifestSnapshot();
    if (const SFZAsset* a = manifest->find(family, bank, program)) return a->fileURL;
    return std::nullopt;
}

namespace {

InstrumentFamily sfzTreeFamily(const SFZManifest& manifest, const std::string& instrumentCode, uint16_t bank,
                               uint8_t program) {
    // Decided without asking the manifest, so a drum answer does not mean that such a file exists.
    if (bank == 128 || instrumentCode == "drum") return InstrumentFamily::drum;
    const InstrumentFamily byCode = instrument_family::family(instrumentCode);
    if (manifest.find(byCode, bank, program)) return byCode;
    return instrument_family::family(program, false);
}

}  // namespace

InstrumentFamily SFZAssetStore::family(const std::string& instrumentCode, uint16_t bank, uint8_t program) const {
    return sfzTreeFamily(*manifestSnapshot(), instrumentCode, bank, program);
}

std::optional<fs::path> SFZAssetStore::url(const std::string& instrumentCode, uint16_t bank, uint8_t program) const {
    // One snapshot for both steps, so that a scan in between cannot mix two manifests.
    const auto manifest = manifestSnapshot();
    // The family is settled first and only that one is searched: bank 128, program 0 looks under
    // drum alone and gives nothing when no such entry exists.
    if (const SFZAsset* a = manifest->find(sfzTreeFamily(*manifest, instrumentCode, bank, program), bank, program))
        return a->fileURL;
    return std::nullopt;
}

}  // namespace qarn
