/*
 * Turns demo source folders into packs and the manifest that describes them. loadSources() reads
 * the manifest and each project, generate() builds the packs in memory and collects issues, and
 * write() puts the result into a folder. Unusable sources make loadSources() throw, and generate()
 * with it, while a project that fails later in generate() is reported as an issue and left out so
 * the others still go through. Identifiers become file names, so both reading and writing check
 * them before using one.
 */
#include "demos/DemoProjectTool.h"

#include <cassert>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "foundation/AtomicJSONFile.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "platform/SHA256.h"
#include "storage/ZipArchive.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

using Severity = DemoPackIssue::Severity;

constexpr const char* manifestFileName = "manifest.json";
constexpr const char* packExtension = ".qarnzip";

// An identifier becomes a folder or file name; anything else could leave the folder it names.
void requirePlainName(const std::string& id, const char* what) {
    if (!DemoProjectTool::isPlainDirectoryName(id))
        throw Error(std::string(what) + " refuses the demo identifier \"" + id + "\": not a plain folder name");
}

// The source's track objects, or nothing when the document does not have that shape.
const Json* trackObjects(const Json& document) {
    if (!document.is_object()) return nullptr;
    auto arrangement = document.find("arrangement");
    if (arrangement == document.end() || !arrangement->is_object()) return nullptr;
    auto tracks = arrangement->find("tracks");
    if (tracks == arrangement->end() || !tracks->is_array()) return nullptr;
    for (const auto& track : *tracks)
        if (!track.is_object()) return nullptr;
    return &*tracks;
}

// All or nothing: a list such as [{}, 3] gives an empty result, not the one object in it.
std::vector<Json> objectsIn(const Json& value) {
    if (!value.is_array()) return {};
    for (const auto& item : value)
        if (!item.is_object()) return {};
    return value.get<std::vector<Json>>();
}

}  // namespace

// Keys are track positions, and tracks without a text preset still count: presets on the first and
// third track give keys 0 and 2.
DemoProjectTool::Bindings DemoProjectTool::presetBindings(std::string_view projectJSON) {
    const Json document = json::parse(projectJSON);
    Bindings bindings;
    const Json* tracks = trackObjects(document);
    if (!tracks) return bindings;
    for (size_t i = 0; i < tracks->size(); ++i) {
        auto preset = (*tracks)[i].find("preset");
        if (preset != (*tracks)[i].end() && preset->is_string()) bindings[int64_t(i)] = preset->get<std::string>();
    }
    return bindings;
}

DemoProjectTool::MixPlan DemoProjectTool::mixPlan(std::string_view projectJSON) {
    const Json document = json::parse(projectJSON);
    MixPlan plan;
    const Json* tracks = trackObjects(document);
    if (!tracks) return plan;
    for (size_t i = 0; i < tracks->size(); ++i) {
        const Json& track = (*tracks)[i];
        if (auto layerFx = track.find("layerFx"); layerFx != track.end() && layerFx->is_object()) {
            LayerFx chains;
            // A chain that is not a list of objects is stored as an empty one; its key stays.
            for (auto it = layerFx->begin(); it != layerFx->end(); ++it) chains[it.key()] = objectsIn(*it);
            plan.layerFx[int64_t(i)] = std::move(chains);
        }
        if (auto bus = track.find("bus"); bus != track.end() && bus->is_string())
            plan.trackBus[int64_t(i)] = bus->get<std::string>();
    }
    // Looking up a missing key on a constant JSON object is undefined. It holds here because
    // trackObjects() returned tracks, which proves that "arrangement" exists and is an object.
    const Json& arrangement = document["arrangement"];
    if (auto buses = arrangement.find("demoBuses"); buses != arrangement.end()) plan.buses = objectsIn(*buses);
    return plan;
}

DemoProjectTool::Sources DemoProjectTool::loadSources(const fs::path& root) {
    Sources out;
    out.manifest = DemoManifest::decode(readFile(root / manifestFileName));
    const auto ordered = out.manifest.ordered();
    // A pass of its own, so one bad identifier throws before any project file is opened.
    for (const auto& entry : ordered) requirePlainName(entry.id, "Reading the demo sources");
    for (const auto& entry : ordered) {
        // The same bytes are used three times: decoded as the document, and read as plain JSON for
        // the mix plan and the presets.
        const std::string bytes = readFile(root / entry.id / "project.json", ProjectDocument::maxDocumentBytes);
        auto snapshot = ProjectDocument::Snapshot::decode(bytes);
        MixPlan plan = mixPlan(bytes);
        out.sources.push_back(SourceProject{entry.id, std::move(snapshot), presetBindings(bytes),
                                            std::move(plan.layerFx), std::move(plan.trackBus), std::move(plan.buses)});
    }
    return out;
}

std::string DemoProjectTool::packData(const Arrangement& arrangement) {
    const ProjectDocument::Snapshot snapshot(1, arrangement);
    return ZipArchive::writeData({ZipArchive::Entry("arrangement.json", AtomicJSONFile::encode(snapshot.toJson()))});
}

std::string DemoProjectTool::sha256Hex(std::string_view bytes) { return SHA256::hashHex(bytes); }

// The steps build on each other: presets are materialised, the layer mix applied, the result
// validated, then made deterministic and packed. Issues from the mix and the validation are
// recorded without stopping the pack.
DemoProjectTool::GenerateResult DemoProjectTool::generate(const fs::path& root, const Materialize& materialize) {
    assert(MainLoop::isMainThread());
    const Sources loaded = loadSources(root);
    GenerateResult result;
    result.issues = validateManifest(loaded.manifest, root);
    auto error = [&](std::string message) { result.issues.emplace_back(Severity::error, std::move(message)); };

    for (const auto& source : loaded.sources) {
        // Starts as a copy of the source manifest's entry, so names, order and the welcome mark
        // carry over. The first entry with the identifier wins.
        DemoManifestEntry entry;
        for (const auto& candidate : loaded.manifest.projects)
            if (candidate.id == source.slug) {
                entry = candidate;
                break;
            }
        Arrangement arrangement = source.snapshot.arrangement;
        try {
            materialize(arrangement, source.presetByTrackIndex);
        } catch (const std::exception& e) {
            error(source.slug + "：预设物化失败——" + e.what());
            continue;
        }
        for (auto& issue : applyLayerMix(arrangement, source)) result.issues.push_back(std::move(issue));
        for (auto& issue : validateArrangement(arrangement, source.slug, source.presetByTrackIndex))
            result.issues.push_back(std::move(issue));
        // Comes after the last change to the arrangement and before packing, since the hash below
        // is taken over the packed bytes.
        determinize(arrangement);
        std::string data;
        try {
            data = packData(arrangement);
        } catch (const std::exception&) {
            error(source.slug + "：包编码失败");
            continue;
        }
        // A pack that fails this check is dropped completely: neither its data nor a manifest
        // entry reaches the result.
        if (auto issue = roundTripIssue(data, source.slug)) {
            result.issues.push_back(std::move(*issue));
            continue;
        }

        entry.sha256 = sha256Hex(data);
        entry.sizeBytes = int64_t(data.size());
        // An arrangement without tempos counts as 120. Halves round away from zero, so 92.5 is
        // recorded as 93.
        const double tempo = arrangement.tempos.empty() ? 120.0 : arrangement.tempos.front().tempo;
        const double rounded = std::round(tempo);
        // 2^63 is the first value past the range; the guard also refuses NaN and infinities.
        if (std::isfinite(rounded) && rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0) {
            entry.bpm = int64_t(rounded);
        } else {
            // Clears the value copied from the source manifest, which would otherwise pass for the
            // measured one. The pack itself is still produced.
            entry.bpm.reset();
            error(source.slug + "：首个速度无法记为整数 bpm（" + realText(tempo) + "）");
        }
        if (!arrangement.timeSignatures.empty()) {
            const auto& first = arrangement.timeSignatures.front();
            // Only a metre other than 4/4 is written, for example "3/4" for 3 beats of unit 4.
            if (first.beatsPerBar != 4 || first.beatUnit != 4)
                entry.timeSignature = std::to_string(first.beatsPerBar) + "/" + std::to_string(first.beatUnit);
        }
        entry.key = arrangement.keys.empty() ? std::nullopt : std::optional<std::string>(arrangement.keys.front().key);
        entry.mode = arrangement.mode;
        // Copied here before the next line moves the entry away; swapping the two would store an
        // emptied entry.
        result.manifest.projects.push_back(entry);
        result.packs.push_back(GeneratedPack{std::move(entry), std::move(data)});
    }
    result.manifest.schemaVersion = DemoManifest::currentSchemaVersion;
    return result;
}

void DemoProjectTool::write(const GenerateResult& result, const fs::path& folder) {
    // Checked for all packs first, so a bad identifier throws before the folder is created or an
    // old file removed.
    for (const auto& pack : result.packs) requirePlainName(pack.entry.id, "Writing the demo packs");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw FileError(folder, "create the folder", ec.value());

    // User project packages share the extension, so only the packs the old manifest lists go.
    const fs::path manifestPath = folder / manifestFileName;
    std::vector<fs::path> stale;
    // Looks at the link itself, so a manifest that is a dangling symbolic link is also found and
    // removed.
    if (fs::exists(fs::symlink_status(manifestPath, ec))) {
        try {
            for (const auto& entry : DemoManifest::decode(readFile(manifestPath)).projects)
                if (isPlainDirectoryName(entry.id)) stale.push_back(folder / (entry.id + packExtension));
        } catch (const std::exception&) {
            // An unreadable old manifest names no packs; it is replaced below.
        }
        // Added after the packs, so it is removed last: if deleting a pack fails, the old manifest
        // still lists what is left for a later run.
        stale.push_back(manifestPath);
    }
    for (const auto& path : stale) {
        // A listed pack that is already gone is no error and does not stop the run.
        fs::remove(path, ec);
        if (ec) throw FileError(path, "remove", ec.value());
    }

    // Packs go first and the manifest last, so a manifest in place never lists a pack that was
    // still to be written.
    for (const auto& pack : result.packs) writeFileAtomically(folder / (pack.entry.id + packExtension), pack.data);
    AtomicJSONFile::write(AtomicJSONFile::encode(result.manifest.toJson()), manifestPath);
}

}  // namespace qarn
