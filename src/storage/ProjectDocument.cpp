#include "storage/ProjectDocument.h"

#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Logger.h"
#include "library/TrackSoundResolver.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "storage/AssetRepository.h"
#include "storage/AtomicJSONFile.h"

namespace qarn {

namespace fs = std::filesystem;

// --- Snapshot ------------------------------------------------------------------------------

Json ProjectDocument::Snapshot::toJson() const {
    return Json{{"projectVersion", projectVersion}, {"arrangement", arrangement.toJson()}};
}

ProjectDocument::Snapshot ProjectDocument::Snapshot::fromJson(const Json& value) {
    const JsonReader reader(value);
    const auto version = reader.require<int64_t>("projectVersion");
    const Json* arrangement = reader.find("arrangement");
    if (!arrangement) reader.fail("arrangement", "missing");
    return Snapshot(version, Arrangement::fromJson(*arrangement, reader.pathOf("arrangement")));
}

ProjectDocument::Snapshot ProjectDocument::Snapshot::decode(std::string_view bytes) {
    return fromJson(json::parse(bytes));
}

// --- Errors --------------------------------------------------------------------------------

ProjectDocument::LoadError::LoadError(Case c, std::string message, int64_t version)
    : Error(std::move(message)), case_(c), version_(version) {}

ProjectDocument::LoadError ProjectDocument::LoadError::unsupportedFutureVersion(int64_t version) {
    return LoadError(Case::unsupportedFutureVersion,
                     "工程由更新版本创建，请升级 Qarn 后再打开（档 projectVersion=" + std::to_string(version) +
                         "，本版支持 ≤" + std::to_string(currentVersion) + "）",
                     version);
}

ProjectDocument::LoadError ProjectDocument::LoadError::legacyAbsoluteFormat() {
    return LoadError(Case::legacyAbsoluteFormat,
                     "旧格式工程（绝对路径音频时代，2026-10 前）——本版不支持，请新建工程后重新导入音频", 0);
}

std::string ProjectDocument::LoadError::describe() const {
    if (case_ == Case::unsupportedFutureVersion) return "unsupportedFutureVersion(" + std::to_string(version_) + ")";
    return "legacyAbsoluteFormat";
}

ProjectDocument::SaveError::SaveError(std::string message, std::string path)
    : Error(std::move(message)), path_(std::move(path)) {}

ProjectDocument::SaveError ProjectDocument::SaveError::externalSourceMissing(std::string path) {
    std::string message = "音频源文件缺失，无法收编进工程：" + path + "——请移除缺失片段后重试";
    return SaveError(std::move(message), std::move(path));
}

std::string ProjectDocument::SaveError::describe() const { return "externalSourceMissing(path: \"" + path_ + "\")"; }

// --- Loading and saving ----------------------------------------------------------------------

ProjectDocument::Snapshot ProjectDocument::load(const fs::path& projectRoot) {
    const std::string bytes = readFile(arrangementFileURL(projectRoot), maxDocumentBytes);
    std::optional<Snapshot> snapshot;
    try {
        snapshot.emplace(Snapshot::decode(bytes));
    } catch (const JsonError&) {
        if (isLegacyAbsoluteFormat(bytes)) throw LoadError::legacyAbsoluteFormat();
        throw;
    }
    if (snapshot->projectVersion > currentVersion) throw LoadError::unsupportedFutureVersion(snapshot->projectVersion);
    return std::move(*snapshot);
}

void ProjectDocument::save(const Arrangement& arrangement, const fs::path& projectRoot,
                           const SoundLibraryStore& embeddedSoundLibrary) {
    Arrangement copy = arrangement;
    copy.embeddedSounds = TrackSoundResolver::collectEmbeddedSounds(copy, embeddedSoundLibrary);
    copy.usedUserSounds.clear();
    for (const Sound& sound : copy.embeddedSounds) copy.usedUserSounds.push_back(sound.id);

    std::error_code ec;
    fs::create_directories(projectRoot, ec);
    if (ec) throw FileError(projectRoot, "Could not create the folder", ec.value());

    collectExternalAssets(copy, projectRoot);
    const std::string bytes = AtomicJSONFile::encode(Snapshot(currentVersion, std::move(copy)).toJson());
    ProjectHistory::archiveCurrentIfNeeded(projectRoot, ProjectHistory::minInterval, ProjectHistory::keep);
    AtomicJSONFile::write(bytes, arrangementFileURL(projectRoot));
}

void ProjectDocument::collectExternalAssets(Arrangement& arrangement, const fs::path& projectRoot) {
    std::error_code ec;
    auto requireSource = [&](const std::string& path) {
        if (!fs::exists(path, ec)) throw SaveError::externalSourceMissing(path);
    };
    for (AudioTrackItem& track : arrangement.audioTracks) {
        for (AudioClip& clip : track.clips) {
            if (clip.asset().kind != ClipAssetRef::Kind::external) continue;
            const std::string path = clip.asset().value;
            requireSource(path);
            const std::string name = clip.name ? *clip.name : fs::path(path).filename().string();
            const std::string id = AssetRepository::collect(path, AssetRepository::Kind::audio, name, projectRoot);
            // Re-keys a pitch edit made for "e:" + the old path to "p:" + the new identifier.
            clip.setAsset(ClipAssetRef::project(id));
        }
    }
    for (Track& track : arrangement.tracks) {
        if (!track.vocalRender || track.vocalRender->kind != ClipAssetRef::Kind::external) continue;
        const std::string path = track.vocalRender->value;
        requireSource(path);
        const std::string name = track.customName ? *track.customName : "人声渲染";
        const std::string id = AssetRepository::collect(path, AssetRepository::Kind::vocalRender, name, projectRoot);
        track.vocalRender = ClipAssetRef::project(id);
    }
}

// --- Paths ---------------------------------------------------------------------------------

fs::path ProjectDocument::arrangementFileURL(const fs::path& projectRoot) { return projectRoot / "arrangement.json"; }
fs::path ProjectDocument::processedDirectory(const fs::path& projectRoot) { return projectRoot / "assets" / "processed"; }
fs::path ProjectDocument::recordingsDirectory(const fs::path& projectRoot) { return projectRoot / "assets" / "recordings"; }
fs::path ProjectDocument::takesDirectory(const fs::path& projectRoot) { return projectRoot / "takes"; }

bool ProjectDocument::isLegacyAbsoluteFormat(std::string_view bytes) {
    if (!unicode::isValidUTF8(bytes)) return false;
    return bytes.find("\"filePath\"") != std::string_view::npos ||
           bytes.find("\"vocalRenderPath\"") != std::string_view::npos;
}

namespace {

// The complete document among the atomic writer's temporary files for "arrangement.json": a save
// killed after its temporary file was flushed leaves one, a save killed earlier a part of one.
// The newest that decodes, or nothing.
std::optional<fs::path> writerLeftoverDocument(const fs::path& projectRoot) {
    std::optional<fs::path> best;
    fs::file_time_type bestTime;
    std::error_code ec;
    for (fs::directory_iterator it(projectRoot, ec), end; !ec && it != end; it.increment(ec)) {
        if (atomicWriteTarget(it->path().filename().string()) != "arrangement.json") continue;
        std::error_code statusError;
        if (!fs::is_regular_file(it->symlink_status(statusError)) || statusError) continue;
        const fs::file_time_type time = it->last_write_time(statusError);
        if (statusError) continue;
        if (best && (time < bestTime || (time == bestTime && it->path() < *best))) continue;
        try {
            ProjectDocument::Snapshot::decode(readFile(it->path(), ProjectDocument::maxDocumentBytes));
        } catch (const std::exception&) {
            continue;
        }
        best = it->path();
        bestTime = time;
    }
    return best;
}

// The folders of a project that the stores replace files in.
std::vector<fs::path> writerFolders(const fs::path& projectRoot) {
    const fs::path appData = projectRoot / ".appdata";
    std::vector<fs::path> out = {projectRoot, projectRoot / "history", projectRoot / "assets", appData,
                                 appData / "threads-archive"};
    for (const fs::path& parent : {appData / "threads", ProjectDocument::takesDirectory(projectRoot)}) {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code statusError;
            if (fs::is_directory(it->symlink_status(statusError)) && !statusError) out.push_back(it->path());
        }
    }
    return out;
}

}  // namespace

bool ProjectDocument::recoverTmpIfNeeded(const fs::path& projectRoot) {
    const fs::path document = arrangementFileURL(projectRoot);
    bool recovered = false;
    if (!existsNoFollow(document)) {
        const fs::path named = projectRoot / "arrangement.json.tmp";
        const std::optional<fs::path> recovery = existsNoFollow(named) ? named : writerLeftoverDocument(projectRoot);
        if (recovery) {
            const std::string from = recovery->filename().string();
            if (const int code = renameWithoutReplacing(*recovery, document); code != 0) {
                Logger::error(std::string("[ProjectDocument] 崩溃恢复失败: ") + std::strerror(code));
            } else {
                syncFolder(projectRoot);
                Logger::info("[ProjectDocument] 崩溃恢复：" + from + " → arrangement.json");
                recovered = true;
            }
        }
    }
    // What killed saves left behind, up to a document's size each. A folder without a document
    // keeps them: they may be all there is of it.
    if (existsNoFollow(document)) {
        size_t removed = 0;
        for (const fs::path& folder : writerFolders(projectRoot)) removed += removeAtomicWriteLeftovers(folder).size();
        if (removed > 0) Logger::info("[ProjectDocument] 已清理中断保存留下的临时文件：" + std::to_string(removed) + " 个");
    }
    return recovered;
}

std::vector<std::string> ProjectDocument::standardizedComponents(const fs::path& url) {
    std::error_code ec;
    fs::path absolute = url.is_absolute() ? url : fs::absolute(url, ec);
    if (ec) absolute = url;
    std::vector<std::string> out;
    for (const fs::path& part : absolute.lexically_normal()) {
        std::string text = part.string();
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

bool ProjectDocument::isInside(const fs::path& url, const fs::path& directory) {
    const std::vector<std::string> inner = standardizedComponents(url);
    const std::vector<std::string> outer = standardizedComponents(directory);
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<std::string> ProjectDocument::relativeAssetPath(const fs::path& url, const fs::path& projectRoot) {
    const std::vector<std::string> inner = standardizedComponents(url);
    const std::vector<std::string> outer = standardizedComponents(projectRoot);
    if (!(inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin()))) return std::nullopt;
    std::string out;
    for (size_t i = outer.size(); i < inner.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += inner[i];
    }
    return out;
}

}  // namespace qarn
