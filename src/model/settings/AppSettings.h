#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/AgentAccessSettings.h"
#include "model/settings/AICloudProvider.h"
#include "model/settings/AIModelOverride.h"
#include "model/settings/AISupplyMode.h"
#include "model/settings/AutoColorScheme.h"
#include "model/settings/LocalAIEngineSettings.h"
#include "model/settings/MusicalTypingMapSettings.h"
#include "model/settings/PianoRollColorMode.h"
#include "model/settings/ScrollFollowMode.h"
#include "model/settings/ShortcutSettings.h"
#include "model/settings/TrackpadPadConfig.h"
#include "model/settings/VocalSynthSettings.h"
#include "model/settings/WorkspaceMode.h"
#include "platform/Json.h"

namespace qarn {

// Every user preference of the workstation, kept by the settings store in "settings.json".
// `aiApiKey` and `aiModelOverrides` live in memory only and are never written.
struct AppSettings {
    static constexpr std::string_view defaultAIEndpoint = "https://api.deepseek.com/chat/completions";
    static constexpr std::string_view defaultAIModel = "deepseek-chat";
    static constexpr std::string_view defaultAIReasoning = "enabled";
    static constexpr std::string_view defaultAIReasoningEffort = "max";
    static constexpr int64_t defaultAIContextUsageCap = 0;
    static constexpr int64_t defaultAIHistoryCompactionWindow = 20;
    static const std::vector<std::string>& defaultTopBarPanelButtonHidden();
    static constexpr int64_t musicalTypingRootLowest = -12;  // musicalTypingRootRange: -12...12
    static constexpr int64_t musicalTypingRootHighest = 12;
    static constexpr int64_t uiFontSizeLowest = 12;  // the bound applied when reading uiFontSizePx
    static constexpr int64_t uiFontSizeHighest = 20;

    // Every field at its default except the keyboard map.
    explicit AppSettings(ShortcutSettings shortcuts);
    // The same with ShortcutSettings::defaults().
    AppSettings();
    // Built once, with ShortcutSettings::defaults().
    static const AppSettings& defaults();

    ShortcutSettings shortcuts;
    LocalAIEngineSettings localAIEngine;
    std::string theme = "dark";
    std::string language = "system";
    std::string controlSkin = "metal";
    int64_t uiFontSizePx = 14;
    std::string aiApiKey;  // never written
    std::string aiEndpoint = std::string(defaultAIEndpoint);
    std::string aiModel = std::string(defaultAIModel);
    std::vector<AICloudProvider> cloudProviders;
    std::optional<std::string> selectedCloudProviderID;
    std::map<std::string, AIModelOverride> aiModelOverrides;  // never written
    AISupplyMode aiSupplyMode = AISupplyMode::qarn;
    bool aiAccountOnboardingSeen = false;
    bool hasSeenWelcome = false;
    bool telemetryEnabled = false;  // consent is asked for, never assumed
    bool experienceProgramNoticeShown = false;
    std::string aiReasoning = std::string(defaultAIReasoning);
    std::string aiReasoningEffort = std::string(defaultAIReasoningEffort);
    int64_t aiContextUsageCap = defaultAIContextUsageCap;  // below 1: no cap
    int64_t aiHistoryCompactionWindow = defaultAIHistoryCompactionWindow;
    std::string aiApprovalPolicy = "fullAutonomy";
    double mixerDefaultStripWidth = 160.0;
    double mixerAggregateChildWidth = 140.0;
    bool trackHeaderMaterial = true;
    bool masterSpectrogramVisible = true;
    WorkspaceMode workspaceMode = WorkspaceMode::arrange;
    bool spectrogramBackgroundFollowsEditor = true;
    std::vector<std::string> topBarLowerGroupOrder = {"history", "assist", "edit"};
    std::vector<std::string> topBarPanelButtonHidden = defaultTopBarPanelButtonHidden();
    bool topBarQuickAIHidden = false;
    bool topBarMaterial = false;
    bool dockPanelMaterial = true;
    bool musicSettingsTrackVisible = false;
    bool chordTrackVisible = true;
    bool sectionTrackVisible = true;
    bool showTimelineMarkers = false;
    bool takesAutoSnapshotEnabled = true;
    bool offlineMode = false;
    bool showMixingProcess = false;
    bool preferPresetOnTrackCreate = true;
    bool exportIncludeUserSounds = false;
    double packageSizeHintMB = 50.0;
    bool metronomeEnabled = false;
    float metronomeVolume = 0.5f;
    int64_t countInBars = 1;
    bool autoFollowPlayhead = true;
    ScrollFollowMode scrollFollowMode = ScrollFollowMode::center;
    bool aiPersistentMemoryEnabled = true;
    bool disableAllThirdPartyPlugins = false;
    float sfizzGain = 1.0f;
    std::optional<std::string> sfzLibraryPath;
    bool automationOutsideHoldsEndpoints = true;
    bool showCCPreviewInBlocks = true;
    std::map<uint8_t, std::string> ccPreviewColors;
    AutoColorScheme autoColorScheme = AutoColorScheme::off;
    std::optional<std::string> accentColorHex;
    std::optional<double> bgTintHue;
    PianoRollColorMode pianoRollColorMode = PianoRollColorMode::velocity;
    double pianoRollHue = 0.0;
    double pianoRollPixelsPerQuarter = 160.0;
    double pianoRollNoteHeight = 14.0;
    std::optional<std::string> audioOutputDeviceUID;
    std::optional<std::string> audioOutputDeviceName;
    std::optional<int64_t> audioBufferSize;  // frames; none: no preference
    bool audioExclusiveMode = false;
    std::optional<std::string> audioInputDeviceUID;
    std::optional<std::string> midiInputDeviceKey;
    std::vector<int64_t> midiCCDisabled;
    bool midiPitchBendEnabled = true;
    bool keyboardTypingEnabled = false;
    bool autoSustainEnabled = false;
    TrackpadPadConfig trackpadPadConfig;
    int64_t midiMonitorVoiceLimit = 256;
    VocalSynthSettings vocalSynth;
    MusicalTypingMapSettings musicalTypingMap = MusicalTypingMapSettings::defaults();
    int64_t musicalTypingRootOffset = 0;
    AgentAccessSettings agentAccess = AgentAccessSettings::defaults();

    // audioBufferSize as a frame count; none when unset or outside 0...4294967295.
    std::optional<uint32_t> audioBufferFramesPreference() const;

    // The 76 stored keys; optionals only when set; never aiApiKey or aiModelOverrides.
    Json toJson() const;

    // Missing or null keys take their defaults; a present key replaces the default whole; a
    // present value of the wrong type fails the whole read (SettingsFileRead mends such a file).
    // Scope names this version does not know are dropped from agent clients.
    static AppSettings fromJson(const Json& json);

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace qarn
