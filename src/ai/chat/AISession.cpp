/*
 * Holds the state of one assistant chat and prepares its requests. Messages enter through
 * appendHistory, which feeds both the provider history and the event ledger, while cards and
 * observable values serve the display. Before a request, pruning and folding can move old messages
 * into conversationSummary; assemble then joins history, summary, memory anchors and the applied
 * skill. The budget, capability and model name depend on the supply mode, read afresh from the
 * settings on each call. Changes to the history also raise chatHistoryRevision, and changes that
 * observers see are announced through willChange.
 */
#include "ai/chat/AISession.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "ai/chat/AIAttachmentStore.h"
#include "ai/chat/AIConversationSummary.h"
#include "ai/chat/AIMemoryStore.h"
#include "ai/chat/AIRequestMessages.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "ai/tools/skills/AISkill.h"
#include "ai/tools/skills/AISkillStore.h"
#include "ai/transport/AICatalogWiring.h"
#include "ai/transport/AIVendorCatalog.h"
#include "arranger/Arranger.h"
#include "editors/vocal/VocalSynthViewModel.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Unicode.h"
#include "presets/PresetLibrary.h"

namespace qarn {

using AIService::Message;

const char* rawValue(MessageMode mode) { return mode == MessageMode::automatic ? "auto" : "normal"; }

// The inverse of rawValue, so both must change together. Any other text gives no value and leaves
// the choice of a default to the caller.
std::optional<MessageMode> messageModeFromRaw(std::string_view raw) {
    if (raw == "auto") return MessageMode::automatic;
    if (raw == "normal") return MessageMode::normal;
    return std::nullopt;
}

// Construction takes two steps because start needs weak_from_this, which yields nothing until a
// shared_ptr owns the object. Without an account link one is built on the settings, and a null
// catalog selects the shared one.
std::shared_ptr<AISession> AISession::make(Arranger& arranger, std::shared_ptr<ArrangerPlayer> player,
                                           SettingsStore& settingsStore, std::shared_ptr<const AIAccountLink> account,
                                           const AIVendorCatalog* catalog) {
    if (!account) account = std::make_shared<SettingsAccountLink>(settingsStore);
    std::shared_ptr<AISession> session(new AISession(arranger, std::move(player), settingsStore, std::move(account),
                                                     catalog ? *catalog : AIVendorCatalog::shared()));
    session->start();
    return session;
}

AISession::AISession(Arranger& arranger, std::shared_ptr<ArrangerPlayer> player, SettingsStore& settingsStore,
                     std::shared_ptr<const AIAccountLink> account, const AIVendorCatalog& catalog)
    : arranger(arranger), player(std::move(player)), settingsStore(settingsStore), account_(std::move(account)),
      catalog_(catalog) {
    eventLedger = std::make_shared<AITurnEventLedger>(eventTraceId, UUID::random().string());
    presetLibraryFactory = [] { return std::make_shared<PresetLibrary>(); };
    vocalSynth.set(VocalSynthViewModel::create());
    Card welcome;
    welcome.text = L10n::shared().t(welcomeKey);
    messages.set({welcome});
    const AppSettings& settings = settingsStore.settings();
    // Outside the qarn supply the user's own model setting counts. Within it the account's route
    // names the model, or relayDefaultModel while there is no route.
    if (settings.aiSupplyMode != AISupplyMode::qarn) {
        currentModel.set(settings.aiModel);
    } else {
        auto route = account_->routeConfig();
        currentModel.set(route ? route->model : relayDefaultModel);
    }
    reasoning.set(settings.aiReasoning);
    reasoningEffort.set(settings.aiReasoningEffort);
}

AISession::~AISession() = default;

void AISession::start() { startObservingGenerationFailures(); }

void AISession::startObservingGenerationFailures() {
    // The observer holds only a weak reference, so the subscription does not keep the session
    // alive, and a notification that arrives after its end is ignored.
    std::weak_ptr<AISession> weak = weak_from_this();
    generationFailureCancellable = NotificationCenter::defaultCenter().addObserver(
        std::string(audioGenerationFailedNotification),
        [weak](const Notification& notification) {
            auto session = weak.lock();
            if (!session) return;
            auto entry = notification.userInfo.find("message");
            if (entry == notification.userInfo.end()) return;
            // The pointer form of any_cast gives null for another type instead of throwing, so a
            // notification whose message is not a std::string is dropped.
            const auto* text = std::any_cast<std::string>(&entry->second);
            if (!text) return;
            Card card;
            card.text = *text;
            card.mode = session->mode.get();
            card.isSystemNotice = true;
            std::vector<Card> cards = session->messages.get();
            cards.push_back(std::move(card));
            session->willChange.send();
            session->messages.set(std::move(cards));
            session->willChange.send();
        },
        NotificationCenter::Delivery::mainLoop);
}

// --- Feed and small accessors ------------------------------------------------------------------

void AISession::streamFeedSet(Observable<std::string>& property, std::string value) {
    // The feed counts as producing while either stream holds text. The session itself is announced
    // as changed only when that state flips, not for each streamed piece.
    const auto producing = [this] {
        return !streamingFeed.text.get().empty() || !streamingFeed.reasoning.get().empty();
    };
    const bool before = producing();
    const bool isText = &property == &streamingFeed.text;
    // Worked out from the new value and the other stream, because the property is not set yet.
    // With empty reasoning, going from "" to "a" announces a change, "a" to "ab" does not, and
    // "ab" back to "" does.
    const bool after = !value.empty() || !(isText ? streamingFeed.reasoning.get() : streamingFeed.text.get()).empty();
    if (before != after) willChange.send();
    property.set(std::move(value));
}

bool AISession::isProducing() const {
    return isThinking.get() || !streamingFeed.text.get().empty() || !streamingFeed.reasoning.get().empty();
}

std::vector<AIUsageRecord> AISession::usageRecordsForSettings() const {
    // The engine session is held weakly; once it is gone, or has no ledger, the settings see an
    // empty list.
    auto engine = activeEngineSession.lock();
    if (!engine || !engine->usageLedger) return {};
    return engine->usageLedger->records(usageRecordLimit);
}

void AISession::recordTurnFailure(std::optional<std::string> code, std::string panelText, bool fromTopBar) {
    // The growing number makes each notice differ from the last, even when the same failure occurs
    // twice with the same text.
    ++turnFailureSeq;
    willChange.send();
    lastTurnFailureNotice.set(TurnFailureNotice{turnFailureSeq, std::move(code), std::move(panelText), fromTopBar});
}

// The observer is looked up when the posted task runs, so one removed in the meantime is not
// called. The delta is moved into the task and so outlives the caller's.
void AISession::forwardRawStream(RawStreamDelta delta) {
    std::weak_ptr<AISession> weak = weak_from_this();
    MainLoop::post([weak, delta = std::move(delta)] {
        auto session = weak.lock();
        if (session && session->rawStreamObserver) session->rawStreamObserver(delta);
    });
}

// --- Provider history and memory ---------------------------------------------------------------

std::string AISession::currentTurnOrFresh() const {
    // Joins the turn still open at the ledger's end; otherwise the event gets a turn id of its
    // own.
    if (auto open = eventLedger->openTurnAtTail()) return *open;
    return UUID::random().string();
}

// Each message joins the provider history, but the role decides the ledger event: a visible user
// message opens a turn, a hidden one becomes a system reminder, and a tool message becomes a
// result. Other roles, the assistant's among them, write no event here.
void AISession::appendHistory(const Message& message, std::optional<UUID> cardId, bool hidden) {
    chatHistory.push_back(message);
    ++chatHistoryRevision;
    if (message.role == "user" && !hidden) {
        const std::string turnId = UUID::random().string();
        // Kept so that later steps can refer to the turn that this message opened.
        pendingUserTurnId = turnId;
        // The card's id doubles as the message id, which links the visible card to its ledger
        // event. Without a card a random id stands in.
        const std::string messageId = (cardId ? *cardId : UUID::random()).string();
        sessionevents::UserInput input{message.content.value_or(""), std::nullopt, std::nullopt};
        if (message.images && !message.images->empty()) {
            input.images.emplace();
            for (const auto& image : *message.images) input.images->push_back({image.id, image.name, image.mimeType});
        }
        if (message.files) {
            input.files.emplace();
            for (const auto& file : *message.files)
                input.files->push_back({file.path, file.name, file.mimeType, file.bytes});
        }
        eventLedger->append(SessionEventKind::userInput, turnId, messageId, std::nullopt, std::move(input));
        // Works on a copy of the cards and publishes it only when the card is found; an unknown id
        // leaves the display as it was.
        if (cardId) {
            std::vector<Card> cards = messages.get();
            for (Card& card : cards) {
                if (card.id != *cardId) continue;
                card.turnAnchors = {turnId};
                willChange.send();
                messages.set(std::move(cards));
                // The vector has just been moved from, so the loop must not take another step.
                break;
            }
        }
    } else if (message.role == "user") {
        eventLedger->append(SessionEventKind::systemReminder, currentTurnOrFresh(), UUID::random().string(),
                            std::nullopt, sessionevents::SystemReminder{message.content.value_or("")});
    } else if (message.role == "tool") {
        eventLedger->append(SessionEventKind::toolResult, currentTurnOrFresh(), std::nullopt, message.toolCallID,
                            sessionevents::ToolResult{message.name, message.content.value_or("")});
    }
}

// Anchors are unique by exact text, which lets anchorCreatedAt use the text as its key. A repeat
// keeps its old place and date.
void AISession::remember(const Message& message) {
    if (!message.content || message.content->empty()) return;
    for (const Message& anchor : memoryAnchors) {
        if (anchor.content == message.content) return;
    }
    memoryAnchors.push_back(message);
    anchorCreatedAt[*message.content] = Date::now();
    // The oldest anchors leave first, and their dates with them, so the map does not keep entries
    // for forgotten texts.
    while (memoryAnchors.size() > memoryLimit) {
        if (memoryAnchors.front().content) anchorCreatedAt.erase(*memoryAnchors.front().content);
        memoryAnchors.erase(memoryAnchors.begin());
    }
    willChange.send();
}

// Stores the whole current history, not the difference, so it has to be called after chatHistory
// was replaced.
void AISession::recordHistoryCheckpoint(const std::string& trigger, const std::string& turnId) {
    std::vector<AIEngineMessage> converted;
    converted.reserve(chatHistory.size());
    for (const Message& message : chatHistory) converted.push_back(engineMessage(message));
    eventLedger->append(SessionEventKind::compactApplied, turnId, std::nullopt, std::nullopt,
                        sessionevents::CompactApplied{trigger, std::move(converted)});
}

// --- Memory export and restore ------------------------------------------------------------------

namespace {

// The kind is read from how the text begins, and the first matching prefix wins: "目标：" followed by
// anything is a goal, while a text with no known prefix is other. Changing the wording of an
// anchor elsewhere without changing this table would turn its kind into other.
MemoryAnchorKind anchorKindOf(std::string_view text) {
    static constexpr std::pair<std::string_view, MemoryAnchorKind> prefixes[] = {
        {"目标：", MemoryAnchorKind::goal},
        {"用户需求", MemoryAnchorKind::userNeed},
        {"用户回答澄清", MemoryAnchorKind::clarification},
        {"计划（等待批准）", MemoryAnchorKind::plan},
        {"用户已批准计划", MemoryAnchorKind::approval},
    };
    for (const auto& [prefix, kind] : prefixes) {
        if (text.starts_with(prefix)) return kind;
    }
    return MemoryAnchorKind::other;
}

}  // namespace

// Builds a snapshot without touching the session. Empty anchors are skipped, an anchor without a
// recorded date gets the current time, and dedupe then also joins texts that differ only in
// surrounding blanks.
MemoryPayload AISession::exportMemory() const {
    const Date now = Date::now();
    std::vector<MemoryAnchor> anchors;
    anchors.reserve(memoryAnchors.size());
    for (const Message& message : memoryAnchors) {
        if (!message.content || message.content->empty()) continue;
        const auto created = anchorCreatedAt.find(*message.content);
        anchors.push_back({anchorKindOf(*message.content), *message.content,
                           created != anchorCreatedAt.end() ? created->second : now});
    }
    MemoryPayload payload;
    payload.schemaVersion = AIMemoryStore::currentSchemaVersion;
    payload.anchors = AIMemoryStore::dedupe(anchors);
    payload.summary = conversationSummary;
    payload.lastSessionAt = now;
    return payload;
}

// Replaces the session's memory instead of adding to it. The stored kind is not carried over,
// since exportMemory derives it from the text again. The limit is not applied here either; the
// next new anchor passed to remember trims the list.
void AISession::restoreMemory(const MemoryPayload& payload) {
    memoryAnchors.clear();
    anchorCreatedAt.clear();
    for (const MemoryAnchor& anchor : payload.anchors) {
        Message message;
        message.role = "user";
        message.content = anchor.text;
        memoryAnchors.push_back(std::move(message));
        // The last date of a repeated text wins.
        if (!anchor.text.empty()) anchorCreatedAt[anchor.text] = anchor.createdAt;
    }
    conversationSummary = payload.summary;
    willChange.send();
}

// --- Destination and capability ----------------------------------------------------------------

bool AISession::isQarnSupply() const { return settingsStore.settings().aiSupplyMode == AISupplyMode::qarn; }

AISupplyAssembly::Destination AISession::makeRequestDestination() const {
    // The local server gets no key: the settings' key belongs to the cloud service.
    return AISupplyAssembly::resolve(settingsStore.settings(), qarnTaskID.string(), account_->currentToken());
}

AIEngineModelCapability AISession::effectiveCapability() const {
    // On the account's route these values are fixed except for tool support, which the route
    // decides and which is assumed while there is no route. For other supplies the catalog answers
    // by model and endpoint, with the user's image override.
    if (isQarnSupply()) {
        auto route = account_->routeConfig();
        return AIEngineModelCapability::make(route ? route->supportsTools : true,
                                             AIEngineModelCapability::ReasoningParam::reasoningEffort, false, true,
                                             std::string(relayDisplayNote), std::string("high"),
                                             {AIEngineReasoningEffort::low, AIEngineReasoningEffort::medium,
                                              AIEngineReasoningEffort::high, AIEngineReasoningEffort::max},
                                             false, false, false, false);
    }
    const AppSettings& settings = settingsStore.settings();
    return AICatalogWiring::capability(settings.aiModel, settings.aiEndpoint, budgetInputs().supportsImageOverride,
                                       catalog_);
}

// The user's own setting is final outside the qarn supply. Within it the name reported by a reply
// ranks before the route's, and the route's before the default.
std::string AISession::displayModelName() const {
    if (!isQarnSupply()) return settingsStore.settings().aiModel;
    if (auto actual = actualModelName.get()) return *actual;
    if (auto route = account_->routeConfig()) return route->model;
    return relayDefaultModel;
}

void AISession::applyActualModel(const std::string& name) {
    if (name.empty()) return;
    willChange.send();
    actualModelName.set(name);
    // Only the qarn supply lets the reported name replace the current model; otherwise the user's
    // choice stays, and the reported name is just recorded.
    if (isQarnSupply()) currentModel.set(name);
}

void AISession::recordCacheUsage(int64_t hit, int64_t miss) {
    cacheHitTokens += hit;
    cacheMissTokens += miss;
    // The totals grow even with logging off, so a rate logged later covers the whole session.
    // Returning below 1 also avoids a division by zero; 300 hits and 100 misses log 75.0%.
    const int64_t total = cacheHitTokens + cacheMissTokens;
    if (total < 1 || !AIDebug::enabled.load()) return;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f%%",
                  100.0 * static_cast<double>(cacheHitTokens) / static_cast<double>(total));
    AIDebug::log("TD-621 缓存累计 hit=" + std::to_string(cacheHitTokens) + " miss=" + std::to_string(cacheMissTokens) +
                 " 命中率=" + rate);
}

std::string AISession::title() const { return customTitle ? *customTitle : baseTitle(); }

std::string AISession::baseTitle() const {
    for (const Card& card : messages.get()) {
        if (!card.isUser) continue;
        // The text is cut first and trimmed after, so a title may be shorter than titleLength.
        // Only the first user card counts: if its cut text is blank, the chat is untitled and
        // later cards are not tried.
        std::string cut = unicode::trimmedBlanks(unicode::truncated(card.text, titleLength));
        return cut.empty() ? untitled : cut;
    }
    return untitled;
}

std::string AISession::composeUserMessage(const std::optional<std::string>& attachment, const std::string& message) {
    if (!attachment || attachment->empty()) return message;
    return *attachment + "\n\n用户需求：" + message;
}

// --- Model, reasoning, approval and skills ---------------------------------------------------------

void AISession::setModel(const std::string& model) {
    willChange.send();
    currentModel.set(model);
    // All changes gather in this copy and are written back together at the end, so the settings
    // never hold the new model with the reasoning values of the old one.
    AppSettings settings = settingsStore.settings();
    settings.aiModel = model;
    // The override is looked up under the new model's name, not the one used until now.
    std::optional<bool> imageOverride;
    if (auto it = settings.aiModelOverrides.find(model); it != settings.aiModelOverrides.end())
        imageOverride = it->second.supportsImage;
    const AIEngineModelCapability capability = AICatalogWiring::capability(model, settings.aiEndpoint, imageOverride,
                                                                           catalog_);
    // A model that reasons by itself forces "enabled". One without a reasoning parameter only
    // turns "enabled" off; other values stay as they are.
    if (capability.automaticReasoning) {
        reasoning.set("enabled");
    } else if (reasoning.get() == "enabled" &&
               capability.reasoningParam == AIEngineModelCapability::ReasoningParam::none) {
        reasoning.set("off");
    }
    settings.aiReasoning = reasoning.get();
    if (auto resolved = catalog_.resolve(model, settings.aiEndpoint);
        resolved && resolved->model && resolved->model->reasoningMode == AIReasoningModeKind::effort) {
        const auto tiers = AICatalogWiring::effortTiers(*resolved->model);
        const bool known = std::any_of(tiers.begin(), tiers.end(), [&](AIEngineReasoningEffort tier) {
            return settings.aiReasoningEffort == toString(tier);
        });
        // A saved effort that the new model lacks is replaced by its last tier: with the tiers low
        // and high, any other saved value becomes high. A model without tiers leaves the effort
        // alone.
        if (!tiers.empty() && !known) {
            settings.aiReasoningEffort = toString(tiers.back());
            reasoningEffort.set(settings.aiReasoningEffort);
        }
    }
    settingsStore.setSettings(std::move(settings));
    settingsStore.save();
}

void AISession::setReasoning(const std::string& value) {
    AIDebug::log("思考档位切换：" + reasoning.get() + " → " + value + "（model=" + currentModel.get() + "）");
    willChange.send();
    reasoning.set(value);
    // The setting is stored as well as the observable, because a new session takes its starting
    // value from the settings.
    settingsStore.update([&](AppSettings& settings) { settings.aiReasoning = value; });
    settingsStore.save();
}

void AISession::setReasoningEffort(const std::string& value) {
    willChange.send();
    reasoningEffort.set(value);
    settingsStore.update([&](AppSettings& settings) { settings.aiReasoningEffort = value; });
    settingsStore.save();
}

void AISession::setApprovalPolicy(AIApprovalPolicy policy) {
    willChange.send();
    approvalPolicy.set(policy);
    // Choosing any policy also switches the message mode to automatic; the mode itself is not
    // saved here.
    mode.set(MessageMode::automatic);
    settingsStore.update([&](AppSettings& settings) { settings.aiApprovalPolicy = std::string(toString(policy)); });
    settingsStore.save();
}

// Settles the skill for one send and replaces the previous one, so a message that matches nothing
// clears it.
void AISession::resolveSkillForSend(const std::string& message) {
    auto store = std::dynamic_pointer_cast<AISkillStore>(settingsStore.skillStore());
    std::optional<AISkill> chosen;
    bool forced = false;
    if (auto forcedID = forcedSkillID.get()) {
        forced = true;
        if (store) chosen = store->skill(*forcedID);
        if (!chosen) AIDebug::log("TD-1256 forcedSkillID 未命中任何技能：" + *forcedID);
        // A forced choice serves a single send and is cleared even when its id is unknown. In that
        // case no skill applies, as automatic matching is not tried instead.
        forcedSkillID.set(std::nullopt);
    } else if (store) {
        chosen = AISkillMatch::bestMatch(message, store->skills.get());
    }
    willChange.send();
    appliedSkill.set(chosen ? std::optional<AppliedSkill>(AppliedSkill{chosen->id, chosen->name}) : std::nullopt);
    if (chosen)
        AIDebug::log("TD-1256 已应用技能：" + chosen->name + "（" + chosen->id +
                     "，via=" + (forced ? "手动强制" : "自动匹配") + "）");
}

// Only the id is taken from the applied skill; the text is looked up in the store for each
// request. A skill missing from the store by then simply adds no message.
std::optional<Message> AISession::appliedSkillMessage() const {
    auto applied = appliedSkill.get();
    auto store = std::dynamic_pointer_cast<AISkillStore>(settingsStore.skillStore());
    if (!applied || !store) return std::nullopt;
    auto skill = store->skill(applied->id);
    if (!skill) return std::nullopt;
    return skillInjectionMessage(*skill);
}

// The instructions travel in the user role, and modeMessages puts them right after the system
// message, ahead of the history.
Message AISession::skillInjectionMessage(const AISkill& skill) {
    Message message;
    message.role = "user";
    message.content = "【已应用技能：" + skill.name + "】以下是「" + skill.name +
                      "」技能的专业指令。本轮及后续回答与编曲编辑必须优先遵循：\n\n" + skill.instructions;
    return message;
}

// --- Context budget and history pruning ------------------------------------------------------------

AIContextBudget::Inputs AISession::budgetInputs() const {
    std::optional<AIContextBudget::RouteLimits> limits;
    if (auto route = account_->routeConfig())
        limits = AIContextBudget::RouteLimits{route->contextWindow, route->outputReserveTokens};
    AIContextBudget::Inputs inputs = AIContextBudget::Inputs::from(settingsStore.settings(), isQarnSupply(), limits);
    // The session's current level takes precedence over what the settings supplied.
    inputs.reasoning = reasoning.get();
    return inputs;
}

int64_t AISession::contextTokenLimit() const { return AIContextBudget::contextTokenLimit(budgetInputs(), catalog_); }

int64_t AISession::maxResponseTokens() const { return AIContextBudget::maxResponseTokens(budgetInputs(), catalog_); }

int64_t AISession::effectiveContextCap() const {
    return AIContextBudget::effectiveContextCap(budgetInputs(), catalog_);
}

// Adds the interface language to the builder's JSON. If that text does not parse to an object, the
// payload holds the language alone; if the result cannot be written, the builder's text goes out
// unchanged.
std::string AISession::buildContextPayload() const {
    const std::string text = MusicalContextBuilder::buildLightweight(arranger.arrangement());
    Json object = Json::object();
    try {
        Json parsed = json::parse(text);
        if (parsed.is_object()) object = std::move(parsed);
    } catch (const JsonError&) {}
    object["lang"] = L10n::shared().currentLanguage();
    try {
        return json::write(object);
    } catch (const JsonError&) {
        return text;
    }
}

// Adds up what a request carries besides the history, namely the system prompt with any mode
// rules, the memory, the context payload and the tool schemas, and lets historyBudget work out
// what is left after the reserve for the reply.
int64_t AISession::historyBudgetTokens() {
    std::string system = MusicalContextBuilder::systemPrompt();
    if (modeSystemRules) system += "\n\n" + *modeSystemRules;
    int64_t fixed = AIContextBudget::estimate(system);
    if (auto memory = AIContextBudget::memoryMessageText(memoryAnchors)) fixed += AIContextBudget::estimate(*memory);
    fixed += AIContextBudget::estimate(buildContextPayload());
    // The whitelist selects which tool schemas are measured; without one, all tools count. A null
    // result from the catalog is passed on as no value, not as an empty text.
    fixed += cachedSchemaTokens.tokens(
        activeToolWhitelist, [](const AIContextBudget::SchemaTokenCache::Whitelist& whitelist) {
            std::shared_ptr<const std::string> data = whitelist
                                                          ? AIToolCatalog::toolsData(std::set<std::string, std::less<>>(
                                                                whitelist->begin(), whitelist->end()))
                                                          : AIToolCatalog::toolsData();
            return data ? std::optional<std::string>(*data) : std::nullopt;
        });
    // Read once, so that the cap, the reply reserve and the local server check all rest on the
    // same settings.
    const AIContextBudget::Inputs inputs = budgetInputs();
    return AIContextBudget::historyBudget(AIContextBudget::effectiveContextCap(inputs, catalog_), fixed,
                                          AIContextBudget::maxResponseTokens(inputs, catalog_),
                                          AIContextBudget::talksToLocalServer(inputs));
}

// The existing summary goes first, so its line wins where both have the same key. No new summary
// leaves the old one untouched.
void AISession::mergeSummary(const std::optional<std::string>& summary) {
    if (!summary) return;
    conversationSummary = conversationSummary ? AIMemoryStore::mergeSummaries(*conversationSummary, *summary)
                                              : *summary;
}

// Shrinks the real history, not just a request's copy, so the removed messages survive only
// through the summary and the ledger. When prune returns nothing, no state changes.
void AISession::pruneHistoryIfNeeded() {
    const int64_t budget = historyBudgetTokens();
    const int64_t before = AIContextBudget::estimate(chatHistory);
    auto shrunk = AIContextBudget::prune(chatHistory, budget);
    if (!shrunk) return;
    const size_t oldCount = chatHistory.size();
    const auto summary = AIConversationSummary::build(shrunk->removed);
    chatHistory = std::move(shrunk->history);
    ++chatHistoryRevision;
    mergeSummary(summary);
    const int64_t after = AIContextBudget::estimate(chatHistory);
    willChange.send();
    // The gap between cap and budget stands for everything outside the history. With a cap of
    // 100000, a budget of 60000 and 45000 tokens of history left, the display shows 85000.
    contextTokensUsed.set(after + (effectiveContextCap() - budget));
    // Comes after the history was replaced, so the checkpoint records the shortened one. Its new
    // id keeps it apart from any user turn.
    recordHistoryCheckpoint("prune", UUID::random().string());
    AIDebug::log("TD-334/345：历史压缩 消息=" + std::to_string(oldCount) + "→" + std::to_string(chatHistory.size()) +
                 " tokens=" + std::to_string(before) + "→" + std::to_string(after) + " 预算=" + std::to_string(budget) +
                 " 摘要=" + (summary ? "true" : "false"));
}

// Goes by the number of recent rounds alone and does not look at the token budget, unlike
// pruneHistoryIfNeeded. What is folded away reaches later requests through the summary.
void AISession::compactOldRoundsIfNeeded(int64_t keepRecentRounds) {
    auto folded = AIContextBudget::foldOldRounds(chatHistory, keepRecentRounds);
    if (!folded) return;
    mergeSummary(AIConversationSummary::build(folded->removed));
    chatHistory = std::move(folded->history);
    ++chatHistoryRevision;
    recordHistoryCheckpoint("fold", UUID::random().string());
    AIDebug::log("TD-621 主动折叠：旧轮完整工具对 " + std::to_string(folded->removed.size()) + " 条 → 摘要（保留最近 " +
                 std::to_string(keepRecentRounds) + " 轮）");
}

// --- Request assembly ------------------------------------------------------------------------------

std::vector<Message> AISession::assemble(std::string systemContent, std::vector<Message> history) {
    AIRequestMessages::Inputs inputs;
    inputs.systemContent = std::move(systemContent);
    inputs.skillMessage = appliedSkillMessage();
    inputs.anchors = memoryAnchors;
    inputs.history = std::move(history);
    // Computed anew for each request, since the memory, the arrangement or the model may have
    // changed since the last one.
    inputs.budgetTokens = historyBudgetTokens();
    inputs.summary = conversationSummary;
    inputs.regularization = AIHistoryRegularizer::Target::production();
    return AIRequestMessages::modeMessages(inputs);
}

// Takes the history as it stands, without hydrating attachments, and is the variant that adds the
// mode rules to the system prompt.
std::vector<Message> AISession::buildMessages() {
    std::string prompt = MusicalContextBuilder::systemPrompt();
    if (modeSystemRules) prompt += "\n\n" + *modeSystemRules;
    return assemble(std::move(prompt), chatHistory);
}

std::vector<Message> AISession::continuationMessages() {
    // Hydration needs a project folder; without one the plain history is used. The result goes
    // only into this request and is not stored back in chatHistory.
    std::vector<Message> history = projectRoot ? AIAttachmentStore(*projectRoot).hydrate(chatHistory) : chatHistory;
    // Sends the bare system prompt, without the mode rules that buildMessages adds.
    return assemble(MusicalContextBuilder::systemPrompt(), std::move(history));
}

// Adapts the session's provider, which takes one request object, to the engine's form with
// separate arguments. The provider is moved into the returned function, which uses nothing of the
// session and can therefore outlive it.
AIEngineStreamBackend::Provider AISession::wrapStreamProvider(StreamProvider provider) {
    return [provider = std::move(provider)](const AIEngineStreamBackend::Config& config,
                                            const std::vector<Message>& messages, const std::vector<Json>& tools) {
        AIDebug::log("P2B 发送时序｜④请求发出（msgs " + std::to_string(messages.size()) + " 条）");
        StreamRequest request;
        request.endpoint = config.endpoint;
        request.apiKey = config.apiKey;
        request.model = config.model;
        request.messages = messages;
        request.maxTokens = config.maxTokens;
        request.reasoning = config.reasoning;
        request.reasoningEffortOverride = config.reasoningEffortOverride;
        request.capability = config.capability;
        // An empty tool list leaves the field unset, so the provider can tell a request without
        // tools from one with a list.
        if (!tools.empty()) request.tools = tools;
        request.onUsage = config.onUsage;
        request.onCacheUsage = config.onCacheUsage;
        request.onToolCallProgress = config.onToolCallProgress;
        return provider(request);
    };
}

}  // namespace qarn
