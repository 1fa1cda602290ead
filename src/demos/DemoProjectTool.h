#pragma once
// Demo packs made from a source tree: a manifest plus one project document per demo whose tracks
// name factory presets, layer effects and demo buses. Each demo is materialised, mixed, checked,
// given identifiers that depend only on its content and packed; the same source gives the same
// bytes on every run. Findings are collected, never thrown; whether to write is the caller's call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "demos/DemoManifest.h"
#include "model/document/Arrangement.h"
#include "storage/ProjectDocument.h"

namespace qarn {

struct DemoPackIssue {
    enum class Severity { error, warning };

    Severity severity = Severity::error;
    std::string message;

    DemoPackIssue(Severity severity, std::string message) : severity(severity), message(std::move(message)) {}
    bool operator==(const DemoPackIssue&) const = default;
};

class DemoProjectTool {
public:
    DemoProjectTool() = delete;

    using Bindings = std::map<int64_t, std::string>;
    // A JSON object as the source holds it (loosely typed).
    using JsonObject = Json;
    using LayerFx = std::map<std::string, std::vector<JsonObject>>;
    // Turns the bound tracks of an arrangement into layered tracks. Main thread; may throw.
    using Materialize = std::function<void(Arrangement&, const Bindings&)>;

    struct SourceProject {
        std::string slug;
        ProjectDocument::Snapshot snapshot;
        Bindings presetByTrackIndex;
        std::map<int64_t, LayerFx> layerFxByTrack;
        std::map<int64_t, std::string> busByTrack;
        std::vector<JsonObject> demoBuses;
    };

    struct GeneratedPack {
        DemoManifestEntry entry;
        std::string data;
        bool operator==(const GeneratedPack&) const = default;
    };

    struct GenerateResult {
        DemoManifest manifest;
        std::vector<GeneratedPack> packs;
        std::vector<DemoPackIssue> issues;
        bool operator==(const GenerateResult&) const = default;
    };

    struct MixPlan {
        std::map<int64_t, LayerFx> layerFx;
        std::map<int64_t, std::string> trackBus;
        std::vector<JsonObject> buses;
    };

    struct Sources {
        DemoManifest manifest;
        std::vector<SourceProject> sources;
    };

    // --- Generation ------------------------------------------------------------------------
    // Throws only when the source tree cannot be read (a file, JSON or document error, or an
    // identifier that is not a plain folder name).
    static GenerateResult generate(const std::filesystem::path& root, const Materialize& materialize);
    // `generate` with the factory presets of `packURL` (default: the pack that ships) bound
    // through the arranger.
    static GenerateResult generateFactory(const std::filesystem::path& root,
                                          const std::optional<std::filesystem::path>& packURL = std::nullopt);
    // The manifest as decoded; the sources in display order. Refuses an identifier that fails
    // isPlainDirectoryName before reading anything of that demo.
    static Sources loadSources(const std::filesystem::path& root);
    // Throw JsonError on text that is not JSON.
    static Bindings presetBindings(std::string_view projectJSON);
    static MixPlan mixPlan(std::string_view projectJSON);
    // The package: one stored entry "arrangement.json" with keys sorted.
    static std::string packData(const Arrangement& arrangement);
    static std::string sha256Hex(std::string_view bytes);
    // Replaces the packs the folder's old manifest listed (and that manifest); other files stay.
    // Refuses a pack identifier that is not a plain folder name before writing anything.
    static void write(const GenerateResult& result, const std::filesystem::path& folder);

    // --- Identifiers -----------------------------------------------------------------------
    // Every identifier replaced by a number-derived one in a fixed walk, references rewritten,
    // the track order rebuilt and the modification time set to the Unix epoch.
    static void determinize(Arrangement& arrangement);
    static SectionPlanNode determinizedPlan(const SectionPlanNode& node, const std::function<UUID()>& next);
    static UUID numberedID(uint64_t number);

    // --- Validation ------------------------------------------------------------------------
    static std::vector<DemoPackIssue> validateManifest(const DemoManifest& manifest, const std::filesystem::path& root);
    static std::vector<DemoPackIssue> validateArrangement(const Arrangement& arrangement, const std::string& slug,
                                                          const Bindings& bindings);
    static std::optional<DemoPackIssue> roundTripIssue(std::string_view packData, const std::string& slug);
    static bool isPlainDirectoryName(std::string_view name);

    // --- Layer mix -------------------------------------------------------------------------
    static std::vector<DemoPackIssue> applyLayerMix(Arrangement& arrangement, const SourceProject& source);
    static std::optional<EffectSlot> slot(const JsonObject& declaration);

    // ["a", "b"] with quotation marks and backslashes escaped.
    static std::string quotedList(const std::vector<std::string>& texts);
};

}  // namespace qarn
