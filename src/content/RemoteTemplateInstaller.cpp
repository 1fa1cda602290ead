/*
 * Installs template projects from zip bytes or from a catalogue item; the item path downloads and
 * checks the body, then hands it to the zip path. There the bytes go to a temporary file, are
 * validated, unpacked into a staging folder, renamed into place and stamped with the revision. The
 * stamps on disk are the shared state: install decisions, the listing and removal all read them,
 * so a stamp is written after its project is in place. Refused input and failed writes surface as
 * InstallError.
 */
#include "content/RemoteTemplateInstaller.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "content/TemplatePackageValidator.h"
#include "foundation/AtomicJSONFile.h"
#include "model/catalogue/OfficialContentRules.h"
#include "platform/Files.h"
#include "platform/SHA256.h"
#include "platform/URLParts.h"
#include "platform/UUID.h"
#include "presets/PresetPackTool.h"
#include "storage/ContentPaths.h"
#include "storage/ZipArchive.h"

namespace qarn {

namespace fs = std::filesystem;
using RemoteTemplateInstaller::InstallError;

namespace {

std::string joinIssues(const std::vector<std::string>& issues) {
    std::string out = "模板包校验未过：\n";
    for (size_t i = 0; i < issues.size(); ++i) {
        if (i) out += "\n";
        out += "· " + issues[i];
    }
    return out;
}

// Deletes a file or a whole folder when the scope ends, on return and on throw alike. The
// error-code overload keeps file system errors from leaving the destructor.
struct RemoveOnExit {
    fs::path url;
    ~RemoveOnExit() {
        std::error_code ignored;
        if (!url.empty()) fs::remove_all(url, ignored);
    }
};

}  // namespace

// The base class is initialised before the members, so the message is built from text and issues
// while both still hold their contents; the moves come after.
InstallError::InstallError(Case kind, std::string text, std::vector<std::string> issues)
    : Error(kind == Case::rejected ? joinIssues(issues) : text), kind_(kind), text_(std::move(text)),
      issues_(std::move(issues)) {}

InstallError InstallError::invalid(std::string text) { return InstallError(Case::invalid, std::move(text), {}); }
InstallError InstallError::rejected(std::vector<std::string> issues) {
    return InstallError(Case::rejected, {}, std::move(issues));
}
InstallError InstallError::io(std::string text) { return InstallError(Case::io, std::move(text), {}); }

std::string InstallError::describe() const {
    switch (kind_) {
        case Case::invalid: return "invalid(" + text_ + ")";
        case Case::io: return "io(" + text_ + ")";
        case Case::rejected: break;
    }
    std::string out = "rejected(";
    for (size_t i = 0; i < issues_.size(); ++i) out += (i ? ", " : "") + issues_[i];
    return out + ")";
}

bool InstallError::operator==(const InstallError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && issues_ == other.issues_;
}

std::optional<int64_t> RemoteTemplateInstaller::parseInteger(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return std::nullopt;
    text = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
    // from_chars takes a minus sign but no plus, so one leading plus is dropped first: "+7" gives
    // 7, while "+" and "++7" give nothing.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: a value beyond int64_t sets the error, while "12a" parses as 12
    // without one and shows only in an end pointer short of the text's end.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

fs::path RemoteTemplateInstaller::install(const std::string& zipData, const std::string& entryID, int64_t revision,
                                          const Root& in) {
    if (!OfficialContentRules::isPlainDirectoryName(entryID)) {
        throw InstallError::invalid("模板 id 非法（单层目录名）：" + entryID);
    }
    if (revision < 1) throw InstallError::invalid("模板 revision 必须 ≥1（实得 " + std::to_string(revision) + "）");
    const fs::path demo = ContentPaths::demoProjectsDirectory(in);
    const fs::path target = demo / entryID;
    std::error_code error;
    // Document and stamp must both be there. With 5 stamped, a call for 4 or 5 returns here and
    // one for 6 goes on; a project that lost its arrangement.json is installed again.
    if (fs::is_regular_file(target / "arrangement.json", error)) {
        if (auto installed = installedRevision(entryID, in); installed && *installed >= revision) return target;
    }

    // The path is set before the write, so what a failed write leaves behind is deleted too. The
    // bytes need a file because the validator and ZipArchive::read take a path.
    RemoveOnExit package;
    package.url = fs::temp_directory_path(error) / ("qarn-tpl-" + UUID::random().string() + ".qarnzip");
    try {
        AtomicJSONFile::write(zipData, package.url);
    } catch (const std::exception& e) {
        throw InstallError::io(std::string("模板暂存失败：") + e.what());
    }

    if (auto rejected = refusals(package.url, entryID); !rejected.empty()) {
        throw InstallError::rejected(std::move(rejected));
    }

    std::vector<ZipArchive::Entry> entries;
    try {
        entries = ZipArchive::read(package.url, TemplatePackageValidator::maxPackageBytes);
    } catch (const std::exception& e) {
        throw InstallError::invalid(std::string("模板包不可读：") + e.what());
    }

    // Staging shares the target's parent folder, so the swap can be a rename instead of a copy.
    // After a successful swap this path is gone and the cleanup finds nothing.
    RemoveOnExit staging;
    staging.url = demo / (".staging-" + UUID::random().string());
    const std::string unpackFailed = "模板工程展开失败（" + entryID + "）：";
    try {
        fs::create_directories(staging.url);
        for (const auto& entry : entries) {
            // The validator reports both patterns as errors, so a package that has them is refused
            // before this point; here the entry is merely skipped.
            if (entry.path.find("..") != std::string::npos || (!entry.path.empty() && entry.path[0] == '/')) continue;
            // Only folders and regular files are made: nothing here can create a link.
            const fs::path file = staging.url / fs::path(entry.path).lexically_normal();
            fs::create_directories(file.parent_path());
            AtomicJSONFile::write(entry.data, file);
        }
    } catch (const std::exception& e) {
        throw InstallError::io(unpackFailed + e.what());
    }

    const std::string placeFailed = "模板工程就位失败（" + entryID + "）：";
    try {
        replaceDirectory(staging.url, target);
    } catch (const std::exception& e) {
        throw InstallError::io(placeFailed + e.what());
    }
    // Stamping comes last. If it fails, the new project stays in place under its former stamp, if
    // it had one; where that is older or missing, the next call installs again.
    try {
        const fs::path stamp = ContentPaths::remoteVersionStampURL(entryID, in);
        fs::create_directories(stamp.parent_path());
        AtomicJSONFile::write(std::to_string(revision), stamp);
    } catch (const std::exception& e) {
        throw InstallError::io(placeFailed + e.what());
    }
    return target;
}

std::vector<std::string> RemoteTemplateInstaller::refusals(const fs::path& package, const std::string& entryID) {
    std::vector<std::string> out;
    for (const auto& issue :
         TemplatePackageValidator::validate(package, entryID, PresetPackTool::builtinSoundIDSet())) {
        if (issue.severity == TemplatePackageValidator::Severity::error) out.push_back(issue.message);
    }
    return out;
}

void RemoteTemplateInstaller::checkDownloaded(const std::string& bytes, const std::string& entryID, int64_t sizeBytes,
                                              const std::string& sha256) {
    // The size is compared first, which spares the hash for a body of the wrong length and puts
    // both numbers in the message.
    if (static_cast<int64_t>(bytes.size()) != sizeBytes) {
        throw InstallError::invalid("模板大小失配（" + entryID + "）：" + std::to_string(bytes.size()) + " ≠ " +
                                    std::to_string(sizeBytes));
    }
    // Exact comparison: the service writes lower-case digits.
    if (SHA256::hashHex(bytes) != sha256) throw InstallError::invalid("模板 sha256 失配（" + entryID + "）");
}

std::optional<fs::path> RemoteTemplateInstaller::install(const OfficialContentItem& item,
                                                         const OfficialContentHTTPClient::Fetch& fetch,
                                                         const Root& in) {
    if (item.kind != OfficialContentKind::templateProject || item.deleted) return std::nullopt;
    const auto entryID = OfficialContentRules::templateEntryID(item.id);
    if (!entryID || !OfficialContentRules::isValidItemID(item.id)) return std::nullopt;
    std::error_code error;
    // Equality here, unlike the at-or-above test in the other overload: an item at 3 over a stamp
    // of 5 is downloaded and checked, then the other overload keeps the 5.
    if (installedRevision(*entryID, in) == item.revision &&
        fs::is_regular_file(ContentPaths::demoProjectsDirectory(in) / *entryID / "arrangement.json", error)) {
        return std::nullopt;
    }
    // From here on the item is a template that wants installing, so missing download data throws
    // instead of returning nothing.
    if (!item.url || !URLParts::parse(*item.url) || !item.sha256 || !item.sizeBytes || *item.sizeBytes < 0) {
        throw InstallError::invalid("模板条目缺下载地址/校验信息：" + *entryID);
    }
    OfficialContentHTTPRequest request;
    request.url = *item.url;
    request.timeout = OfficialContentHTTPClient::transferTimeout;
    // One byte past the size is enough to tell a wrong body.
    request.maxBodyBytes = static_cast<std::size_t>(*item.sizeBytes) + 1;
    std::string body;
    try {
        body = (fetch ? fetch : OfficialContentHTTPClient::Fetch(&OfficialContentHTTPClient::liveFetch))(request).body;
    } catch (const std::exception& e) {
        throw InstallError::io("模板下载失败（" + *entryID + "）：" + e.what());
    }
    // Covers a fetch that returns more than the cap. For a declared size of 100, a body of 500 is
    // cut to 101 and still fails the size check below.
    if (body.size() > *request.maxBodyBytes) body.resize(*request.maxBodyBytes);
    checkDownloaded(body, *entryID, *item.sizeBytes, *item.sha256);
    return install(body, *entryID, item.revision, in);
}

std::vector<std::string> RemoteTemplateInstaller::installedEntryIDs(const Root& in) {
    std::vector<std::string> out;
    std::error_code error;
    fs::directory_iterator it(ContentPaths::demoProjectsDirectory(in) / ".remote", error);
    if (error) return out;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::string name = it->path().filename().string();
        if (OfficialContentRules::isPlainDirectoryName(name)) out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A bad name, a stamp whose reading throws and text that is no integer all give nothing, which
// both install overloads take as not installed.
std::optional<int64_t> RemoteTemplateInstaller::installedRevision(const std::string& entryID, const Root& in) {
    if (!OfficialContentRules::isPlainDirectoryName(entryID)) return std::nullopt;
    try {
        return parseInteger(readFile(ContentPaths::remoteVersionStampURL(entryID, in), 4096));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RemoteTemplateInstaller::removeInstalled(const std::string& entryID, const Root& in) {
    if (!OfficialContentRules::isPlainDirectoryName(entryID)) return;
    const fs::path stamp = ContentPaths::remoteVersionStampURL(entryID, in);
    std::error_code error;
    if (!existsNoFollow(stamp)) return;
    // The project goes before the stamp: if the process stops between the two, the stamp is still
    // there and a later call can finish the removal.
    fs::remove_all(ContentPaths::demoProjectsDirectory(in) / entryID, error);
    fs::remove(stamp, error);
}

void RemoteTemplateInstaller::replaceDirectory(const fs::path& staging, const fs::path& target) {
    const fs::path backup = target.parent_path() / (".old-" + UUID::random().string());
    bool movedAside = false;
    // Renaming onto a folder that has content fails, so the old target has to step aside first. If
    // this rename throws, nothing has been changed yet.
    if (existsNoFollow(target)) {
        fs::rename(target, backup);
        movedAside = true;
    }
    try {
        fs::rename(staging, target);
    } catch (...) {
        // The restore takes an error code so that a second failure cannot replace the exception
        // being rethrown.
        std::error_code ignored;
        if (movedAside) fs::rename(backup, target, ignored);
        throw;
    }
    std::error_code ignored;
    if (movedAside) fs::remove_all(backup, ignored);
}

}  // namespace qarn
