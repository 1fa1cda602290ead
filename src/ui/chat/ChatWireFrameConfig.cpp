/*
 * Builds the configuration snapshot the chat page shows, and the smaller model part cut from it.
 * configSnapshot first fills the model, reasoning and window fields by one of two routes, chosen
 * by the supply mode, then adds the queue, commands, skills and session details common to both.
 * configSettingsChanged lists the settings whose change calls for a new snapshot, so it has to
 * keep up with what configSnapshot reads. modelConfigPayload goes through the config frame's own
 * encoding and copies selected keys.
 */
#include <nlohmann/json.hpp>

#include "ai/engine/AIModelMetadataTable.h"
#include "ai/engine/QarnOfficialAIProvider.h"
#include "ai/tools/skills/AISkillStore.h"
#include "ai/transport/AICatalogWiring.h"
#include "ai/transport/AIModelConfig.h"
#include "ai/transport/AIVendorCatalog.h"
#include "arranger/Arranger.h"
#include "foundation/L10n.h"
#include "model/settings/AppSettings.h"
#include "model/settings/QarnAIRouteConfig.h"
#include "model/settings/SettingsStore.h"
#include "ui/chat/ChatWireFrame.h"

namespace qarn {

namespace {

constexpr int64_t relayFallbackWindow = 65536;

// None means there is no override: either the model has no entry or its entry leaves supportsImage
// unset. The key is the model name alone, so one override applies to that model at every provider.
std::optional<bool> imageOverride(const AppSettings& settings, const std::string& model) {
    auto it = settings.aiModelOverrides.find(model);
    return it == settings.aiModelOverrides.end() ? std::nullopt : it->second.supportsImage;
}

const char* effortLabel(AIEngineReasoningEffort effort) {
    switch (effort) {
        case AIEngineReasoningEffort::low: return "Low";
        case AIEngineReasoningEffort::medium: return "Medium";
        case AIEngineReasoningEffort::high: return "High";
        case AIEngineReasoningEffort::max: return "Max";
    }
    return "High";
}

// A provider without a model list contributes its single configured model. Model "m1" of a
// provider named "Home" is labelled "m1 · Home"; with an unnamed provider the label and
// providerName are both "m1". Two providers offering the same model give two options with the same
// value, told apart by providerId. Capability is looked up with each provider's own endpoint, so
// image support may differ between them.
std::vector<ChatWebModelOption> cloudOptions(const AppSettings& settings, const AIVendorCatalog& catalog) {
    std::vector<ChatWebModelOption> out;
    for (const auto& provider : settings.cloudProviders) {
        const std::vector<std::string> models = provider.availableModels.empty()
                                                    ? std::vector<std::string>{provider.model}
                                                    : provider.availableModels;
        for (const auto& m : models) {
            ChatWebModelOption option;
            option.value = m;
            option.label = provider.name.empty() ? m : m + " \u00B7 " + provider.name;
            option.source = "cloud";
            option.providerId = provider.id();
            option.providerName = provider.name.empty() ? m : provider.name;
            option.supportsImage =
                AICatalogWiring::capability(m, provider.endpoint, imageOverride(settings, m), catalog).supportsVision;
            out.push_back(std::move(option));
        }
    }
    return out;
}

}  // namespace

ChatWebConfigSnapshot ChatWireFrame::configSnapshot(const AISession* session, const AppSettings& settings,
                                                    const std::vector<ChatWebModelOption>& localModels,
                                                    const std::optional<std::vector<AISession::SteerQueueItem>>& queue,
                                                    const AISkillStore* skillStore, std::optional<std::string> draft) {
    ChatWebConfigSnapshot out;
    const bool relay = settings.aiSupplyMode == AISupplyMode::qarn;

    // In this mode the model list stays empty and no reasoning note is set; the modes are a fixed
    // pair and the efforts come from the provider's tiers. Without a session, mode and effort come
    // from the settings.
    if (relay) {
        out.model = session ? session->currentModel.get() : std::string(QarnAIRouteConfig::fallbackModel);
        out.reasoningModes = {{"off", "关闭"}, {"enabled", "开启"}};
        const auto& tiers = QarnOfficialAIProvider::reasoningTiers();
        for (const auto& tier : tiers) out.reasoningEfforts.push_back({tier, tier});
        out.reasoningMode = session ? session->reasoning.get() : settings.aiReasoning;
        const std::string raw = session ? session->reasoningEffort.get() : settings.aiReasoningEffort;
        // An effort that is not among the tiers is shown as "high", so a value stored under the
        // other supply mode does not reach the page unchanged.
        out.reasoningEffort = std::find(tiers.begin(), tiers.end(), raw) != tiers.end() ? raw : "high";
        if (session) {
            const auto& account = session->settingsStore.accountSession();
            // Without an account or a route the window is 65536 and windowTokensFallback is true;
            // with a route, its own window is used and the flag is false.
            const auto route = account ? account->aiRouteConfig() : std::nullopt;
            out.windowTokens = route ? route->contextWindow : relayFallbackWindow;
            out.windowTokensFallback = !route.has_value();
        } else {
            out.windowTokens = relayFallbackWindow;
        }
    } else {
        const auto& catalog = AIVendorCatalog::shared();
        const std::string model = settings.aiModel;
        const std::optional<std::string> endpoint = settings.aiEndpoint;
        const auto capability = AICatalogWiring::capability(model, endpoint, imageOverride(settings, model), catalog);
        const auto resolved = catalog.resolve(model, endpoint);
        out.model = model;

        // The first match wins, and a note excludes the mode choices: reasoningModes stays empty
        // in both note cases, so the page gets either a note or modes, never both.
        if (capability.automaticReasoning) {
            out.reasoningNote = L10n::shared().t("ai.thinkingAuto", "该模型自动思考");
        } else if (capability.thinkingCannotBeDisabled) {
            out.reasoningNote = L10n::shared().t("ai.thinkingAlways", "该模型始终思考");
        } else {
            // A model the catalogue does not know may still reason; only a known kind of none or
            // other with no reasoning parameter hides the choices.
            const bool kindOffersModes = !resolved || resolved->model->reasoningMode == AIReasoningModeKind::toggle ||
                                         resolved->model->reasoningMode == AIReasoningModeKind::effort ||
                                         resolved->model->reasoningMode == AIReasoningModeKind::automatic;
            // Either condition is enough: a known model of another kind still gets its modes when
            // the capability has a reasoning parameter.
            if (capability.reasoningParam != AIEngineModelCapability::ReasoningParam::none || kindOffersModes)
                for (auto mode : AIReasoningLinkage::reasoningModeChoices(capability))
                    out.reasoningModes.push_back({toString(mode), displayName(mode)});
        }
        // Runs outside the branches above, so a model with a note can still offer efforts.
        for (auto effort : capability.reasoningEffortOptions)
            out.reasoningEfforts.push_back({toString(effort), effortLabel(effort)});

        out.models = cloudOptions(settings, catalog);
        out.models.insert(out.models.end(), localModels.begin(), localModels.end());
        // Without a session both values start from "off" here, not from the settings as in the
        // relay branch. The effort is then fitted to the model's capability rather than sent as
        // stored.
        out.reasoningMode = session ? session->reasoning.get() : "off";
        out.reasoningEffort = AIReasoningLinkage::effectiveEffort(capability,
                                                                  session ? session->reasoningEffort.get() : "off");

        // A catalogue window below 1 counts as unknown; then the metadata table is asked by model
        // name alone, without the endpoint.
        if (resolved && resolved->model->contextWindow >= 1) out.windowTokens = resolved->model->contextWindow;
        else out.windowTokens = AIModelMetadataTable::metadata(model).contextWindow;
    }

    // A queue passed in wins even when it is empty; only an absent one falls back to the
    // session's. The conditional yields a temporary copy, which the reference keeps alive until
    // the function returns.
    const auto& steering = queue     ? *queue
                           : session ? session->steerQueue.get()
                                     : std::vector<AISession::SteerQueueItem>{};
    for (const auto& item : steering) out.queue.push_back(ChatWebQueueItem::from(item));

    out.planMode = session ? session->planModeActive.get() : false;
    // Policy and choices are constants here: whatever the settings hold, the page is offered this
    // one entry.
    out.approvalPolicy = "fullAutonomy";
    out.approvalPolicies = {{"fullAutonomy", "完全访问"}};
    out.slashCommands = slashCommandCatalog();

    // A store passed in takes precedence. If the session's store is not an AISkillStore the cast
    // gives null, and the skills stay empty instead of failing.
    if (!skillStore && session)
        skillStore = dynamic_cast<const AISkillStore*>(session->settingsStore.skillStore().get());
    if (skillStore)
        for (const auto& skill : skillStore->skills.get())
            out.skills.push_back(
                {skill.id, skill.name, skill.trigger, skill.enabled, skill.id.starts_with(AISkill::builtinIDPrefix)});

    // Without a session these members keep their defaults. The brief is read from the arrangement,
    // so it follows the open document and not the settings.
    if (session) {
        out.forcedSkillId = session->forcedSkillID.get();
        if (const auto& applied = session->appliedSkill.get())
            out.appliedSkill = ChatWebAppliedSkill{applied->id, applied->name};
        out.goal = goalWire(session->goal.get());
        out.brief = briefWire(session->arranger.arrangement().creativeBrief);
    }
    out.draft = std::move(draft);
    return out;
}

// A setting newly read by configSnapshot must be compared here too, or the page keeps showing the
// old value. The comparison is wider than what is read: aiApiKey, aiApprovalPolicy and
// selectedCloudProviderID count although configSnapshot does not use them, so true can go with an
// unchanged snapshot.
bool ChatWireFrame::configSettingsChanged(const AppSettings& prev, const AppSettings& next) {
    return prev.aiSupplyMode != next.aiSupplyMode || prev.aiModel != next.aiModel ||
           prev.aiEndpoint != next.aiEndpoint || prev.aiApiKey != next.aiApiKey ||
           prev.aiReasoning != next.aiReasoning || prev.aiReasoningEffort != next.aiReasoningEffort ||
           prev.aiApprovalPolicy != next.aiApprovalPolicy || prev.aiModelOverrides != next.aiModelOverrides ||
           prev.cloudProviders != next.cloudProviders || prev.selectedCloudProviderID != next.selectedCloudProviderID;
}

std::optional<Json> ChatWireFrame::modelConfigPayload(const ChatWebConfigSnapshot& snapshot) {
    // Encodes the whole snapshot, so content outside the model part that cannot be encoded also
    // gives none. Reusing the config frame keeps the key names and value shapes identical to those
    // of a full config.
    auto config = ChatWireFrame{Config{snapshot}}.jsonObject();
    if (!config) return std::nullopt;
    Json out = Json::object();
    // Keys missing from the object are skipped, so an absent reasoningNote stays absent instead of
    // becoming null. "type" is not in the list and is dropped.
    for (const char* key : {"model", "models", "reasoningNote", "reasoningMode", "reasoningModes", "reasoningEffort",
                            "reasoningEfforts", "windowTokens"})
        if (auto it = config->find(key); it != config->end()) out[key] = *it;
    return out;
}

}  // namespace qarn
