// The appearance, behaviour and skill commands of the chat page's settings.
#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/tools/skills/AISkillStore.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/Unicode.h"
#include "ui/chat/ChatSettingsCommandCore.h"
#include "ui/chat/ChatSettingsPayload.h"

namespace qarn {

namespace {

// Gives nullptr when the store holds no skill store or one of another type; callers must check.
// The pointer is borrowed for the length of a command.
AISkillStore* settingsSkillStore(SettingsStore& store) { return dynamic_cast<AISkillStore*>(store.skillStore().get()); }

constexpr const char* missingSkillStoreText = "技能库不可用";

}  // namespace

// Applies theme, language and font size from one payload. All three are checked before the first
// is applied, so a valid theme next to a bad font size changes nothing.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::appearanceUpdate(
    const Json& p, SettingsStore& store, const std::function<void(const std::string&)>& themeApplier) {
    const bool hasTheme = settings_payload::has(p, "theme");
    const bool hasLanguage = settings_payload::has(p, "language");
    const bool hasFontSize = settings_payload::has(p, "uiFontSizePx");
    if (!hasTheme && !hasLanguage && !hasFontSize) return "appearance.update 需至少一个补丁字段";
    const auto theme = settings_payload::text(p, "theme");
    // Presence is tested apart from the type, so a theme of 5 or null is refused instead of being
    // treated as not given. Language and font size work the same way.
    if (hasTheme) {
        if (!theme) return "appearance.update theme 只接受字符串";
        if (*theme != "dark" && *theme != "light" && *theme != "auto")
            return "appearance.update theme 只接受 dark|light|auto";
    }
    const auto language = settings_payload::text(p, "language");
    if (hasLanguage) {
        if (!language) return "appearance.update language 只接受字符串";
        // "system" is accepted without consulting the installed languages; any other id must be
        // among them.
        if (*language != "system") {
            const auto options = L10n::shared().availableLanguageOptions();
            if (std::none_of(options.begin(), options.end(), [&](const auto& o) { return o.id == *language; }))
                return "appearance.update language 需 system 或已安装语言 id";
        }
    }
    // Whole numbers only: 14.0 passes as 14, while 14.5 reads as none and is refused because the
    // key is present.
    const auto fontSize = settings_payload::wholeNumber(p, "uiFontSizePx");
    if (hasFontSize &&
        (!fontSize || *fontSize < AppSettings::uiFontSizeLowest || *fontSize > AppSettings::uiFontSizeHighest))
        return "appearance.update uiFontSizePx 只接受 12...20 整数";

    if (theme) {
        // With an applier the theme is handed over and not written here. The store is changed
        // directly only without one, and then only if the value differs.
        if (themeApplier) themeApplier(*theme);
        else if (store.settings().theme != *theme) store.update([&](AppSettings& s) { s.theme = *theme; });
    }
    // An unchanged language is skipped, so the localization is not set again for nothing. The
    // setting is written before L10n switches.
    if (language && *language != store.settings().language) {
        store.update([&](AppSettings& s) { s.language = *language; });
        L10n::shared().setLanguage(*language);
    }
    if (fontSize) store.update([&](AppSettings& s) { s.uiFontSizePx = *fontSize; });
    store.save();
    return std::nullopt;
}

// Patches the AI behaviour settings. Values of the wrong kind count as not given, except for
// showMixingProcess, where a present but unreadable value is refused. Numbers are cut toward zero
// before the range test, so a compaction window of 200.9 passes as 200 and 201 is refused.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::aiBehaviorUpdate(const Json& p, SettingsStore& store,
                                                                          AISession* activeSession) {
    const auto approvalPolicy = settings_payload::text(p, "approvalPolicy");
    const auto offlineMode = settings_payload::boolean(p, "offlineMode");
    const auto showMixingProcess = settings_payload::boolean(p, "showMixingProcess");
    const auto contextUsageCap = settings_payload::integer(p, "contextUsageCap");
    const auto historyCompactionWindow = settings_payload::integer(p, "historyCompactionWindow");
    // Numbers beyond the integers are out of every range these keys allow.
    const bool capUnusable = !contextUsageCap && settings_payload::isNumber(p, "contextUsageCap");
    const bool windowUnusable = !historyCompactionWindow && settings_payload::isNumber(p, "historyCompactionWindow");
    if (!approvalPolicy && !offlineMode && !showMixingProcess && !contextUsageCap && !historyCompactionWindow &&
        !capUnusable && !windowUnusable)
        return "aiBehavior.update 需至少一个补丁字段";
    if (settings_payload::has(p, "showMixingProcess") && !showMixingProcess)
        return "aiBehavior.update showMixingProcess 需 boolean";
    if (approvalPolicy && *approvalPolicy != "fullAutonomy")
        return "aiBehavior.update approvalPolicy 只接受 fullAutonomy（审批档已收敛）";
    if (capUnusable || (contextUsageCap && *contextUsageCap < 0)) return "aiBehavior.update contextUsageCap 需非负整数";
    if (windowUnusable || (historyCompactionWindow && (*historyCompactionWindow < 0 || *historyCompactionWindow > 200)))
        return "aiBehavior.update historyCompactionWindow 需 0...200";

    // The policy goes to the session only; the settings update below does not carry it.
    if (approvalPolicy && activeSession) activeSession->setApprovalPolicy(AIApprovalPolicy::fullAutonomy);
    store.update([&](AppSettings& s) {
        if (offlineMode) {
            s.offlineMode = *offlineMode;
            // Going offline also enables the local engine if a model path is set, since cloud
            // models are then out of reach. Only the setting changes, no engine is started here,
            // and leaving offline mode does not disable it again.
            if (*offlineMode && !s.localAIEngine.enabled && !s.localAIEngine.modelPath.empty())
                s.localAIEngine.enabled = true;
        }
        if (showMixingProcess) s.showMixingProcess = *showMixingProcess;
        if (contextUsageCap) s.aiContextUsageCap = *contextUsageCap;
        if (historyCompactionWindow) s.aiHistoryCompactionWindow = *historyCompactionWindow;
    });
    store.save();
    return std::nullopt;
}

// Name and instructions must hold more than whitespace, but are passed on untrimmed. A missing
// trigger becomes an empty string. The payload is checked before the skill store, so a bad payload
// gets its own message even when no store is available.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::skillCreate(const Json& p, SettingsStore& store) {
    const auto name = settings_payload::text(p, "name");
    if (!name || unicode::trimmed(*name).empty()) return "skill.create 需非空 name";
    const auto instructions = settings_payload::text(p, "instructions");
    if (!instructions || unicode::trimmed(*instructions).empty()) return "skill.create 需非空 instructions";
    const std::string trigger = settings_payload::text(p, "trigger").value_or("");
    AISkillStore* skills = settingsSkillStore(store);
    if (!skills) return missingSkillStoreText;
    // The store can still decline, and its false becomes an error text here.
    if (!skills->create(*name, trigger, *instructions)) return "skill.create 创建失败（名称或指令为空）";
    return std::nullopt;
}

// Needs an id and at least one field to change. Whether the id exists is left to the skill store,
// whose answer is returned as the command's result.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::skillUpdate(const Json& p, SettingsStore& store) {
    const auto id = settings_payload::text(p, "id");
    if (!id || id->empty()) return "skill.update 需非空 id";
    const auto enabled = settings_payload::boolean(p, "enabled");
    const auto name = settings_payload::text(p, "name");
    const auto trigger = settings_payload::text(p, "trigger");
    const auto instructions = settings_payload::text(p, "instructions");
    if (!enabled && !name && !trigger && !instructions)
        return "skill.update 需至少一个补丁字段（name/trigger/instructions/enabled）";
    AISkillStore* skills = settingsSkillStore(store);
    if (!skills) return missingSkillStoreText;
    if (enabled) return skills->setEnabled(*id, *enabled);
    // Fields not given are passed as none, not as empty strings, so the store can tell an omitted
    // field from one set to empty.
    return skills->update(*id, name, trigger, instructions);
}

// Checks only that an id is given; the skill store's own answer is the result.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::skillDelete(const Json& p, SettingsStore& store) {
    const auto id = settings_payload::text(p, "id");
    if (!id || id->empty()) return "skill.delete 需非空 id";
    AISkillStore* skills = settingsSkillStore(store);
    if (!skills) return missingSkillStoreText;
    return skills->deleteSkill(*id);
}

}  // namespace qarn
