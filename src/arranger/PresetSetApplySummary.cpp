/*
 * Builds the user-facing texts about applying a preset set. The toast combines the one-line report
 * with the overwrite notice, which is worded by the language pack, while the report's own wording
 * is fixed here. Listing the covered sounds is separate: it loads the set's presets and looks up
 * sound names in the shared sound library.
 */
#include "arranger/PresetSetApplySummary.h"

#include <exception>
#include <set>

#include "arranger/PresetReportText.h"
#include "foundation/L10n.h"
#include "library/SoundLibraryStore.h"

namespace qarn::PresetSetApplySummary {

namespace {

// A template because replaced and skipped tracks are unrelated types that both have a trackName.
template <class Entry> std::vector<std::string> trackNames(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) names.push_back(entry.trackName);
    return names;
}

}  // namespace

std::string text(const PresetSetApplyOutcome& outcome) {
    using preset_report_text::joined;
    // With nothing replaced the line ends here, so skipped tracks, missing presets and fallbacks
    // go unmentioned.
    if (outcome.replaced.empty()) return "没有轨道命中「" + outcome.setName + "」这套预设的适用音色——未改动";
    std::vector<std::string> parts;
    parts.push_back("已换 " + std::to_string(outcome.replaced.size()) + " 轨（" +
                    joined(trackNames(outcome.replaced), "、") + "）");
    if (!outcome.skipped.empty()) {
        parts.push_back("跳过 " + std::to_string(outcome.skipped.size()) + " 轨（" +
                        joined(trackNames(outcome.skipped), "、") + "）");
    }
    if (!outcome.missingPresetIDs.empty()) parts.push_back("缺预设 " + joined(outcome.missingPresetIDs, "、"));
    if (!outcome.fallbackLayerNames.empty()) {
        parts.push_back(std::to_string(outcome.fallbackLayerNames.size()) + " 层音色缺失回落 gm-0（" +
                        joined(outcome.fallbackLayerNames, "、") + "）");
    }
    return joined(parts, "，");
}

std::optional<std::string> overwriteNotice(const PresetSetApplyOutcome& outcome) {
    if (outcome.effectChainOverwritten.empty()) return std::nullopt;
    return L10n::shared().t("presetSet.effectsOverwritten",
                            L10n::Values{{"count", std::to_string(outcome.effectChainOverwritten.size())},
                                         {"names", preset_report_text::joined(outcome.effectChainOverwritten, ", ")}});
}

std::string toastText(const PresetSetApplyOutcome& outcome) {
    std::string line = text(outcome);
    if (const auto notice = overwriteNotice(outcome)) line += " · " + *notice;
    return line;
}

std::vector<std::string> coveredSounds(const PresetSet& set, const PresetLibraryLookup& library, int64_t limit) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& id : set.presetIDs) {
        std::vector<std::string> sounds;
        try {
            const TrackPreset preset = library.load(id);
            // A preset that applying would not use covers nothing.
            if (preset.schemaVersion != TrackPreset::currentSchemaVersion) continue;
            sounds = preset.effectiveMappedSoundIDs();
        } catch (const std::exception&) {
            // A preset that fails to load is passed over, so the others can still contribute
            // names.
            continue;
        }
        for (const auto& sound : sounds) {
            // Duplicates are found by sound identifier, not by name, so two sounds with the same
            // display name both appear.
            if (!seen.insert(sound).second) continue;
            const auto found = SoundLibraryStore::shared().sound(sound);
            // A sound the library does not know is listed under its identifier.
            names.push_back(found ? found->name : sound);
            // Checked after adding, so a limit of 0 or less still yields one name. The size is
            // cast to signed because a negative limit would otherwise compare as a huge number.
            if (static_cast<int64_t>(names.size()) >= limit) return names;
        }
    }
    return names;
}

}  // namespace qarn::PresetSetApplySummary
