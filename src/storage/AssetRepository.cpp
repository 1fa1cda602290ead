#include "storage/AssetRepository.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AtomicJSONFile.h"
#include "foundation/PathComponent.h"
#include "platform/Files.h"
#include "platform/SHA256.h"
#include "platform/UUID.h"
#include "storage/AssetResolver.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr size_t chunkSize = 1 << 20;

std::function<void(const fs::path&)>& beforePlacing() {
    static std::function<void(const fs::path&)> probe;
    return probe;
}

// A copy of `source` waiting beside `target` under a temporary name, flushed to disk and checked
// against `expectedDigest` (the source may have changed since it was hashed). It takes the target's
// name only when placed: never over another file, or, when `replacing`, over the file there in one
// step, which is kept aside until the copy goes so that taking the copy back restores it. Removed
// unless placed. Throws RepoError::copyFailed.
class StagedCopy {
public:
    StagedCopy(const fs::path& source, fs::path target, const std::string& expectedDigest, bool replacing = false)
        : sourcePath_(source.string()), target_(std::move(target)), replacing_(replacing) {
        FileDescriptor in;
        in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (in.fd < 0) fail(errno);

        std::string temp =
            (target_.parent_path() / (temporaryFileStem(target_.filename().string()) + "XXXXXX")).string();
        FileDescriptor out;
        out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (out.fd < 0) fail(errno);
        temp_ = std::move(temp);
        try {
            ::fchmod(out.fd, 0644);
            SHA256 hasher;
            std::vector<char> buffer(chunkSize);
            for (;;) {
                const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
                if (got < 0) {
                    if (errno == EINTR) continue;
                    fail(errno);
                }
                if (got == 0) break;
                hasher.update(buffer.data(), static_cast<size_t>(got));
                if (!writeAll(out.fd, std::string_view(buffer.data(), static_cast<size_t>(got)))) fail(errno);
            }
            if (hasher.finishHex() != expectedDigest) fail("源文件在收编过程中被修改");
            if (fsyncRetrying(out.fd) != 0) fail(errno);
        } catch (...) {
            ::unlink(temp_.c_str());  // no destructor runs for an object never made
            throw;
        }
    }
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    ~StagedCopy() {
        if (!temp_.empty()) ::unlink(temp_.c_str());
        if (!kept_.empty()) ::unlink(kept_.c_str());
    }

    void place() {
        if (beforePlacing()) beforePlacing()(target_);
        int code = 0;
        if (!replacing_) {
            code = renameWithoutReplacing(temp_, target_);
        } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
            kept_ = temp_;  // the file that held the name now lies under the temporary one
        } else {
            code = errno;
            // The file gone meanwhile: nothing to keep. A file system without exchanges: replaced
            // in one step, with nothing to restore.
            if (code == ENOENT) code = renameWithoutReplacing(temp_, target_);
            else if ((code == EINVAL || code == ENOSYS) && ::rename(temp_.c_str(), target_.c_str()) == 0) code = 0;
        }
        if (code != 0) fail(code);
        temp_.clear();
        placed_ = true;
        syncFolder(target_.parent_path());
    }

    // Gives the name back what it held before place(): nothing, or the file kept aside.
    void takeBack() noexcept {
        if (!placed_) return;
        placed_ = false;
        if (!kept_.empty()) {
            if (::rename(kept_.c_str(), target_.c_str()) == 0) kept_.clear();
        } else if (!replacing_) {
            ::unlink(target_.c_str());
        }
    }

private:
    [[noreturn]] void fail(int code) const { fail(systemErrorText(code)); }
    [[noreturn]] void fail(const std::string& why) const {
        throw AssetRepository::RepoError::copyFailed(sourcePath_, why);
    }

    std::string sourcePath_;
    fs::path target_;
    bool replacing_;
    bool placed_ = false;
    std::string temp_;
    std::string kept_;
};

void copyVerified(const fs::path& source, const fs::path& target, const std::string& expectedDigest) {
    StagedCopy(source, target, expectedDigest).place();
}

}  // namespace

// --- Kind and Entry ------------------------------------------------------------------------

std::string_view toString(AssetRepository::Kind kind) {
    return kind == AssetRepository::Kind::audio ? "audio" : "vocalRender";
}

std::optional<AssetRepository::Kind> assetKindFromString(std::string_view text) {
    if (text == "audio") return AssetRepository::Kind::audio;
    if (text == "vocalRender") return AssetRepository::Kind::vocalRender;
    return std::nullopt;
}

AssetRepository::Entry::Entry(std::string assetID, std::string sha256, std::string origName, Kind kind, int64_t bytes,
                              std::string fileName)
    : assetID(std::move(assetID)), sha256(std::move(sha256)), origName(std::move(origName)), kind(kind), bytes(bytes),
      fileName(std::move(fileName)) {}

Json AssetRepository::Entry::toJson() const {
    return Json{{"assetID", assetID},     {"sha256", sha256}, {"origName", origName},
                {"kind", toString(kind)}, {"bytes", bytes},   {"fileName", fileName}};
}

AssetRepository::Entry AssetRepository::Entry::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    Entry e;
    e.assetID = reader.require<std::string>("assetID");
    e.sha256 = reader.require<std::string>("sha256");
    e.origName = reader.require<std::string>("origName");
    e.kind = reader.requireEnum<Kind>("kind", assetKindFromString);
    e.bytes = reader.require<int64_t>("bytes");
    e.fileName = reader.require<std::string>("fileName");
    if (!pathcomponent::isPlain(e.fileName)) reader.fail("fileName", "not a single file name");
    return e;
}

// --- Errors --------------------------------------------------------------------------------

AssetRepository::RepoError::RepoError(Case c, std::string message, std::string path, std::string underlying)
    : Error(std::move(message)), case_(c), path_(std::move(path)), underlying_(std::move(underlying)) {}

AssetRepository::RepoError AssetRepository::RepoError::sourceMissing(std::string path) {
    std::string message = "资产源文件不存在：" + path;
    return RepoError(Case::sourceMissing, std::move(message), std::move(path), {});
}

AssetRepository::RepoError AssetRepository::RepoError::unreadableSource(std::string path) {
    std::string message = "资产源文件不可读：" + path;
    return RepoError(Case::unreadableSource, std::move(message), std::move(path), {});
}

AssetRepository::RepoError AssetRepository::RepoError::copyFailed(std::string path, std::string underlying) {
    std::string message = "资产收编拷贝失败：" + path + "（" + underlying + "）";
    return RepoError(Case::copyFailed, std::move(message), std::move(path), std::move(underlying));
}

AssetRepository::RepoError AssetRepository::RepoError::manifestUnreadable(std::string path, std::string underlying) {
    std::string message = "资产清单无法读取，已停止收编以免覆盖：" + path + "（" + underlying + "）";
    return RepoError(Case::manifestUnreadable, std::move(message), std::move(path), std::move(underlying));
}

std::string AssetRepository::RepoError::describe() const {
    switch (case_) {
        case Case::sourceMissing: return "sourceMissing(path: \"" + path_ + "\")";
        case Case::unreadableSource: return "unreadableSource(path: \"" + path_ + "\")";
        case Case::copyFailed: return "copyFailed(path: \"" + path_ + "\", underlying: \"" + underlying_ + "\")";
        case Case::manifestUnreadable:
            return "manifestUnreadable(path: \"" + path_ + "\", underlying: \"" + underlying_ + "\")";
    }
    return "unknown";
}

// --- Files ---------------------------------------------------------------------------------

fs::path AssetRepository::assetsDirectory(const fs::path& projectRoot) { return projectRoot / "assets"; }
fs::path AssetRepository::manifestURL(const fs::path& projectRoot) {
    return assetsDirectory(projectRoot) / "manifest.json";
}

std::optional<fs::path> AssetRepository::storedFile(const Entry& entry, const fs::path& projectRoot) {
    if (!pathcomponent::isPlain(entry.fileName)) return std::nullopt;
    return assetsDirectory(projectRoot) / entry.fileName;
}

std::vector<AssetRepository::Entry> AssetRepository::decodeEntries(std::string_view bytes) {
    const Json value = json::parse(bytes);
    if (!value.is_array()) throw JsonError({}, "the manifest is not a list");
    std::vector<Entry> entries;
    entries.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i)
        entries.push_back(Entry::fromJson(value[i], "[" + std::to_string(i) + "]"));
    return entries;
}

std::vector<AssetRepository::Entry> AssetRepository::loadEntriesChecked(const fs::path& projectRoot) {
    const fs::path manifest = manifestURL(projectRoot);
    std::error_code ec;
    const fs::file_status status = fs::status(manifest, ec);
    if (status.type() == fs::file_type::not_found) return {};
    try {
        return decodeEntries(readFile(manifest, maxManifestBytes));
    } catch (const Error& e) {
        throw RepoError::manifestUnreadable(manifest.string(), e.what());
    }
}

std::vector<AssetRepository::Entry> AssetRepository::loadEntries(const fs::path& projectRoot) {
    try {
        return loadEntriesChecked(projectRoot);
    } catch (const RepoError&) {
        return {};
    }
}

std::string AssetRepository::encodeEntries(const std::vector<Entry>& entries) {
    Json list = Json::array();
    for (const Entry& e : entries) list.push_back(e.toJson());
    return AtomicJSONFile::encode(list);
}

void AssetRepository::writeEntries(const std::vector<Entry>& entries, const fs::path& projectRoot) {
    struct Invalidate {
        ~Invalidate() { AssetResolver::invalidateExistenceCache(); }
    } invalidate;
    const std::string bytes = encodeEntries(entries);
    const fs::path folder = assetsDirectory(projectRoot);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw FileError(folder, "Could not create the folder", ec.value());
    AtomicJSONFile::write(bytes, manifestURL(projectRoot));
}

std::optional<std::string> AssetRepository::sha256Hex(const fs::path& file) {
    try {
        return SHA256::hashFileHex(file);
    } catch (const SHA256Error&) {
        return std::nullopt;  // a digest of part of the file would name content that is not the file's
    }
}

bool AssetRepository::verify(const Entry& entry, const fs::path& projectRoot) {
    const auto file = storedFile(entry, projectRoot);
    if (!file) return false;
    const auto digest = sha256Hex(*file);
    return digest && *digest == entry.sha256;
}

namespace {

struct CheckedSource {
    std::string digest;
    int64_t bytes = 0;
};

// A regular file that can be read whole. Throws RepoError.
CheckedSource checkedSource(const fs::path& source) {
    const std::string sourcePath = source.string();
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw AssetRepository::RepoError::sourceMissing(sourcePath);
        throw AssetRepository::RepoError::unreadableSource(sourcePath);
    }
    if (!S_ISREG(info.st_mode)) throw AssetRepository::RepoError::unreadableSource(sourcePath);
    auto digest = AssetRepository::sha256Hex(source);
    if (!digest) throw AssetRepository::RepoError::unreadableSource(sourcePath);
    return {std::move(*digest), static_cast<int64_t>(info.st_size)};
}

// The name a source file goes by: a temporary file of the writers' naming stands for the file it
// was to become ("demo-loop.wav"), whose name is the one that tells what the content is.
std::string nameStoodFor(const std::string& fileName) { return atomicWriteTarget(fileName).value_or(fileName); }

// ".WAV", or empty: "name." and ".hidden" have none.
std::string extensionOf(const std::string& fileName) {
    std::string extension = fs::path(fileName).extension().string();
    if (extension == ".") extension.clear();
    return extension;
}

AssetRepository::Entry newEntry(const fs::path& source, AssetRepository::Kind kind,
                                const std::optional<std::string>& origName, CheckedSource checked) {
    std::string assetID = UUID::random().string().substr(0, 12);
    const std::string sourceName = nameStoodFor(source.filename().string());
    std::string fileName = assetID + extensionOf(sourceName);
    return {std::move(assetID), std::move(checked.digest), origName ? *origName : sourceName, kind,
            checked.bytes,      std::move(fileName)};
}

// The stored name an entry should have when an earlier version named its file after a temporary
// source ("0A1B2C3D-4E5.qarn-tmp-…"): the identifier and the extension of the name the source
// stood for, which the display name keeps. Nothing for other entries, or when that name has no
// plain extension of letters and digits.
std::optional<std::string> repairedFileName(const AssetRepository::Entry& entry) {
    const std::string_view name = entry.fileName;
    if (entry.assetID.empty() || !name.starts_with(entry.assetID) ||
        !name.substr(entry.assetID.size()).starts_with(temporaryFileMarker))
        return std::nullopt;
    const std::string extension = extensionOf(nameStoodFor(entry.origName));
    const bool plain = extension.size() > 1 && std::all_of(extension.begin() + 1, extension.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                       });
    if (!plain) return std::nullopt;
    return entry.assetID + extension;
}

bool sameFile(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && S_ISREG(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::string AssetRepository::collect(const fs::path& source, Kind kind, const std::optional<std::string>& origName,
                                     const fs::path& projectRoot) {
    const std::string sourcePath = source.string();
    std::error_code ec;
    CheckedSource checked = checkedSource(source);
    std::vector<Entry> entries = loadEntriesChecked(projectRoot);
    for (const Entry& e : entries) {
        if (e.sha256 != checked.digest) continue;
        const fs::path stored = *storedFile(e, projectRoot);  // decoded names are plain
        if (!existsNoFollow(stored)) {
            fs::create_directories(assetsDirectory(projectRoot), ec);
            if (ec) throw RepoError::copyFailed(sourcePath, ec.message());
            copyVerified(source, stored, checked.digest);
            AssetResolver::invalidateExistenceCache();
        }
        return e.assetID;
    }

    Entry entry = newEntry(source, kind, origName, std::move(checked));
    fs::create_directories(assetsDirectory(projectRoot), ec);
    if (ec) throw RepoError::copyFailed(sourcePath, ec.message());
    const fs::path stored = assetsDirectory(projectRoot) / entry.fileName;
    // The manifest names the file before the copy takes its name: a run stopped in between leaves
    // an entry whose file is missing, which collecting the content again restores, and a
    // temporary file that opening the project removes; never a stored file that no entry names.
    if (existsNoFollow(stored)) throw RepoError::copyFailed(sourcePath, systemErrorText(EEXIST));
    StagedCopy copy(source, stored, entry.sha256);
    std::string assetID = entry.assetID;
    entries.push_back(std::move(entry));
    writeEntries(entries, projectRoot);
    try {
        copy.place();
    } catch (const RepoError&) {
        entries.pop_back();
        try {
            writeEntries(entries, projectRoot);
        } catch (const std::exception&) {
            // The entry stays, naming a missing file: known content that a later collection restores.
        }
        throw;
    }
    return assetID;
}

size_t AssetRepository::repairTemporaryFileNames(const fs::path& projectRoot) {
    std::vector<Entry> entries;
    try {
        entries = loadEntriesChecked(projectRoot);
    } catch (const RepoError&) {
        return 0;  // a manifest that cannot be read is left as it is
    }
    const fs::path folder = assetsDirectory(projectRoot);
    std::set<std::string> named;
    for (const Entry& e : entries) named.insert(e.fileName);

    // Each file gets its new name as a second link first, so that the manifest names an existing
    // file whenever the work stops; the old names go once the manifest no longer names them. A file
    // system without links keeps the old names.
    std::vector<fs::path> linked;
    std::vector<fs::path> oldNames;
    size_t repaired = 0;
    for (Entry& e : entries) {
        const std::optional<std::string> fileName = repairedFileName(e);
        if (!fileName || named.contains(*fileName)) continue;
        const fs::path from = folder / e.fileName;
        const fs::path to = folder / *fileName;
        if (existsNoFollow(from)) {
            // A link made by a repair that stopped before the manifest was written is taken as it is.
            const bool reused = sameFile(from, to);
            if (!reused && ::link(from.c_str(), to.c_str()) != 0) continue;
            if (!reused) linked.push_back(to);
            oldNames.push_back(from);
        } else if (existsNoFollow(to)) {
            continue;  // another file holds the name
        }
        named.insert(*fileName);
        e.fileName = *fileName;
        ++repaired;
    }
    if (repaired > 0) {
        try {
            writeEntries(entries, projectRoot);
        } catch (const std::exception&) {
            for (const fs::path& file : linked) ::unlink(file.c_str());
            return 0;
        }
    }
    // Old names that a repair stopped after its manifest write left: second links of stored files.
    std::map<std::string, std::string, std::less<>> storedByID;
    for (const Entry& e : entries) storedByID.emplace(e.assetID, e.fileName);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t marker = name.find(temporaryFileMarker);
        if (marker == std::string::npos || named.contains(name)) continue;
        const auto stored = storedByID.find(std::string_view(name).substr(0, marker));
        if (stored != storedByID.end() && sameFile(it->path(), folder / stored->second)) oldNames.push_back(it->path());
    }
    for (const fs::path& file : oldNames) ::unlink(file.c_str());
    if (!oldNames.empty()) syncFolder(folder);
    return repaired;
}

AssetRepository::Entry AssetRepository::entryFor(const fs::path& source, Kind kind,
                                                 const std::optional<std::string>& origName,
                                                 std::vector<Entry>& entries) {
    CheckedSource checked = checkedSource(source);
    for (const Entry& e : entries)
        if (e.sha256 == checked.digest) return e;
    entries.push_back(newEntry(source, kind, origName, std::move(checked)));
    return entries.back();
}

void AssetRepository::copyEntries(const std::set<std::string>& assetIDs, const fs::path& from, const fs::path& to) {
    const std::vector<Entry> source = loadEntriesChecked(from);
    std::vector<Entry> target = loadEntriesChecked(to);
    std::list<StagedCopy> copies;
    bool changed = false;
    for (const Entry& entry : source) {
        if (!assetIDs.contains(entry.assetID)) continue;
        const auto file = storedFile(entry, from);
        // A stored file already missing here has nothing to bring along.
        if (!file || !existsNoFollow(*file)) continue;
        const auto known = std::find_if(target.begin(), target.end(),
                                        [&](const Entry& e) { return e.assetID == entry.assetID; });
        if (known != target.end() && *known == entry && verify(entry, to)) continue;
        const fs::path stored = *storedFile(entry, to);
        std::error_code ec;
        fs::create_directories(assetsDirectory(to), ec);
        if (ec) throw RepoError::copyFailed(file->string(), ec.message());
        bool replacing = false;
        if (existsNoFollow(stored) && !verify(entry, to)) {
            // Other content under the name is replaced only with the target's entry that names it.
            if (known == target.end() || known->fileName != entry.fileName)
                throw RepoError::copyFailed(file->string(), "另一个文件已占用 " + stored.string());
            replacing = true;
        }
        if (replacing || !existsNoFollow(stored)) copies.emplace_back(*file, stored, entry.sha256, replacing);
        if (known != target.end()) *known = entry;
        else target.push_back(entry);
        changed = true;
    }
    if (!changed) return;
    // The copies take their names before the manifest names them, so that it never names a file
    // that is not there; a failure gives every name back what it held and leaves the manifest as
    // it was. A stop in between leaves checked copies that no entry names yet, which copying the
    // entries again takes as they are.
    try {
        for (StagedCopy& copy : copies) copy.place();
        writeEntries(target, to);
    } catch (...) {
        for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) copy->takeBack();
        syncFolder(assetsDirectory(to));
        throw;
    }
}

void AssetRepository::setBeforePlacingForTesting(std::function<void(const fs::path&)> probe) {
    beforePlacing() = std::move(probe);
}

}  // namespace qarn
