/*
 * Checks a demo at three stages: the manifest against the source tree, an arrangement once its
 * bound tracks have become layered ones, and the packed bytes after a trip through a real file.
 * The two validate methods carry on after a finding and return them in the order found, while
 * roundTripIssue gives at most one. Findings are errors, except that a track without blocks is a
 * warning. The methods share no state, so they can be called in any order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "demos/DemoProjectTool.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "storage/ZipArchive.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

using Severity = DemoPackIssue::Severity;

std::string nameOr(const Track& track, const char* fallback) { return track.customName ? *track.customName : fallback; }

// Takes an optional sign and decimal digits, for a value from 1 to the int64_t maximum. "3", "+3"
// and "007" pass; "", "1.0" and "0" fail, "-3" parses but is not above zero, and twenty nines
// overflow from_chars.
bool isPositiveIntegerText(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    int64_t value = 0;
    const char* first = text.data();
    if (*first == '+') ++first;  // from_chars takes a minus sign only
    auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

// The pointer leads into the list, so it holds only while the list is unchanged; null means no
// track has the id.
const Track* trackWithID(const TrackList& tracks, const UUID& id) {
    for (const auto& track : tracks)
        if (track.id == id) return &track;
    return nullptr;
}

void writePlainFile(const fs::path& path, std::string_view bytes) {
    // O_EXCL refuses a path that already exists, so nothing is overwritten, and mode 0600 keeps
    // the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw FileError(path, "create", errno);
    const bool written = writeAll(fd, bytes);
    // Saved before close, which may itself change errno.
    const int code = errno;
    ::close(fd);
    if (!written) throw FileError(path, "write", code);
}

}  // namespace

// The empty test comes first because front() needs a character. Both kinds of slash are refused on
// every platform: "pop-1" passes, ".git", "a/b" and "a\b" fail.
bool DemoProjectTool::isPlainDirectoryName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    return name.front() != '.';
}

std::string DemoProjectTool::quotedList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : texts[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

std::vector<DemoPackIssue> DemoProjectTool::validateManifest(const DemoManifest& manifest, const fs::path& root) {
    std::vector<DemoPackIssue> issues;
    auto error = [&](std::string message) { issues.emplace_back(Severity::error, std::move(message)); };
    if (manifest.schemaVersion != DemoManifest::currentSchemaVersion)
        error("schemaVersion " + std::to_string(manifest.schemaVersion) + " ≠ 当前 " +
              std::to_string(DemoManifest::currentSchemaVersion));
    size_t welcomes = 0;
    for (const auto& entry : manifest.projects) welcomes += entry.welcome ? 1 : 0;
    if (welcomes != 1) error("welcome=true 条目须恰一条（实=" + std::to_string(welcomes) + "）");

    std::set<std::string> ids;
    std::set<int64_t> orders;
    for (const auto& entry : manifest.projects) {
        // insert reports false for an id already there. The filled set also serves the folder
        // check below.
        if (!ids.insert(entry.id).second) error("条目 id 重复：" + entry.id);
        if (!isPlainDirectoryName(entry.id)) error("条目 id 非法目录名：" + entry.id);
        if (!orders.insert(entry.order).second)
            error("order 重复：" + std::to_string(entry.order) + "（" + entry.id + "）");
        if (unicode::trimmed(entry.nameKey).empty() || unicode::trimmed(entry.summaryKey).empty())
            error("nameKey/summaryKey 不可为空：" + entry.id);
        if (!isPositiveIntegerText(entry.version)) error("version 须为正整数串：" + entry.id + "=" + entry.version);
    }

    std::error_code listing;
    // With the error_code forms, a folder that cannot be listed ends the walk instead of throwing.
    for (fs::directory_iterator it(root, listing), end; !listing && it != end; it.increment(listing)) {
        const std::string name = it->path().filename().string();
        if (name == "tools" || name == "handwrite" || name == "TAXONOMY.md") continue;
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        // Checked in this direction only: an entry without a folder is not reported here.
        if (!ids.count(name)) error("孤儿源目录（manifest 无条目）：" + name);
    }
    return issues;
}

// The binding keys are positions in arrangement.tracks and must still point at the bound tracks
// once layers have been added. A key outside the list is passed over.
std::vector<DemoPackIssue> DemoProjectTool::validateArrangement(const Arrangement& arrangement, const std::string& slug,
                                                                const Bindings& bindings) {
    std::vector<DemoPackIssue> issues;
    auto add = [&](Severity severity, std::string message) { issues.emplace_back(severity, slug + message); };
    const TrackList& tracks = arrangement.tracks;
    auto bound = [&](int64_t index) -> const Track* {
        if (index < 0 || uint64_t(index) >= tracks.size()) return nullptr;
        return &tracks[size_t(index)];
    };

    for (const auto& [index, preset] : bindings) {
        const Track* track = bound(index);
        if (!track || !track->isDrumTrack) continue;
        std::vector<std::string> sounds;
        bool drumLayer = false;
        for (const auto& id : track->layerIDs)
            if (const Track* layer = trackWithID(tracks, id)) {
                sounds.push_back(layer->soundID);
                // rfind at position 0 is a prefix test: "drumkit-a" counts, "my-drumkit" does not.
                // One such layer is enough for the track.
                drumLayer = drumLayer || layer->soundID.rfind("drumkit", 0) == 0;
            }
        // With no layer found there is no sound to judge; the next loop reports the absent layers.
        if (!sounds.empty() && !drumLayer)
            add(Severity::error, "：鼓轨「" + nameOr(*track, "?") + "」绑定 " + preset +
                                     " 无鼓音色层（实=" + quotedList(sounds) + "）——错绑旋律预设");
    }
    for (const auto& [index, preset] : bindings) {
        const Track* track = bound(index);
        if (!track) continue;
        if (!track->isAggregate || track->layerIDs.empty())
            add(Severity::error, "：tracks[" + std::to_string(index) + "] 绑定 " + preset + " 未物化为聚合轨");
        // Parent and layer must agree both ways: the parent lists the layer's id and the layer
        // names the parent in aggregateID. The layer's own blocks stay empty.
        for (const auto& id : track->layerIDs) {
            const Track* layer = trackWithID(tracks, id);
            if (!layer) {
                add(Severity::error, "：层轨缺失（" + id.string() + "）");
                continue;
            }
            if (!layer->blocks.empty())
                add(Severity::error, "：层轨 blocks 须恒空（聚合不变式②——" + nameOr(*layer, "?") + "）");
            if (!layer->aggregateID || *layer->aggregateID != track->id)
                add(Severity::error, "：层轨指父不一致（" + nameOr(*layer, "?") + "）");
        }
    }
    for (const auto& track : tracks) {
        // Layers are passed over because having no blocks is the rule for them, not a finding.
        if (track.aggregateID) continue;
        if (track.blocks.empty())
            add(Severity::warning,
                "：轨「" + nameOr(track, track.soundID.c_str()) + "」无块（配器进出场可空轨——确认有意");
    }
    for (const auto& track : tracks) {
        if (track.aggregateID) continue;
        for (const auto& block : track.blocks)
            if (block.notes.empty()) add(Severity::error, "：轨「" + nameOr(track, "?") + "」有空音符块");
    }
    if (!arrangement.audioTracks.empty()) add(Severity::error, "：演示源不支持 audioTracks（恒空面）");
    // One finding speaks for the whole arrangement, so the loop stops at the first track with
    // versions; the check of sends does the same.
    for (const auto& track : tracks)
        if (!track.versions.empty()) {
            add(Severity::error, "：演示源不支持轨版本存档（恒空面）");
            break;
        }
    for (const auto& track : tracks)
        if (track.isAggregate && !track.effects.empty())
            add(Severity::error, "：聚合父轨「" + nameOr(track, "?") + "」残留 " +
                                     std::to_string(track.effects.size()) + " 槽死效果（TD-1498：层优先/总线落位）");
    // outputBusID is text, so bus ids are compared in their string() form. A track that names no
    // bus passes.
    std::set<std::string> busTexts;
    for (const auto& bus : arrangement.buses) busTexts.insert(bus.id.string());
    for (const auto& track : tracks)
        if (track.outputBusID && !busTexts.count(*track.outputBusID))
            add(Severity::error, "：轨「" + nameOr(track, "?") + "」路由悬空总线 " + *track.outputBusID);
    for (const auto& track : tracks)
        if (!track.sends.empty()) {
            add(Severity::error, "：演示源不支持 sends（恒空面）");
            break;
        }
    if (!arrangement.embeddedSounds.empty() || !arrangement.usedUserSounds.empty())
        add(Severity::error, "：演示源须纯内置音色（无内嵌/用户库音色）");
    for (const auto& [key, lanes] : arrangement.automation) {
        // Keys are track ids as text; one that does not parse is reported just like one that names
        // no track.
        const auto id = UUID::fromString(key);
        if (!id || !trackWithID(tracks, *id)) add(Severity::error, "：automation key 悬空（无此轨）：" + key);
    }
    return issues;
}

// The bytes go through a file because ZipArchive::read is given a path. The decoded snapshot is
// dropped: what counts is that decoding does not throw.
std::optional<DemoPackIssue> DemoProjectTool::roundTripIssue(std::string_view packData, const std::string& slug) {
    std::error_code ec;
    // The random id keeps runs apart. A failure to find the temporary folder waits in ec and is
    // thrown inside the try, so it too becomes an issue.
    const fs::path temporary = fs::temp_directory_path(ec) / ("demo-roundtrip-" + UUID::random().string() + ".qarnzip");
    std::optional<DemoPackIssue> issue;
    try {
        if (ec) throw FileError(temporary.parent_path(), "locate the temporary folder", ec.value());
        writePlainFile(temporary, packData);
        const auto entries = ZipArchive::read(temporary);
        const ZipArchive::Entry* document = nullptr;
        for (const auto& entry : entries)
            if (entry.path == "arrangement.json") {
                document = &entry;
                break;
            }
        if (!document) issue = DemoPackIssue(Severity::error, slug + "：包内缺 arrangement.json");
        else ProjectDocument::Snapshot::decode(document->data);
    } catch (const std::exception& e) {
        issue = DemoPackIssue(Severity::error, slug + "：包往返校验失败——" + describeError(e));
    }
    // Reached after success and failure alike; a file that was never created does no harm here.
    fs::remove(temporary, ec);
    return issue;
}

}  // namespace qarn
