/*
 * Reads a template package, checks its entry names, then loads its document and compares the
 * sounds and audio assets with what is allowed and what is packaged. Problems that leave nothing
 * further to examine, such as an unreadable zip or document, return at once; the others are
 * collected so that one run reports them together. Asset checks need three things gathered
 * earlier: the loaded arrangement, the parsed manifest and the set of packaged paths.
 */
#include "content/TemplatePackageValidator.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "foundation/AtomicJSONFile.h"
#include "model/document/Arrangement.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "storage/AssetRepository.h"
#include "storage/ProjectDocument.h"
#include "storage/ZipArchive.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

std::string errorText(const std::exception& e) { return e.what(); }

// Stricter than a check of path components: ".." is refused anywhere, so even "take..2.wav" fails.
// Backslash and colon cover Windows separators and drive prefixes.
bool isUnsafePath(const std::string& path) {
    return (!path.empty() && path[0] == '/') || path.find("..") != std::string::npos ||
           path.find_first_of("\\:") != std::string::npos;
}

struct TemporaryFolder {
    fs::path url;
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!url.empty()) fs::remove_all(url, ignored);
    }
};

}  // namespace

std::vector<TemplatePackageValidator::Issue> TemplatePackageValidator::validate(
    const fs::path& at, const std::string& id, const std::set<std::string>& builtinSoundIDs) {
    std::vector<Issue> issues;
    auto add = [&](std::string message) { issues.push_back({Severity::error, std::move(message)}); };

    std::vector<ZipArchive::Entry> entries;
    try {
        entries = ZipArchive::read(at, maxPackageBytes);
    } catch (const std::exception& e) {
        return {{Severity::error, "模板包不可读（" + id + "）：" + errorText(e)}};
    }
    if (entries.size() > maxEntries) {
        return {{Severity::error, "模板包不可读（" + id + "）：条目过多（" + std::to_string(entries.size()) + "）"}};
    }

    // These point into entries, which must therefore stay unchanged until the function ends. When
    // a path occurs twice, the first entry is the one used.
    const ZipArchive::Entry* document = nullptr;
    const ZipArchive::Entry* manifestEntry = nullptr;
    std::set<std::string> packaged;
    for (const auto& entry : entries) {
        if (isUnsafePath(entry.path)) add("模板包含不安全路径（" + id + "）：" + entry.path);
        if (entry.path.rfind("sounds/", 0) == 0) {
            add("模板包含用户音色随包（" + id + "）：" + entry.path + "（官方模板只允许官方音色）");
        }
        if (!document && entry.path == "arrangement.json") document = &entry;
        if (!manifestEntry && entry.path == "assets/manifest.json") manifestEntry = &entry;
        packaged.insert(entry.path);
    }
    if (!document) {
        add("模板包缺 arrangement.json（" + id + "）");
        return issues;
    }

    // ProjectDocument::load reads a folder, so the document and the manifest are written out to
    // one. The audio files are not unpacked; they are looked up by name in packaged.
    TemporaryFolder folder;
    folder.url = fs::temp_directory_path() / ("qarn-template-" + UUID::random().string());
    try {
        fs::create_directories(folder.url);
        AtomicJSONFile::write(document->data, folder.url / "arrangement.json");
        if (manifestEntry) {
            fs::create_directories(folder.url / "assets");
            AtomicJSONFile::write(manifestEntry->data, folder.url / "assets" / "manifest.json");
        }
    } catch (const std::exception& e) {
        add("模板临时解包失败（" + id + "）：" + errorText(e));
        return issues;
    }

    std::optional<ProjectDocument::Snapshot> snapshot;
    try {
        snapshot.emplace(ProjectDocument::load(folder.url));
    } catch (const std::exception& e) {
        add("模板工程 schema 不可读（" + id + "）：" + errorText(e));
        return issues;
    }
    const Arrangement& arrangement = snapshot->arrangement;

    for (const auto& track : arrangement.tracks) {
        // The prefix is tested first so that an external plug-in sound gets its own message
        // instead of the one for an unknown sound.
        if (track.soundID.rfind("ext:", 0) == 0) {
            add("模板含外部插件音色（" + id + "）：" + track.soundID);
        } else if (!builtinSoundIDs.contains(track.soundID)) {
            add("模板含不可分发/未知音色（" + id + "）：" + track.soundID);
        }
    }

    // A manifest that is no array, or has a record that fails to parse, ends up as an empty list
    // without an issue of its own. Each project asset the document uses is then reported as
    // unregistered.
    std::vector<AssetRepository::Entry> manifest;
    if (manifestEntry) {
        try {
            const Json value = json::parse(manifestEntry->data);
            if (value.is_array()) {
                for (const auto& record : value) manifest.push_back(AssetRepository::Entry::fromJson(record));
            }
        } catch (const std::exception&) {
            manifest.clear();
        }
    }

    // An external reference is an error in itself. Otherwise the first manifest record with the
    // asset's id decides: if it names "kick.wav", then "assets/kick.wav" must be packaged,
    // compared exactly. An id with no record falls through to the last message.
    auto checkAsset = [&](const ClipAssetRef& asset, const std::string& owner) {
        if (asset.kind == ClipAssetRef::Kind::external) {
            add("模板音频未收编（" + id + "/" + owner + "）：" + asset.value);
            return;
        }
        for (const auto& record : manifest) {
            if (record.assetID != asset.value) continue;
            const std::string path = "assets/" + record.fileName;
            if (!packaged.contains(path)) add("模板音频未随包（" + id + "/" + owner + "）：" + path);
            return;
        }
        add("模板音频缺资产登记（" + id + "/" + owner + "）：" + asset.value);
    };
    // Owners are counted from 1, so the first audio track is reported as "audio1", and all clips
    // of a track share its label.
    size_t number = 0;
    for (const auto& audioTrack : arrangement.audioTracks) {
        const std::string owner = "audio" + std::to_string(++number);
        for (const auto& clip : audioTrack.clips) checkAsset(clip.asset(), owner);
    }
    for (const auto& track : arrangement.tracks) {
        if (track.vocalRender) checkAsset(*track.vocalRender, "vocalRender");
    }
    return issues;
}

}  // namespace qarn
