#include "storage/AlternateTakeStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/PathComponent.h"
#include "platform/Files.h"
#include "storage/ConfinedFolder.h"
#include "storage/ProjectDocument.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// The picture's file name, when the interface name keeps it inside the "ui" folder.
std::optional<std::string> pictureFileName(const std::string& interface) {
    if (!pathcomponent::isPlain(interface)) return std::nullopt;
    std::string name = interface + ".png";
    if (!pathcomponent::isPlain(name)) return std::nullopt;
    return name;
}

AlternateTake readRecord(const fs::path& takeFolder) {
    const std::string bytes = readFile(takeFolder / AlternateTakeStore::recordFileName,
                                       ProjectDocument::maxDocumentBytes);
    return AlternateTake::fromJson(json::parse(bytes));
}

// A capture under way, possibly another program's, and a sync tool filling the folder touch it
// within seconds; one left alone this long is given up.
constexpr int64_t abandonedAfterSeconds = 24 * 60 * 60;

// Whether neither the folder nor anything in it was modified lately. Anything that cannot be
// looked at counts as recent.
bool leftAlone(const fs::path& folder) {
    const int64_t before = static_cast<int64_t>(fileClockNow().tv_sec) - abandonedAfterSeconds;
    const auto old = [before](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && static_cast<int64_t>(info.st_mtim.tv_sec) < before;
    };
    if (!old(folder)) return false;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);  // links are not followed
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!old(it->path())) return false;
    return !ec;
}

// A take folder without a record is a capture cut short: the record is written last. Only
// folders named as takes are, only when no record is there at all (an unreadable one may be
// another version's), and only once nothing has touched them for a day: until then a capture may
// still be writing it.
void removeIfUnfinished(const fs::path& folder) {
    std::error_code ec;
    if (!UUID::fromString(folder.filename().string()) || !fs::is_directory(fs::symlink_status(folder, ec))) return;
    // Not found only: a record that cannot be looked at counts as there.
    if (fs::symlink_status(folder / AlternateTakeStore::recordFileName, ec).type() != fs::file_type::not_found) return;
    if (!leftAlone(folder)) return;
    fs::remove_all(folder, ec);
    if (ec) return;
    Logger::info("[AlternateTakeStore] 已移除未写完的快照文件夹 " + folder.filename().string());
}

}  // namespace

fs::path AlternateTakeStore::takeDirectory(const UUID& takeID, const fs::path& projectRoot) {
    return ProjectDocument::takesDirectory(projectRoot) / takeID.string();
}

AlternateTake AlternateTakeStore::capture(const Arrangement& arrangement, const fs::path& projectRoot,
                                          const AlternateTake& metadata) {
    const std::string document = AtomicJSONFile::encode(
        ProjectDocument::Snapshot(ProjectDocument::currentVersion, arrangement).toJson());
    const std::string record = AtomicJSONFile::encode(metadata.toJson());

    const fs::path folder = takeDirectory(metadata.id, projectRoot);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw FileError(folder, "Could not create the folder", ec.value());

    // The record is what makes a take visible, so it goes last.
    AtomicJSONFile::write(document, folder / documentFileName);
    AtomicJSONFile::write(record, folder / recordFileName);
    return metadata;
}

std::vector<AlternateTake> AlternateTakeStore::listTakes(const fs::path& projectRoot) {
    std::vector<std::string> names;
    const fs::path takes = ProjectDocument::takesDirectory(projectRoot);
    std::error_code ec;
    fs::directory_iterator it(takes, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!name.starts_with(".")) names.push_back(std::move(name));
    }
    // The system gives no listing order; names make ties between equal times repeatable.
    std::sort(names.begin(), names.end());

    std::vector<AlternateTake> result;
    for (const std::string& name : names) {
        try {
            result.push_back(readRecord(takes / name));
        } catch (const std::exception&) {
            // Unreadable entries, plain files included, are simply not takes.
            removeIfUnfinished(takes / name);
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const AlternateTake& a, const AlternateTake& b) {
        return a.createdAt.timeIntervalSinceReferenceDate() < b.createdAt.timeIntervalSinceReferenceDate();
    });
    return result;
}

Arrangement AlternateTakeStore::loadArrangement(const UUID& takeID, const fs::path& projectRoot) {
    const std::string bytes = readFile(takeDirectory(takeID, projectRoot) / documentFileName,
                                       ProjectDocument::maxDocumentBytes);
    return ProjectDocument::Snapshot::decode(bytes).arrangement;
}

std::optional<Arrangement> AlternateTakeStore::latestArrangement(const fs::path& projectRoot) {
    const std::vector<AlternateTake> takes = listTakes(projectRoot);
    if (takes.empty()) return std::nullopt;
    try {
        return loadArrangement(takes.back().id, projectRoot);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AlternateTakeStore::updateMetadata(const AlternateTake& take, const fs::path& projectRoot) {
    AtomicJSONFile::writeJSON(take.toJson(), takeDirectory(take.id, projectRoot) / recordFileName);
}

void AlternateTakeStore::deleteTake(const UUID& takeID, const fs::path& projectRoot) {
    const fs::path folder = takeDirectory(takeID, projectRoot);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) throw FileError(folder, "Could not remove the take", ec ? ec.value() : ENOENT);
    fs::remove_all(folder, ec);
    if (ec) throw FileError(folder, "Could not remove the take", ec.value());
}

fs::path AlternateTakeStore::uiPNGURL(const UUID& takeID, const std::string& interface, const fs::path& projectRoot) {
    const auto name = pictureFileName(interface);
    if (!name) return {};
    return takeDirectory(takeID, projectRoot) / picturesDirectoryName / *name;
}

void AlternateTakeStore::writeUIPNG(std::string_view bytes, const UUID& takeID, const std::string& interface,
                                    const fs::path& projectRoot) {
    const auto name = pictureFileName(interface);
    if (!name) return;
    try {
        ConfinedFolder pictures(takeDirectory(takeID, projectRoot) / picturesDirectoryName, true);
        pictures.writeFile({*name}, bytes);
    } catch (const std::exception&) {
        // Pictures are decoration; a take without one is still whole.
    }
}

}  // namespace qarn
