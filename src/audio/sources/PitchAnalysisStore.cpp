/*
 * Looks up and keeps pitch analyses under a hash of the asset, first in memory and then in a JSON
 * sidecar. load() returns a remembered result at once; otherwise it reads, decodes and checks the
 * file and remembers what passes. save() fills the memory first and then writes the disk. One
 * mutex guards the shared map and set, and it is not held during file work or while an analysis is
 * copied.
 */
#include "audio/sources/PitchAnalysisStore.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/JsonStream.h"

namespace qarn::PitchAnalysisStore {

namespace pitchStoreDetail {

// The results are held as pointers to const, so a reader needs the lock only to copy the pointer,
// and its analysis stays alive even if the map entry is replaced or cleared meanwhile.
struct Memory {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const PitchAnalyzer::Result>> results;
    std::unordered_set<std::string> refusedKeys;  // logged already
};

// Built on the first call; C++ guarantees a single construction even when several threads arrive
// together.
Memory& memory() {
    static Memory m;
    return m;
}

bool finite(double value) { return std::isfinite(value); }

// Gives the first complaint found; an empty string means that the frame passes.
std::string frameProblem(const HumFrame& f) {
    if (!finite(f.timeSec) || !finite(f.pitchHz) || !finite(f.midi) || !std::isfinite(f.rms) || !finite(f.clarity))
        return "a number that is not finite";
    if (f.timeSec < 0) return "a negative time";
    // Exactly 0 is let through whatever the voiced flag says; 19.9 and 5001 are refused.
    if (f.pitchHz != 0 && !(f.pitchHz >= lowestStoredPitchHz && f.pitchHz <= highestStoredPitchHz))
        return "a pitch outside 20...5000 Hz";
    return {};
}

std::string noteProblem(const TunedNote& n, double firstTime, double lastTime) {
    if (!finite(n.startSec) || !finite(n.endSec) || !finite(n.centerMidi) || !std::isfinite(n.gain) ||
        !std::isfinite(n.straighten))
        return "a number that is not finite";
    if (n.bend.size() > maxStoredBendPoints) return "too many bend points";
    for (const BendPoint& p : n.bend)
        if (!finite(p.u) || !finite(p.semis)) return "a number that is not finite";
    // Touching the ends of the span and zero length are allowed: with frames from 0 to 2 s, a note
    // from 2 to 2 passes and one ending at 2.01 does not.
    if (!(firstTime <= n.startSec && n.startSec <= n.endSec && n.endSec <= lastTime))
        return "a note outside the frames' span";
    return {};
}

}  // namespace pitchStoreDetail

std::string assetKey(const ClipAssetRef& asset) {
    uint64_t hash = 0xcbf29ce484222325ull;
    // Bytes are taken as unsigned. A sign-extended byte of 0x80 or more would change the upper
    // hash bits and so the key, and sidecars already written under it would no longer be found.
    for (unsigned char byte : asset.storageDescription()) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    // Sixteen hex digits for 64 bits, plus the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
    return text;
}

std::filesystem::path sidecarPath(const std::filesystem::path& projectRoot, const ClipAssetRef& asset) {
    return projectRoot / ".appdata" / "pitch" / (assetKey(asset) + ".json");
}

std::string encode(const PitchAnalyzer::Result& result) {
    Json frames = Json::array();
    for (const HumFrame& f : result.frames) frames.push_back(f.toJson());
    Json notes = Json::array();
    for (const TunedNote& n : result.notes) notes.push_back(n.toJson());
    return json::write(Json{{"frames", std::move(frames)}, {"notes", std::move(notes)}}, json::Style::compact,
                       json::Slashes::plain);
}

// Checks the shape only; load() has problem() judge the values afterwards.
PitchAnalyzer::Result decode(std::string_view bytes) {
    const Json root = json::parse(bytes);
    JsonReader r(root);
    if (!r.has("frames")) r.fail("frames", "missing key");
    if (!r.has("notes")) r.fail("notes", "missing key");
    PitchAnalyzer::Result result;
    result.frames = r.listOf("frames", HumFrame::fromJson, true);
    result.notes = r.listOf("notes", TunedNote::fromJson, true);
    return result;
}

std::optional<std::string> problem(const PitchAnalyzer::Result& result) {
    using namespace pitchStoreDetail;
    const auto& frames = result.frames;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string p = frameProblem(frames[i]);
        if (!p.empty()) return p + " in frame " + std::to_string(i);
        // Equal neighbours pass. The order matters for the notes below, which take the first and
        // last frame as the ends of the span.
        if (i > 0 && frames[i].timeSec < frames[i - 1].timeSec) return "descending times at frame " + std::to_string(i);
    }
    // This also ensures that there is a frame whenever there is a note, so front() and back()
    // below have an element to return.
    if (result.notes.size() > frames.size()) return "more notes than frames";
    if (result.notes.empty()) return std::nullopt;
    const double first = frames.front().timeSec;
    const double last = frames.back().timeSec;
    for (std::size_t i = 0; i < result.notes.size(); ++i) {
        std::string p = noteProblem(result.notes[i], first, last);
        if (!p.empty()) return p + " in note " + std::to_string(i);
    }
    return std::nullopt;
}

std::optional<PitchAnalyzer::Result> load(const ClipAssetRef& asset,
                                          const std::optional<std::filesystem::path>& projectRoot) {
    using namespace pitchStoreDetail;
    const std::string key = assetKey(asset);
    Memory& m = memory();
    {
        std::shared_ptr<const PitchAnalyzer::Result> found;
        {
            std::lock_guard guard(m.lock);
            auto it = m.results.find(key);
            if (it != m.results.end()) found = it->second;
        }
        if (found) return *found;
    }
    // Without a project folder only the memory can answer.
    if (!projectRoot) return std::nullopt;
    const std::filesystem::path path = sidecarPath(*projectRoot, asset);
    std::string bytes;
    try {
        // A file that cannot be read and, further down, one that cannot be decoded both count as
        // no analysis, without a log line.
        bytes = readFile(path, maxSidecarBytes);
    } catch (const FileError&) {
        return std::nullopt;
    }
    auto result = std::make_shared<PitchAnalyzer::Result>();
    try {
        *result = decode(bytes);
    } catch (const JsonError&) {
        return std::nullopt;
    }
    if (std::optional<std::string> why = problem(*result)) {
        bool first = false;
        {
            std::lock_guard guard(m.lock);
            // insert().second is true only for the first refusal of this key, which keeps the
            // warning from repeating on later loads.
            first = m.refusedKeys.insert(key).second;
        }
        if (first) Logger::warn("[修音] 分析旁车无效，已忽略：" + path.string() + "（" + *why + "）");
        return std::nullopt;
    }
    {
        std::lock_guard guard(m.lock);
        m.results[key] = result;
    }
    return *result;
}

void save(const PitchAnalyzer::Result& result, const ClipAssetRef& asset,
          const std::optional<std::filesystem::path>& projectRoot) {
    using namespace pitchStoreDetail;
    const std::string key = assetKey(asset);
    // Remembered before any disk work, so that load() finds the analysis even when there is no
    // project folder or the write fails.
    auto kept = std::make_shared<const PitchAnalyzer::Result>(result);
    {
        Memory& m = memory();
        std::lock_guard guard(m.lock);
        m.results[key] = std::move(kept);
    }
    if (!projectRoot) return;
    try {
        const std::filesystem::path path = sidecarPath(*projectRoot, asset);
        std::filesystem::create_directories(path.parent_path());
        AtomicJSONFile::write(encode(result), path);
    } catch (const std::exception& e) {
        Logger::warn(std::string("[修音] 分析旁车写入失败：") + e.what());
    }
}

// The refused keys stay, so a sidecar that was refused before is not logged again after a clear.
void clearMemory() {
    pitchStoreDetail::Memory& m = pitchStoreDetail::memory();
    std::lock_guard guard(m.lock);
    m.results.clear();
}

}  // namespace qarn::PitchAnalysisStore
