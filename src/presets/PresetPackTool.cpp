/*
 * Assembles preset packs from full presets and checks finished packs, gathering findings instead
 * of stopping at the first one. Both jobs derive the id prefix from the namespace argument and use
 * the plain codec when none is passed, so a pack has to be validated with the codec and namespace
 * it was built with. Validation runs through header, categories, entries and sets in that order,
 * because entries are checked against the category ids and sets against the entry ids collected
 * before them. The set of known sound ids is a parameter of the check, and builtinSoundIDSet
 * builds it.
 */
#include "presets/PresetPackTool.h"

#include <unordered_set>

#include "foundation/L10n.h"
#include "library/OfficialSoundCatalog.h"
#include "library/SoundLibraryStore.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

using Severity = PresetPackIssue::Severity;

// Yields at most one finding, from the first rule that applies: "  " is empty, "user:a" is refused
// with its own message, "factory:a" passes, and "a" has an illegal namespace. Only the emptiness
// test trims, so " factory:a" with a leading space ends in the last case. Whether the superseded
// preset exists is not looked up.
std::vector<PresetPackIssue> validateSupersedes(const std::string& value, const std::string& owner,
                                                const std::string& kind) {
    if (unicode::trimmed(value).empty()) return {{Severity::error, kind + " supersedes 为空：" + owner}};
    if (value.starts_with("user:"))
        return {{Severity::error, kind + " supersedes 不得指向 user 内容：" + owner + " → " + value}};
    if (value.starts_with("factory:") || value.starts_with("cloud:")) return {};
    return {{Severity::error, kind + " supersedes 命名空间非法（只允许 factory/cloud）：" + owner + " → " + value}};
}

}  // namespace

PresetPack PresetPackTool::makePack(int64_t packVersion,
                                    const std::vector<std::pair<std::string, TrackPreset>>& presets,
                                    const std::vector<PresetCategory>& categories, const std::vector<PresetSet>& sets,
                                    const PresetPayloadCodec* codec, PresetSource ns) {
    // Declared at function scope because the reference below may be bound to it until the return.
    const PlainPresetPayloadCodec plain;
    const PresetPayloadCodec& chosen = codec ? *codec : plain;
    const std::string prefix = preset_source::idPrefix(ns);
    std::vector<PresetPackEntry> entries;
    entries.reserve(presets.size());
    // With the prefix "factory:", the slug "warm" becomes "factory:warm". Summary and payload are
    // stored side by side, and validate later decodes the payload to compare the two.
    for (const auto& [slug, preset] : presets)
        entries.emplace_back(preset.summary(prefix + slug), chosen.encode(preset.payload()));
    PresetPack pack;
    pack.schemaVersion = PresetPack::currentSchemaVersion;
    pack.packVersion = packVersion;
    // Taken from the codec that encoded the entries, so the recorded protection always belongs to
    // these payloads.
    pack.protection = chosen.protection();
    pack.categories = categories;
    pack.entries = std::move(entries);
    pack.sets = sets;
    return pack;
}

// The result mixes errors and warnings, so a caller deciding whether a pack passes must look at
// the severity and not only at whether the list is empty.
std::vector<PresetPackIssue> PresetPackTool::validate(const PresetPack& pack, const PresetPayloadCodec* codec,
                                                      const std::set<std::string>& builtinSoundIDs, PresetSource ns) {
    const PlainPresetPayloadCodec plain;
    const PresetPayloadCodec& chosen = codec ? *codec : plain;
    const std::string prefix = preset_source::idPrefix(ns);
    std::vector<PresetPackIssue> issues;
    const auto error = [&](std::string message) { issues.push_back({Severity::error, std::move(message)}); };
    const auto warning = [&](std::string message) { issues.push_back({Severity::warning, std::move(message)}); };
    const auto append = [&](std::vector<PresetPackIssue> more) {
        for (auto& issue : more) issues.push_back(std::move(issue));
    };

    // A different schema version is reported, but the remaining checks still run by the current
    // rules.
    if (pack.schemaVersion != PresetPack::currentSchemaVersion)
        error("schemaVersion " + std::to_string(pack.schemaVersion) + " ≠ 当前 " +
              std::to_string(PresetPack::currentSchemaVersion));
    if (pack.packVersion < 1) error("packVersion " + std::to_string(pack.packVersion) + " < 1");

    // All ids are collected before any parent is looked up, so a child may stand ahead of its
    // parent in the list.
    std::unordered_set<std::string> categoryIDs;
    for (const auto& category : pack.categories)
        if (!categoryIDs.insert(category.id).second) error("分类 id 重复：" + category.id);
    for (const auto& category : pack.categories) {
        if (!category.parentID) continue;
        // Tested before the lookup, because a category's own id is in the set and would pass as an
        // existing parent.
        if (*category.parentID == category.id) error("分类自环：" + category.id);
        else if (!categoryIDs.count(*category.parentID))
            error("分类 parentID 悬空：" + category.id + " → " + *category.parentID);
    }

    std::unordered_set<std::string> entryIDs;
    for (const auto& entry : pack.entries) {
        const TrackPresetSummary& summary = entry.summary;
        const std::string& id = summary.id;
        // A repeated id is reported and the entry is still checked in full, so its other problems
        // show up in the same run.
        if (!entryIDs.insert(id).second) error("entry id 重复：" + id);
        if (!id.starts_with(prefix)) error("entry id 缺 " + prefix + " 前缀：" + id);
        if (unicode::trimmed(summary.name).empty()) error("entry 名为空：" + id);
        if (summary.supersedes) append(validateSupersedes(*summary.supersedes, id, "预设"));
        if (summary.categoryID && !categoryIDs.count(*summary.categoryID))
            error("entry 引用未知分类：" + id + " → " + *summary.categoryID);
        PresetPayload payload;
        try {
            payload = chosen.decode(entry.payload);
        } catch (const std::exception& e) {
            error("payload 不可解码：" + id + "——" + describeError(e));
            // Without a payload there are no layers to check. This also skips the entry's mapped
            // sounds, while the findings made so far stay and the next entry is checked as usual.
            continue;
        }
        // Signed 64-bit to compare directly with the summary's count. A summary that says 4 over a
        // payload of 3 layers is an error, and an empty payload with a summary count of 1 gives
        // two.
        const auto layerCount = static_cast<int64_t>(payload.layers.size());
        if (payload.layers.empty()) error("payload 层为空：" + id);
        if (layerCount > PresetPack::maxLayerCount)
            error("层数 " + std::to_string(layerCount) + " 超上限 " + std::to_string(PresetPack::maxLayerCount) + "：" +
                  id);
        if (summary.layerCount != layerCount)
            error("summary.layerCount " + std::to_string(summary.layerCount) + " ≠ 实际 " + std::to_string(layerCount) +
                  "：" + id);
        for (size_t i = 0; i < payload.layers.size(); ++i) {
            const std::string& sound = payload.layers[i].soundID;
            // An external plug-in sound is resolved at run time, so it can only be a warning here.
            // The layer index in the messages counts from 0.
            if (sound.starts_with("ext:"))
                warning("层[" + std::to_string(i) + "] 外部插件引用（运行时解析）：" + sound);
            else if (!builtinSoundIDs.count(sound))
                error("层[" + std::to_string(i) + "] 音色不可解析：" + sound + "（" + id + "）");
        }
        // Started afresh for each entry: two entries may map the same sound, one entry may not map
        // it twice.
        std::unordered_set<std::string> mapped;
        for (const auto& sound : summary.mappedSoundIDs) {
            if (!mapped.insert(sound).second) {
                error("适用音色重复：" + sound + "（" + id + "）");
                // A repeat is not resolved again. An unknown sound listed three times gives one
                // unresolvable error and two duplicate errors.
                continue;
            }
            if (sound.starts_with("ext:")) warning("适用音色为外部插件引用（运行时解析）：" + sound);
            else if (!builtinSoundIDs.count(sound)) error("适用音色不可解析：" + sound + "（" + id + "）");
        }
    }

    // Kept apart from the entry ids, so a set and an entry with equal ids do not count as
    // duplicates.
    std::unordered_set<std::string> setIDs;
    for (const auto& set : pack.sets) {
        if (!setIDs.insert(set.id).second) error("预设套 id 重复：" + set.id);
        if (!set.id.starts_with(prefix)) error("预设套 id 缺 " + prefix + " 前缀：" + set.id);
        if (unicode::trimmed(set.name).empty()) error("预设套名为空：" + set.id);
        if (set.supersedes) append(validateSupersedes(*set.supersedes, set.id, "预设套"));
        if (set.presetIDs.empty()) error("预设套成员为空：" + set.id);
        std::unordered_set<std::string> members;
        for (const auto& member : set.presetIDs) {
            if (!members.insert(member).second) error("预设套成员重复：" + member + "（" + set.id + "）");
            // A member without the prefix is not looked up as well, which keeps it to one of these
            // two errors. Entries whose payload could not be decoded are in entryIDs already, so
            // sets that refer to them are not reported for it.
            if (!member.starts_with(prefix))
                error("预设套成员缺 " + prefix + " 前缀：" + member + "（" + set.id + "）");
            else if (!entryIDs.count(member)) error("预设套成员不存在：" + member + "（" + set.id + "）");
        }
    }
    return issues;
}

// Merges both sources into one set, so an id found in both appears once. It is gathered anew on
// each call; a caller checking several packs can reuse one result.
std::set<std::string> PresetPackTool::builtinSoundIDSet() {
    std::set<std::string> ids;
    for (const auto& sound : SoundLibraryStore::buildBuiltinLibrary()) ids.insert(sound.id);
    for (const auto& sound : OfficialSoundCatalog::bundled().makeSounds(L10n::shared().currentLanguage()))
        ids.insert(sound.id);
    return ids;
}

}  // namespace qarn
