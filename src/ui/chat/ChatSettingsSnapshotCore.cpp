/*
 * Gathers the chat settings page's state from saved settings, usage records, the local engine, the
 * account and the skills, and turns it into JSON. buildSettingsSnapshot calls a helper for each
 * section and merges the results; the helpers keep no state between calls. Usage records go
 * through UsageGroups, which adds them up per key, and the groups are then sorted and written out.
 * Model facts are layered: the built-in metadata table gives the base entry and the vendor
 * catalogue refines it, both in the snapshot and in modelLookupPayload.
 */
#include "ui/chat/ChatSettingsSnapshotCore.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/engine/AIModelMetadataTable.h"
#include "ai/engine/AIUsageLedger.h"
#include "ai/tools/skills/AISkill.h"
#include "ai/transport/AIVendorCatalog.h"
#include "ai/transport/LocalAIModelLibrary.h"
#include "ai/transport/LocalAIOfflineReadiness.h"
#include "model/settings/AppSettings.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Records without a model share one row under this key, so their tokens still count in the totals
// by model.
constexpr const char* usageNoModelKey = "\xE2\x80\x94";  // an em dash

struct UsageGroup {
    std::string key;
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    int64_t requests = 0;
};

// Groups in the order their keys first appear, so equal counts keep a repeatable order.
class UsageGroups {
public:
    // Finds the group for a key or appends a new one. emplace offers the current size as the index
    // and leaves an existing entry alone, so a repeated key returns its old position. The
    // reference points into a vector and may dangle once another new key is added, so use it
    // before the next call on the same object.
    UsageGroup& operator[](const std::string& key) {
        const auto [found, added] = index_.emplace(key, groups_.size());
        if (added) groups_.push_back(UsageGroup{key});
        return groups_[found->second];
    }
    // Moves the groups out but leaves index_ filled, so its positions no longer match groups_.
    // Call this last and don't index the object afterwards.
    std::vector<UsageGroup> take() { return std::move(groups_); }

private:
    // Maps a key to its position in groups_. Positions stay valid when the vector grows, which
    // pointers to its elements would not.
    std::map<std::string, size_t> index_;
    std::vector<UsageGroup> groups_;
};

int64_t tokensOf(const AIUsageRecord& record) { return record.promptTokens + record.completionTokens; }
std::string usageModelKey(const AIUsageRecord& record) { return record.model.value_or(usageNoModelKey); }

// Puts the busiest group first. The sort is stable, so ties keep their order of first appearance:
// A with 2 requests, B with 5 and C with 2 come out as B, A, C.
void sortByRequests(std::vector<UsageGroup>& groups) {
    std::stable_sort(groups.begin(), groups.end(),
                     [](const UsageGroup& a, const UsageGroup& b) { return a.requests > b.requests; });
}

Json usageTotals(const std::vector<UsageGroup>& groups) {
    Json list = Json::array();
    for (const auto& g : groups)
        list.push_back(Json{{"key", g.key},
                            {"promptTokens", g.promptTokens},
                            {"completionTokens", g.completionTokens},
                            {"requests", g.requests}});
    return list;
}

// Builds the usage section. byModel and bySource cover every record passed in, recent takes
// records from the front in the caller's order, and month is counted separately from the start of
// the current month.
Json usagePayload(const std::vector<AIUsageRecord>& records, int64_t maxRecent, const ZonedCalendar& calendar) {
    UsageGroups byModel;
    UsageGroups bySource;
    for (const auto& record : records) {
        // The two pointers lead into different UsageGroups objects, so creating a group in one
        // can't move the other's. They are fetched again for each record because either vector may
        // have grown.
        for (UsageGroup* g : {&byModel[usageModelKey(record)], &bySource[toString(record.querySource)]}) {
            g->promptTokens += record.promptTokens;
            g->completionTokens += record.completionTokens;
            g->requests += 1;
        }
    }
    auto models = byModel.take();
    // Code-point order of the canonical forms: UTF-8 bytes compare in that order.
    std::vector<std::pair<std::string, UsageGroup>> keyed;
    // std::move(g) is only a cast here; the group is moved when the pair is built, after the
    // normalized key has been computed. The normalized form serves for sorting only and the row
    // keeps its own spelling, so two spellings of one name remain two rows.
    for (auto& g : models) keyed.emplace_back(unicode::normalizedNFC(g.key), std::move(g));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The elements left in models have been moved from and must go before the sorted ones are
    // appended.
    models.clear();
    for (auto& entry : keyed) models.push_back(std::move(entry.second));
    auto sources = bySource.take();
    sortByRequests(sources);

    Json recent = Json::array();
    // The clamp to 0 has to come before the cast: -1 cast to size_t would be huge, and min would
    // then pick every record. With 3 records, a maxRecent of 5 gives 3 and -1 gives 0.
    const size_t count = std::min(records.size(), static_cast<size_t>(std::max<int64_t>(0, maxRecent)));
    for (size_t i = 0; i < count; ++i) {
        const auto& record = records[i];
        recent.push_back(Json{{"model", record.model ? Json(*record.model) : Json(nullptr)},
                              {"source", toString(record.querySource)},
                              {"tokens", tokensOf(record)},
                              {"at", record.timestamp.iso8601()}});
    }
    return Json{{"byModel", usageTotals(models)},
                {"bySource", usageTotals(sources)},
                {"recent", std::move(recent)},
                {"month", ChatSettingsSnapshotCore::monthUsageSummary(records, Date::now(), calendar)}};
}

// Describes one cloud provider. Of the API key only the hint from keyHint is passed on. With no
// provider selected, active is false for each of them.
Json providerPayload(const AICloudProvider& provider, const std::optional<std::string>& selected) {
    return Json{{"id", provider.id()},
                {"name", provider.name},
                {"endpoint", provider.endpoint},
                {"model", provider.model},
                {"models", provider.availableModels},
                {"keyHint", ChatSettingsSnapshotCore::keyHint(provider.apiKey)},
                {"active", selected.has_value() && *selected == provider.id()}};
}

// Starts from the metadata table's entry and overwrites single fields. For supportsImage the
// user's override wins, then the catalogue, then the table's own value.
Json modelEntry(const std::string& name, const AppSettings& settings, const AIVendorCatalog& catalog) {
    Json entry = AIModelMetadataTable::settingsModelEntry(name);
    const auto resolved = catalog.resolve(name, std::nullopt);
    // A resolve result may carry no model, so both cases become a null pointer that the checks
    // below share.
    const AIVendorModel* model = resolved ? resolved->model : nullptr;
    const auto override = settings.aiModelOverrides.find(name);
    // An override entry that says nothing about images falls through to the catalogue.
    if (override != settings.aiModelOverrides.end() && override->second.supportsImage)
        entry["supportsImage"] = *override->second.supportsImage;
    else if (model) entry["supportsImage"] = model->supportsImage;
    if (model) {
        // A catalogue figure of 0 does not replace the table's figure.
        if (model->contextWindow > 0) entry["contextWindow"] = model->contextWindow;
        if (model->maxOutput > 0) entry["maxOutputTokens"] = model->maxOutput;
        if (model->reasoningMode == AIReasoningModeKind::toggle || model->reasoningMode == AIReasoningModeKind::effort)
            entry["thinkingSupported"] = true;
    } else if (!AIModelMetadataTable::isRecognizedModel(name)) {
        // Neither the catalogue nor the table knows this name, so both limits are set to 0
        // whatever the base entry held.
        entry["contextWindow"] = 0;
        entry["maxOutputTokens"] = 0;
    }
    return entry;
}

Json localEnginePayload(const AppSettings& settings,
                        const std::optional<ChatSettingsSnapshotCore::EngineStatus>& status,
                        const std::vector<LocalAIModelInfo>& availableModels) {
    const auto& engine = settings.localAIEngine;
    Json object{{"enabled", engine.enabled},
                {"modelPath", engine.modelPath},
                {"contextSize", engine.contextSize},
                {"contextAuto", engine.contextAuto}};
    // Without a status the object has only the four stored settings, and availableModels is not
    // looked at. With one, a missing port or error is written as null, so those keys are present.
    if (!status) return object;
    object["phase"] = status->phase;
    object["port"] = status->port ? Json(*status->port) : Json(nullptr);
    object["error"] = status->error ? Json(*status->error) : Json(nullptr);
    Json models = Json::array();
    for (const auto& info : availableModels)
        models.push_back(Json{{"name", info.name},
                              {"path", info.path},
                              {"sizeText", info.sizeText()},
                              {"contextLimit", info.contextLimit ? Json(*info.contextLimit) : Json(nullptr)}});
    object["availableModels"] = std::move(models);
    return object;
}

// Picks the context window by source: the window passed in for qarn supply, then the catalogue,
// then the metadata table. In qarn mode without a passed window the catalogue path applies too,
// and the fallback flag stays false there.
Json behaviourPayload(const AppSettings& settings, std::optional<int64_t> qarnWindow, bool qarnWindowFallback,
                      const AIVendorCatalog& catalog) {
    int64_t window = 0;
    bool fallback = false;
    if (settings.aiSupplyMode == AISupplyMode::qarn && qarnWindow) {
        window = *qarnWindow;
        fallback = qarnWindowFallback;
    } else {
        const auto resolved = catalog.resolve(settings.aiModel, settings.aiEndpoint);
        // The endpoint takes part in this look-up, unlike in modelEntry. A catalogue window below
        // 1 counts as unknown and sends the choice on to the table.
        if (resolved && resolved->model && resolved->model->contextWindow >= 1) window = resolved->model->contextWindow;
        else window = AIModelMetadataTable::metadata(settings.aiModel).contextWindow;
    }
    Json checklist = Json::array();
    for (const auto& item : OfflineReadiness::check(settings, settings.vocalSynth))
        checklist.push_back(Json{{"id", toString(item.id)}, {"ready", item.isReady()}, {"reason", item.reason}});
    return Json{{"approvalPolicy", settings.aiApprovalPolicy},
                {"offlineMode", settings.offlineMode},
                {"showMixingProcess", settings.showMixingProcess},
                {"contextUsageCap", settings.aiContextUsageCap},
                {"contextWindowTokens", window},
                {"contextWindowFallback", fallback},
                {"historyCompactionWindow", settings.aiHistoryCompactionWindow},
                {"offlineChecklist", std::move(checklist)}};
}

}  // namespace

std::string ChatSettingsSnapshotCore::keyHint(std::string_view apiKey) {
    const auto characters = unicode::characters(apiKey);
    // Returning early here also keeps size() - 4 below from wrapping around, since the size is
    // unsigned.
    if (characters.size() <= 4) return "";
    std::string hint;
    // Works on characters rather than bytes, so a multi-byte character is not cut in half. For
    // "abcdef" the loop starts at index 2 and gives "cdef".
    for (size_t i = characters.size() - 4; i < characters.size(); ++i) hint += characters[i];
    return hint;
}

Json ChatSettingsSnapshotCore::buildSettingsSnapshot(
    const AppSettings& settings, const std::vector<AIUsageRecord>& usageRecords, int64_t maxRecent,
    const std::optional<EngineStatus>& engineStatus, const std::vector<LocalAIModelInfo>& availableModels,
    const std::optional<QarnAccountWire>& qarnAccount, const std::vector<AISkill>& skills,
    const std::optional<Json>& modelConfig, std::optional<int64_t> qarnContextWindow, bool qarnContextWindowFallback,
    const ZonedCalendar& calendar) {
    const AIVendorCatalog& catalog = AIVendorCatalog::shared();
    Json providers = Json::array();
    // A set, because several providers may list the same model; each name gets one entry.
    std::set<std::string> names;
    for (const auto& provider : settings.cloudProviders) {
        providers.push_back(providerPayload(provider, settings.selectedCloudProviderID));
        names.insert(provider.model);
        names.insert(provider.availableModels.begin(), provider.availableModels.end());
    }
    // The active model gets an entry even if no provider lists it.
    names.insert(settings.aiModel);
    names.erase("");
    Json models = Json::object();
    for (const auto& name : names) models[name] = modelEntry(name, settings, catalog);
    Json overrides = Json::object();
    // Overrides are sent in full, including those for models that have no entry in the models
    // section.
    for (const auto& [name, entry] : settings.aiModelOverrides) overrides[name] = entry.toJson();
    Json skillList = Json::array();
    // A skill is builtin when its id begins with the prefix: rfind with position 0 can match only
    // at the start, so "builtin.a" passes and "my.builtin.a" does not.
    for (const auto& skill : skills)
        skillList.push_back(Json{{"id", skill.id},
                                 {"name", skill.name},
                                 {"trigger", skill.trigger},
                                 {"instructions", skill.instructions},
                                 {"enabled", skill.enabled},
                                 {"builtin", skill.id.rfind("builtin.", 0) == 0}});

    // With no usage records, usage is null rather than an object of empty lists.
    Json snapshot{{"type", "settings"},
                  {"providers", std::move(providers)},
                  {"models", std::move(models)},
                  {"overrides", std::move(overrides)},
                  {"activeModel", settings.aiModel},
                  {"usage", usageRecords.empty() ? Json(nullptr) : usagePayload(usageRecords, maxRecent, calendar)},
                  {"localEngine", localEnginePayload(settings, engineStatus, availableModels)},
                  {"aiBehavior", behaviourPayload(settings, qarnContextWindow, qarnContextWindowFallback, catalog)},
                  {"supplyMode", std::string(toString(settings.aiSupplyMode))},
                  {"trackHeaderMaterial", settings.trackHeaderMaterial},
                  {"theme", settings.theme},
                  {"language", settings.language},
                  {"uiFontSizePx", settings.uiFontSizePx},
                  {"catalog", catalog.wirePayload()},
                  {"skills", std::move(skillList)}};
    // Three ways of showing absence meet here: without an account the whole key is left out, a
    // missing identifier is null, and a missing wechat value is left out.
    if (qarnAccount) {
        Json account{{"state", qarnAccount->state},
                     {"identifier", qarnAccount->identifier ? Json(*qarnAccount->identifier) : Json(nullptr)}};
        if (qarnAccount->wechat) account["wechat"] = *qarnAccount->wechat;
        snapshot["qarnAccount"] = std::move(account);
    }
    if (modelConfig) snapshot["modelConfig"] = *modelConfig;
    return snapshot;
}

Json ChatSettingsSnapshotCore::monthUsageSummary(const std::vector<AIUsageRecord>& records, Date now,
                                                 const ZonedCalendar& calendar) {
    // The start of the month depends on the calendar's zone. For a now of 15 May the boundary is
    // the start of 1 May, and a record from 30 April is skipped. If the calendar gives no start,
    // now itself is the boundary and earlier records drop out.
    const Date boundary = calendar.startOfMonth(now).value_or(now);
    int64_t requests = 0;
    int64_t tokens = 0;
    UsageGroups byModel;
    for (const auto& record : records) {
        if (record.timestamp < boundary) continue;
        requests += 1;
        tokens += tokensOf(record);
        UsageGroup& g = byModel[usageModelKey(record)];
        g.requests += 1;
        // promptTokens holds prompt and completion together in this method, and is written as
        // tokens below. A record with 100 and 20 adds 120.
        g.promptTokens += tokensOf(record);
    }
    auto groups = byModel.take();
    // Sorted by request count, whereas byModel in usagePayload is sorted by name.
    sortByRequests(groups);
    Json list = Json::array();
    for (const auto& g : groups)
        list.push_back(Json{{"key", g.key}, {"tokens", g.promptTokens}, {"requests", g.requests}});
    return Json{{"requests", requests}, {"tokens", tokens}, {"byModel", std::move(list)}};
}

// Answers a look-up from the metadata table and adds what the catalogue knows. Without a catalogue
// match the table's answer is returned unchanged.
Json ChatSettingsSnapshotCore::modelLookupPayload(std::string_view model, const AIVendorCatalog& catalog) {
    Json payload = AIModelMetadataTable::lookupPayload(model);
    const auto match = catalog.matchModel(model);
    if (!match) return payload;
    payload["catalogModel"] = match->model.id;
    payload["catalogVendorId"] = match->vendor.id;
    payload["catalogVendor"] = match->vendor.name;
    payload["catalogQuality"] = toString(match->quality);
    payload["catalogFallback"] = match->isVendorDefaultFallback;
    payload["toolSupport"] = match->model.toolSupport;
    payload["reasoningMode"] = toString(match->model.reasoningMode);
    payload["reasoningTiers"] = match->model.reasoningTiers;
    const bool exact = match->quality == AIModelMatch::Quality::exact;
    // Offers the catalogue's id as a correction when the match is inexact or is only the vendor's
    // default model.
    if (!exact || match->isVendorDefaultFallback) payload["correctedModel"] = match->model.id;
    // Only an exact match may replace the limits, since a looser one may describe a different
    // model.
    if (exact) {
        if (match->model.contextWindow > 0) payload["contextWindow"] = match->model.contextWindow;
        if (match->model.maxOutput > 0) payload["maxOutputTokens"] = match->model.maxOutput;
        const auto recognized = payload.find("recognized");
        // Tests the type before get<bool>, which throws on a value that is not a boolean. If the
        // table already recognized the model, its family is kept.
        if (recognized == payload.end() || !(recognized->is_boolean() && recognized->get<bool>())) {
            payload["recognized"] = true;
            payload["family"] = match->model.displayName;
        }
    }
    return payload;
}

}  // namespace qarn
