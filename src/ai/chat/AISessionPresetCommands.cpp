// The assistant's track presets ("instruments") and preset sets: the two listings for the model
// and the two applying commands. The library is asked for afresh on every call.
#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/tools/AIPresetSetScope.h"
#include "ai/tools/AITrackPresetTarget.h"
#include "arranger/Arranger.h"
#include "arranger/PresetSetApplySummary.h"
#include "audio/mix/LiveMixControls.h"
#include "edit/ArrangementQuery.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/catalogue/PresetCategoryTree.h"
#include "model/layers/AggregatePresentation.h"
#include "platform/Unicode.h"
#include "presets/PresetLibrary.h"
#include "presets/PresetProviderError.h"

namespace qarn {

namespace ai_preset_commands_detail {

// These limits shorten the text only: filtering runs over the full lists, and the heading lines
// give the full counts.
constexpr size_t setListLimit = 20;
constexpr size_t presetListLimit = 30;
constexpr size_t suggestionLimit = 8;

// The session's library. A lookup that is not a whole library (it can only load) lists nothing.
struct PresetAccess {
    // Never null once presetAccess has built the struct, so callers dereference it unchecked.
    std::shared_ptr<const PresetLibraryLookup> lookup;
    // The same object as lookup, seen as a full library, or null when lookup has another type.
    // Listing and resolving names need it; loading by ID does not.
    std::shared_ptr<const PresetLibrary> library;

    std::vector<PresetSetLibraryItem> sets() const {
        return library ? library->listSets() : std::vector<PresetSetLibraryItem>{};
    }
    std::vector<PresetLibraryItem> presets() const {
        return library ? library->listAll() : std::vector<PresetLibraryItem>{};
    }
};

// A missing factory and a factory that returns null both end in a default PresetLibrary. The cast
// shares ownership with lookup, so both pointers keep the object alive. Each command calls this
// once and uses the result throughout, so its name lookup and its loading work on the same
// library.
PresetAccess presetAccess(const AISession& session) {
    auto lookup = session.presetLibraryFactory ? session.presetLibraryFactory() : nullptr;
    if (!lookup) lookup = std::make_shared<const PresetLibrary>();
    return {lookup, std::dynamic_pointer_cast<const PresetLibrary>(lookup)};
}

std::string sourceLabel(PresetSource source) {
    switch (source) {
        case PresetSource::factory: return "出厂";
        case PresetSource::user: return "用户";
        case PresetSource::cloud: break;
    }
    // Reached by cloud through the break, and by a value outside the enum, so every path returns a
    // label.
    return "云端";
}

// "factory" or "user" filter by source, "cloud" is answered by the caller, anything else keeps all.
std::optional<PresetSource> sourceFilter(const Json& arguments) {
    // A value that is not a string counts as absent. The comparison is exact, so "Factory" with a
    // capital filters nothing.
    const auto found = arguments.find("source");
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    const std::string text = found->get<std::string>();
    if (text == "factory") return PresetSource::factory;
    if (text == "user") return PresetSource::user;
    return std::nullopt;
}

// Callers must ask this before sourceFilter, which returns no filter for "cloud" and would let the
// listing show every source.
bool asksForCloud(const Json& arguments) {
    const auto found = arguments.find("source");
    return found != arguments.end() && found->is_string() && found->get<std::string>() == "cloud";
}

std::string textArgument(const Json& arguments, const char* key) {
    const auto found = arguments.find(key);
    // The type is checked first because get<std::string> throws on a number or an object.
    return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // The separator depends on whether text has been collected, not on the position. With "/", the
    // parts "a", "", "b" give "a//b", but a leading empty part leaves no mark: "", "a" gives "a".
    for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
    return out;
}

// Serves both sets and presets, since the caller passes the function that reads an item's name. Of
// 12 items, the first eight are named in library order; an empty list gives an empty string.
template <class Items, class Name> std::string firstNames(const Items& items, Name name) {
    std::vector<std::string> names;
    for (size_t i = 0; i < items.size() && i < suggestionLimit; ++i) names.push_back(name(items[i]));
    return joined(names, "、");
}

// An argument of nothing but whitespace reads the same as a missing one.
std::string trimmedArgument(const AICommand& command, const char* key) {
    return unicode::trimmed(command.string(key).value_or(""));
}

}  // namespace ai_preset_commands_detail

// --- Preset sets -------------------------------------------------------------------------------

std::string AISession::buildPresetSetList(const Json& arguments) const {
    namespace d = ai_preset_commands_detail;
    // Arguments that are not an object count as none given: no cloud answer and no filter.
    if (arguments.is_object() && d::asksForCloud(arguments))
        return "云端预设套未接入（暂无可用条目）——请用出厂或用户套";
    const auto filter = arguments.is_object() ? d::sourceFilter(arguments) : std::nullopt;
    const d::PresetAccess access = d::presetAccess(*this);
    std::vector<PresetSetLibraryItem> sets;
    // The list is returned by value, so moving items out of it does not touch the library.
    for (PresetSetLibraryItem& item : access.sets())
        if (!filter || item.source == *filter) sets.push_back(std::move(item));
    if (sets.empty()) return "出厂预设套未载入（暂无可用套）——可直接用 applyTrackPreset 单条预设";

    std::vector<std::string> lines{"预设套 " + std::to_string(sets.size()) +
                                   " 套（applyPresetSet 填名称或 id；按当前音色逐轨换，缺的不换）："};
    for (size_t i = 0; i < sets.size() && i < d::setListLimit; ++i) {
        const PresetSet& set = sets[i].presetSet;
        std::string line = "- " + set.name + "［" + set.id + "］" + d::sourceLabel(sets[i].source) + "·" +
                           std::to_string(set.presetIDs.size()) + " 个预设";
        // A set carries only preset IDs, so the lookup goes along to reach the presets behind
        // them. When no sounds come back, this part of the line is left out.
        if (const auto sounds = PresetSetApplySummary::coveredSounds(set, *access.lookup, 6); !sounds.empty())
            line += "·覆盖 " + d::joined(sounds, "/");
        if (set.description && !set.description->empty()) line += "·" + *set.description;
        lines.push_back(std::move(line));
    }
    // With 27 sets, 20 are printed and this line reports the other 7; with exactly 20 there is no
    // such line.
    if (sets.size() > d::setListLimit)
        lines.push_back("…另有 " + std::to_string(sets.size() - d::setListLimit) + " 套——用 source 收窄");
    return d::joined(lines, "\n");
}

// Set name, scope, library and selection are checked in that order, and the arranger is asked to
// apply only after all have passed. Every failure returned here therefore leaves the project as it
// was.
ApplyOutcome AISession::applyPresetSetCommand(const AICommand& command) {
    namespace d = ai_preset_commands_detail;
    const std::string setText = d::trimmedArgument(command, "set");
    if (setText.empty()) return ApplyOutcome::failed("applyPresetSet：缺少 set（套名或 id——先 listPresetSets 查询）");
    const std::string scopeText = d::trimmedArgument(command, "scope");
    // A missing scope means the whole project. An unknown one is refused below instead of falling
    // back to this default, which would change far more tracks than the command may have meant.
    AIPresetSetScope scope = AIPresetSetScope::all;
    if (!scopeText.empty()) {
        const auto parsed = fromString<AIPresetSetScope>(scopeText);
        if (!parsed) {
            std::vector<std::string> names;
            // The names come from the enum's own list, so the message follows when a case is added
            // there.
            for (AIPresetSetScope each : ai_preset_set_scope::allCases) names.emplace_back(toString(each));
            return ApplyOutcome::failed("applyPresetSet：scope 只能是 " + d::joined(names, " / "));
        }
        scope = *parsed;
    }
    const d::PresetAccess access = d::presetAccess(*this);
    // Finding a set by name or ID needs the full library; with a lookup that can only load, this
    // ends as not found.
    const auto found = access.library ? access.library->resolveSet(setText) : std::nullopt;
    if (!found) {
        const auto sets = access.sets();
        const std::string available = sets.empty()
                                          ? "预设套未载入"
                                          : "可用套：" + d::firstNames(sets, [](const PresetSetLibraryItem& i) {
                                                return i.presetSet.name;
                                            });
        return ApplyOutcome::failed("applyPresetSet：未找到预设套「" + setText + "」。" + available +
                                    "——先 listPresetSets 查询");
    }
    // Left empty for the whole project; for the selected scope it holds exactly one ID.
    std::optional<std::vector<std::string>> trackIDs;
    if (scope == AIPresetSetScope::selected) {
        const LiveMixControls* live = liveMix();
        // The mixer's monitored track stands for the user's selection. No live mixer and no
        // monitored track give the same answer.
        const auto selected = live ? live->monitorTrackID() : std::nullopt;
        if (!selected)
            return ApplyOutcome::failed(
                "applyPresetSet：当前没有选中的轨道——用 scope=all "
                "处理全工程，或请用户先在轨道头选中一条轨");
        // Selecting a layer means its aggregate parent: a layer "L2" under "P" gives "P", while a
        // track without a parent keeps its own ID.
        trackIDs = std::vector<std::string>{arranger.aggregateParentID(*selected).value_or(*selected)};
    }
    const PresetSetApplyOutcome outcome = arranger.applyPresetSet(found->presetSet, *access.lookup, trackIDs);
    std::string feedback = PresetSetApplySummary::text(outcome);
    // The scope is named only when something was replaced. An outcome with no replacement is still
    // a success, and the summary text stands alone.
    if (!outcome.replaced.empty()) feedback += scope == AIPresetSetScope::selected ? "（选中轨）" : "（全工程）";
    return ApplyOutcome::succeeded(std::move(feedback));
}

// --- Track presets -----------------------------------------------------------------------------

std::optional<std::set<std::string>> AISession::categoryScope(const std::string& category,
                                                              const std::vector<PresetCategory>& categories) {
    // Matches an ID or a name without regard to case, and the first category in list order wins.
    // An empty result means the category is unknown, which the caller must tell apart from a
    // category that has no presets.
    const std::string lower = unicode::lowercased(category);
    const PresetCategory* match = nullptr;
    for (const PresetCategory& each : categories) {
        if (unicode::lowercased(each.id) == lower || unicode::lowercased(each.name) == lower) {
            match = &each;
            break;
        }
    }
    if (!match) return std::nullopt;
    std::set<std::string> scope = PresetCategoryTree::descendantIDs(match->id,
                                                                    PresetCategoryTree::buildRoots(categories));
    // Puts the category itself into the scope, so presets filed directly under it match as well as
    // those in its descendants. A "keys" category with children "piano" and "organ" gives all
    // three IDs.
    scope.insert(match->id);
    return scope;
}

std::string AISession::buildTrackPresetList(const Json& arguments) const {
    namespace d = ai_preset_commands_detail;
    const Json args = arguments.is_object() ? arguments : Json::object();
    if (d::asksForCloud(args)) return "云端乐器未接入（暂无可用条目）——请用出厂或用户乐器";
    const auto filter = d::sourceFilter(args);
    const d::PresetAccess access = d::presetAccess(*this);
    const std::vector<PresetCategory> categories = access.library ? access.library->mergedCategories()
                                                                  : std::vector<PresetCategory>{};
    // Needed for the "other" listing, which also gathers presets whose category the library does
    // not know.
    std::set<std::string> knownIDs;
    for (const PresetCategory& each : categories) knownIDs.insert(each.id);

    const std::string category = unicode::trimmed(d::textArgument(args, "category"));
    const std::string lowerCategory = unicode::lowercased(category);
    // "other" is kept away from the category lookup below, as it is a rule of its own and would be
    // reported as unknown if no category carried that name.
    const bool other = lowerCategory == "other" || lowerCategory == "其他";
    // Empty means no limit by category.
    std::optional<std::set<std::string>> scope;
    if (!category.empty() && !other) {
        scope = categoryScope(category, categories);
        // The answer names the root categories, which gives the model valid values for another
        // call.
        if (!scope) {
            std::vector<std::string> roots;
            for (const PresetCategoryNode& root : PresetCategoryTree::buildRoots(categories))
                roots.push_back(root.category.name);
            return "未知分类「" + category + "」。可用分类：" + d::joined(roots, "、");
        }
    }
    const std::string query = unicode::lowercased(unicode::trimmed(d::textArgument(args, "query")));

    std::vector<PresetLibraryItem> kept;
    // The filters combine: a preset must pass source, category and query. summary refers into
    // item, so it must not be read after the move at the end of the loop.
    for (PresetLibraryItem& item : access.presets()) {
        const TrackPresetSummary& summary = item.summary;
        if (filter && item.source != *filter) continue;
        // A preset without a category never falls inside a scope.
        if (scope && !(summary.categoryID && scope->contains(*summary.categoryID))) continue;
        // With "keys" and "bass" known, a preset in "bass" is dropped here, while one with no
        // category, one in "other" and one in an unlisted "old_pad" stay.
        if (other && summary.categoryID && *summary.categoryID != "other" && knownIDs.contains(*summary.categoryID))
            continue;
        if (!query.empty()) {
            // A hit is a part of the name or of any tag, both in lower case: "pia" finds "Grand
            // Piano".
            bool hit = unicode::lowercased(summary.name).find(query) != std::string::npos;
            for (const std::string& tag : summary.tags)
                hit = hit || unicode::lowercased(tag).find(query) != std::string::npos;
            if (!hit) continue;
        }
        kept.push_back(std::move(item));
    }
    if (kept.empty()) return "没有匹配的乐器（可去掉 query/category 再查）";

    std::vector<std::string> lines{"乐器 " + std::to_string(kept.size()) +
                                   " 条（优先级 出厂>用户>云端；applyTrackPreset 填名称或 id）："};
    for (size_t i = 0; i < kept.size() && i < d::presetListLimit; ++i) {
        const TrackPresetSummary& summary = kept[i].summary;
        // A missing category and one without a display path both print as the "other" label.
        const auto path = summary.categoryID ? PresetCategoryTree::displayPath(*summary.categoryID, categories)
                                             : std::nullopt;
        std::string line = "- " + summary.name + "［" + summary.id + "］" + d::sourceLabel(kept[i].source) + "·" +
                           path.value_or("其他") + "·" + std::to_string(summary.layerCount) + " 层";
        if (!summary.tags.empty()) line += "·" + d::joined(summary.tags, ",");
        lines.push_back(std::move(line));
    }
    // Of 45 matches, 30 are printed and this line reports 15 more.
    if (kept.size() > d::presetListLimit)
        lines.push_back("…另有 " + std::to_string(kept.size() - d::presetListLimit) + " 条——用 query/category 收窄");
    return d::joined(lines, "\n");
}

ApplyOutcome AISession::applyTrackPresetCommand(const AICommand& command) {
    namespace d = ai_preset_commands_detail;
    const std::string presetText = d::trimmedArgument(command, "preset");
    if (presetText.empty())
        return ApplyOutcome::failed("applyTrackPreset：缺少 preset（乐器名或 id——先 listTrackPresets 查询）");
    const std::string targetText = d::trimmedArgument(command, "target");
    // Without a target the preset goes to a new track, so an existing one is changed only when the
    // command asks for it.
    AITrackPresetTarget target = AITrackPresetTarget::newAggregate;
    if (!targetText.empty()) {
        const auto parsed = fromString<AITrackPresetTarget>(targetText);
        if (!parsed) {
            std::vector<std::string> names;
            for (AITrackPresetTarget each : ai_track_preset_target::allCases) names.emplace_back(toString(each));
            return ApplyOutcome::failed("applyTrackPreset：target 只能是 " + d::joined(names, " / "));
        }
        target = *parsed;
    }

    const d::PresetAccess access = d::presetAccess(*this);
    std::optional<TrackPreset> preset;
    bool cloudUnavailable = false;
    try {
        // Text that is already an ID in a source's namespace is loaded directly, which also works
        // with a lookup that can only load. Other text is first resolved through the full library.
        if (preset_source::fromIDNamespace(presetText)) {
            preset = access.lookup->load(presetText);
        } else if (const auto item = access.library ? access.library->resolve(presetText) : std::nullopt) {
            // The resolved item only carries a summary; the layers come from loading by its ID.
            preset = access.lookup->load(item->summary.id);
        }
    } catch (const PresetProviderError& error) {
        // Any other provider error leaves the flag false and the preset empty, so it ends in the
        // not-found answer.
        cloudUnavailable = error.errorCase() == PresetProviderError::Case::cloudUnavailable;
    } catch (const std::exception&) {
        // Any other load failure reads as not found.
    }
    // Must come before the empty-preset check: the preset is empty here too, and the cloud case
    // would otherwise be reported as not found.
    if (cloudUnavailable) return ApplyOutcome::failed("applyTrackPreset：云端乐器未接入——请改用出厂或用户乐器");
    if (!preset) {
        const auto items = access.presets();
        const std::string available = items.empty() ? "乐器库为空"
                                                    : "可用：" + d::firstNames(items, [](const PresetLibraryItem& i) {
                                                          return i.summary.name;
                                                      });
        return ApplyOutcome::failed("applyTrackPreset：未找到乐器「" + presetText + "」。" + available +
                                    "——先 listTrackPresets 查询");
    }
    const std::string unusable = "applyTrackPreset：乐器「" + preset->name + "」不可应用（层为空或版本不支持）";
    const std::string layerCount = std::to_string(preset->layers.size());

    // Each branch below either fills this or returns, so it can be dereferenced after them.
    std::optional<AggregatePresetApplyOutcome> outcome;
    std::string feedback;
    if (target == AITrackPresetTarget::newAggregate) {
        outcome = arranger.applyAggregatePreset(*preset, 0.0);
        // An empty outcome is the arranger's refusal of the preset, reported with the shared text
        // built above.
        if (!outcome) return ApplyOutcome::failed(unusable);
        std::vector<std::string> layerNames;
        for (const LayerPreset& layer : preset->layers) layerNames.push_back(layer.name);
        feedback = "已用乐器「" + preset->name + "」新建聚合轨（" + layerCount + " 层：" + d::joined(layerNames, "、") +
                   "）";
    } else {
        const LiveMixControls* live = liveMix();
        const auto selected = live ? live->monitorTrackID() : std::nullopt;
        // The monitored ID may name a track that is not in the arrangement; that gives the same
        // answer as no selection.
        const auto index = selected ? arranger.trackIndex(*selected) : std::nullopt;
        if (!index)
            return ApplyOutcome::failed(
                "applyTrackPreset：当前没有选中的轨道——用 target=new_aggregate "
                "新建，或请用户先在轨道头选中一条轨");
        const Track& track = arranger.arrangement().tracks[*index];
        // A layer is refused here, whereas applyPresetSetCommand moves up to the parent.
        if (track.isAggregateLayer()) {
            const std::string name = track.customName.value_or(
                TrackSoundResolver::name(track, SoundLibraryStore::shared()));
            return ApplyOutcome::failed("applyTrackPreset：选中的是聚合层「" + name +
                                        "」——层不能应用聚合乐器，请选中父轨（聚合轨标题行）后再试");
        }
        // Noted before the preset is applied: track refers into the arranger's list, and the
        // message needs the state from before the change.
        const bool wasLayered = track.isAggregate;
        outcome = arranger.applyPresetToTrack(*preset, *selected);
        if (!outcome) return ApplyOutcome::failed(unusable);
        feedback = "已将乐器「" + preset->name + "」应用到选中轨「" + outcome->parentTrack.customName.value_or("轨道") +
                   "」" +
                   (wasLayered ? "（替换为 " + layerCount + " 层）" : "（单音色轨→" + layerCount + " 层聚合轨）");
    }
    // Runs for both targets, so a notice about fallback layers follows either success text.
    if (const auto notice = AggregatePresentation::presetFallbackNotice(outcome->fallbackLayerNames))
        feedback += "；" + *notice;
    return ApplyOutcome::succeeded(std::move(feedback));
}

}  // namespace qarn
