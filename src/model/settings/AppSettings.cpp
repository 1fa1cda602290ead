/*
 * Builds the default preferences and converts a full set of them to and from one JSON object.
 * toJson writes field by field and leaves out unset optionals; fromJson starts from a default
 * object and overwrites it key by key, taking its fallbacks from the shared defaults() instance.
 * The two are tied only by key strings spelled out in both, so a new stored field needs a line in
 * each and a renamed key must change in both. Helpers in the unnamed namespace handle the shapes
 * that need extra work: optionals, the controller colour list and the agent scope filter.
 */
#include "model/settings/AppSettings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/protocol/AgentAPIScope.h"

namespace qarn {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The field initialiser of topBarPanelButtonHidden copies it, so each settings object
// owns a list it can change.
const std::vector<std::string>& AppSettings::defaultTopBarPanelButtonHidden() {
    static const std::vector<std::string> list = {"snapshot"};
    return list;
}

// Inside the parentheses the name means the parameter, which hides the member of the same name.
// All other fields take the initialisers written in the class.
AppSettings::AppSettings(ShortcutSettings shortcuts) : shortcuts(std::move(shortcuts)) {}

AppSettings::AppSettings() : AppSettings(ShortcutSettings::defaults()) {}

// One shared, read-only instance, created on first use. fromJson reads its fallbacks from here, so
// a default changed in the class also changes what an absent key yields.
const AppSettings& AppSettings::defaults() {
    static const AppSettings value(ShortcutSettings::defaults());
    return value;
}

std::optional<uint32_t> AppSettings::audioBufferFramesPreference() const {
    // The range test has to come before the cast: a stored -1 would otherwise turn into 4294967295
    // frames. Zero passes and is returned as 0, so callers can meet it.
    if (!audioBufferSize || !std::in_range<uint32_t>(*audioBufferSize)) return std::nullopt;
    return static_cast<uint32_t>(*audioBufferSize);
}

namespace {

// An unset value leaves the key out entirely instead of writing null, and fromJson then gets an
// empty optional back for that key.
template <class T> void putOptional(Json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

// Writes the pairs as one flat array, so {1: "red", 7: "blue"} becomes [1, "red", 7, "blue"]. The
// map is ordered, so controllers come out ascending and equal maps give equal arrays.
Json ccPreviewColorsJson(const std::map<uint8_t, std::string>& colors) {
    Json array = Json::array();
    for (const auto& [controller, color] : colors) {
        array.push_back(controller);
        array.push_back(color);
    }
    return array;
}

// The flat form: every controller number followed by its colour.
std::map<uint8_t, std::string> readCCPreviewColors(const JsonReader& reader) {
    std::map<uint8_t, std::string> colors;
    const Json* value = reader.find("ccPreviewColors");
    // No stored value gives an empty map, which is also the field's default, so the caller needs
    // no fallback.
    if (!value) return colors;
    const std::string path = reader.pathOf("ccPreviewColors");
    // The steps below index the value as an array and rely on fail not returning.
    if (!value->is_array()) reader.fail("ccPreviewColors", "expected a list of controller numbers and colours");
    // An even count guarantees that i + 1 is a valid index in the loop below. A list such as [1,
    // "red", 7] is refused whole, not read up to its last full pair.
    if (value->size() % 2 != 0) reader.fail("ccPreviewColors", "expected a colour after every controller number");
    for (size_t i = 0; i < value->size(); i += 2) {
        // The element index is added to the path, so an error in the second pair's number is
        // reported at an entry ending in [2] and one in its colour at [3].
        const uint8_t controller = json::as<uint8_t>((*value)[i], path + "[" + std::to_string(i) + "]");
        // Assignment through the index operator lets a repeated controller overwrite the earlier
        // one: [1, "red", 1, "blue"] yields only blue for controller 1.
        colors[controller] = json::as<std::string>((*value)[i + 1], path + "[" + std::to_string(i + 1) + "]");
    }
    return colors;
}

// Scope names written by a newer version are dropped, so that one client does not make the whole
// access model unreadable; the client keeps the scopes this version knows.
Json withKnownScopesOnly(const Json& access) {
    // A value of unexpected shape is passed on untouched here and in the checks below. This helper
    // only filters; judging the shape is left to AgentAccessSettings::fromJson.
    if (!access.is_object()) return access;
    auto clients = access.find("clients");
    if (clients == access.end() || !clients->is_array()) return access;
    // The argument is const, so the filtering works on a copy. The list is looked up again in that
    // copy because the iterator found above points into the original.
    Json copy = access;
    for (Json& client : copy["clients"]) {
        if (!client.is_object()) continue;
        auto scopes = client.find("scopes");
        if (scopes == client.end() || !scopes->is_array()) continue;
        // The surviving scopes are gathered in a new array that replaces the old one after the
        // loop, which avoids erasing from a list while walking it. Their order is kept, and a
        // client whose scopes are all unknown stays in the list with an empty array.
        Json kept = Json::array();
        for (const Json& scope : *scopes) {
            // Only strings that name no known scope are dropped. An element that is not a string
            // is kept on purpose, so that the real parser still sees it; the type test must also
            // come first, because get_ref needs a string.
            if (scope.is_string() && !agentAPIScopeFromString(scope.get_ref<const std::string&>())) continue;
            kept.push_back(scope);
        }
        *scopes = std::move(kept);
    }
    return copy;
}

}  // namespace

// Nested settings write themselves through their own toJson, enums are stored as text and plain
// values are assigned directly. Values go out as they are held, without clamping: uiFontSizePx is
// limited only when it is read.
Json AppSettings::toJson() const {
    Json json = Json::object();
    json["shortcuts"] = shortcuts.toJson();
    json["localAIEngine"] = localAIEngine.toJson();
    json["theme"] = theme;
    json["language"] = language;
    json["controlSkin"] = controlSkin;
    json["uiFontSizePx"] = uiFontSizePx;
    json["aiEndpoint"] = aiEndpoint;
    json["aiModel"] = aiModel;
    // The array is created before the loop, so having no providers is stored as an empty list and
    // the key is present either way.
    Json providers = Json::array();
    for (const AICloudProvider& provider : cloudProviders) providers.push_back(provider.toJson());
    json["cloudProviders"] = std::move(providers);
    putOptional(json, "selectedCloudProviderID", selectedCloudProviderID);
    // Written every time, so the guess that fromJson makes about a missing mode applies only to
    // input that lacks this key.
    json["aiSupplyMode"] = std::string(toString(aiSupplyMode));
    json["aiAccountOnboardingSeen"] = aiAccountOnboardingSeen;
    json["hasSeenWelcome"] = hasSeenWelcome;
    json["telemetryEnabled"] = telemetryEnabled;
    json["experienceProgramNoticeShown"] = experienceProgramNoticeShown;
    json["aiReasoning"] = aiReasoning;
    json["aiReasoningEffort"] = aiReasoningEffort;
    json["aiContextUsageCap"] = aiContextUsageCap;
    json["aiHistoryCompactionWindow"] = aiHistoryCompactionWindow;
    json["aiApprovalPolicy"] = aiApprovalPolicy;
    json["mixerDefaultStripWidth"] = mixerDefaultStripWidth;
    json["mixerAggregateChildWidth"] = mixerAggregateChildWidth;
    json["trackHeaderMaterial"] = trackHeaderMaterial;
    json["masterSpectrogramVisible"] = masterSpectrogramVisible;
    json["workspaceMode"] = std::string(toString(workspaceMode));
    json["spectrogramBackgroundFollowsEditor"] = spectrogramBackgroundFollowsEditor;
    json["topBarLowerGroupOrder"] = topBarLowerGroupOrder;
    json["topBarPanelButtonHidden"] = topBarPanelButtonHidden;
    json["topBarQuickAIHidden"] = topBarQuickAIHidden;
    json["topBarMaterial"] = topBarMaterial;
    json["dockPanelMaterial"] = dockPanelMaterial;
    json["musicSettingsTrackVisible"] = musicSettingsTrackVisible;
    json["chordTrackVisible"] = chordTrackVisible;
    json["sectionTrackVisible"] = sectionTrackVisible;
    json["showTimelineMarkers"] = showTimelineMarkers;
    json["takesAutoSnapshotEnabled"] = takesAutoSnapshotEnabled;
    json["offlineMode"] = offlineMode;
    json["showMixingProcess"] = showMixingProcess;
    json["preferPresetOnTrackCreate"] = preferPresetOnTrackCreate;
    json["exportIncludeUserSounds"] = exportIncludeUserSounds;
    json["packageSizeHintMB"] = packageSizeHintMB;
    json["metronomeEnabled"] = metronomeEnabled;
    // A float needs its own conversion here, as nlohmann numbers are doubles by default: plain
    // widening would turn 0.1f into 0.10000000149011612. The double fields, such as
    // packageSizeHintMB, are assigned directly.
    json["metronomeVolume"] = json::fromFloat(metronomeVolume);
    json["countInBars"] = countInBars;
    json["autoFollowPlayhead"] = autoFollowPlayhead;
    json["scrollFollowMode"] = std::string(toString(scrollFollowMode));
    json["aiPersistentMemoryEnabled"] = aiPersistentMemoryEnabled;
    json["disableAllThirdPartyPlugins"] = disableAllThirdPartyPlugins;
    json["sfizzGain"] = json::fromFloat(sfizzGain);
    // For this and the other optional fields, clearing the preference makes its key disappear from
    // the next output.
    putOptional(json, "sfzLibraryPath", sfzLibraryPath);
    json["automationOutsideHoldsEndpoints"] = automationOutsideHoldsEndpoints;
    json["showCCPreviewInBlocks"] = showCCPreviewInBlocks;
    json["ccPreviewColors"] = ccPreviewColorsJson(ccPreviewColors);
    json["autoColorScheme"] = std::string(toString(autoColorScheme));
    putOptional(json, "accentColorHex", accentColorHex);
    putOptional(json, "bgTintHue", bgTintHue);
    json["pianoRollColorMode"] = std::string(toString(pianoRollColorMode));
    json["pianoRollHue"] = pianoRollHue;
    json["pianoRollPixelsPerQuarter"] = pianoRollPixelsPerQuarter;
    json["pianoRollNoteHeight"] = pianoRollNoteHeight;
    putOptional(json, "audioOutputDeviceUID", audioOutputDeviceUID);
    putOptional(json, "audioOutputDeviceName", audioOutputDeviceName);
    putOptional(json, "audioBufferSize", audioBufferSize);
    json["audioExclusiveMode"] = audioExclusiveMode;
    putOptional(json, "audioInputDeviceUID", audioInputDeviceUID);
    putOptional(json, "midiInputDeviceKey", midiInputDeviceKey);
    json["midiCCDisabled"] = midiCCDisabled;
    json["midiPitchBendEnabled"] = midiPitchBendEnabled;
    json["keyboardTypingEnabled"] = keyboardTypingEnabled;
    json["autoSustainEnabled"] = autoSustainEnabled;
    json["trackpadPadConfig"] = trackpadPadConfig.toJson();
    json["midiMonitorVoiceLimit"] = midiMonitorVoiceLimit;
    json["vocalSynth"] = vocalSynth.toJson();
    json["musicalTypingMap"] = musicalTypingMap.toJson();
    json["musicalTypingRootOffset"] = musicalTypingRootOffset;
    // The date form must be the same one that fromJson passes for this key, or stored dates would
    // be read back on another scale.
    json["agentAccess"] = agentAccess.toJson(AgentDateForm::secondsSinceReferenceDate);
    return json;
}

// The reads run in order and depend on it in one place: aiSupplyMode may be derived from
// localAIEngine and selectedCloudProviderID, which must be filled first. aiApiKey and
// aiModelOverrides are not read, so the result holds them empty; a caller that replaces live
// settings has to carry them over itself if they should survive.
AppSettings AppSettings::fromJson(const Json& json) {
    JsonReader r(json);
    AppSettings s;  // defaults; every present key replaces its field whole
    const AppSettings& d = defaults();

    // Nested objects are parsed only when found; otherwise the value from the default constructor
    // stays. The path is handed down so that an error inside the nested object can be located from
    // the top.
    if (const Json* v = r.find("shortcuts")) s.shortcuts = ShortcutSettings::fromJson(*v, r.pathOf("shortcuts"));
    if (const Json* v = r.find("localAIEngine"))
        s.localAIEngine = LocalAIEngineSettings::fromJson(*v, r.pathOf("localAIEngine"));
    s.theme = r.get("theme", d.theme);
    s.language = r.get("language", d.language);
    s.controlSkin = r.get("controlSkin", d.controlSkin);
    // A stored 9 becomes 12 and a stored 30 becomes 20, while an absent key leaves the default of
    // 14. Out-of-range sizes are thus mended, not refused.
    if (auto size = r.optional<int64_t>("uiFontSizePx"))
        s.uiFontSizePx = std::clamp(*size, uiFontSizeLowest, uiFontSizeHighest);
    s.aiEndpoint = r.get("aiEndpoint", d.aiEndpoint);
    s.aiModel = r.get("aiModel", d.aiModel);
    s.cloudProviders = r.objects("cloudProviders", [](const JsonReader& p) { return AICloudProvider::read(p); });
    // Read before aiSupplyMode, which looks at it when its own key is absent.
    s.selectedCloudProviderID = r.optional<std::string>("selectedCloudProviderID");
    // Without a stored mode, the mode is inferred from the other settings. An enabled local engine
    // wins even if a cloud provider is also selected; a selected provider alone gives byok, and
    // neither gives qarn. A stored mode is taken as it is, whatever those two settings say.
    if (auto mode = r.optionalEnum<AISupplyMode>("aiSupplyMode", aiSupplyModeFromString)) {
        s.aiSupplyMode = *mode;
    } else if (s.localAIEngine.enabled) {
        s.aiSupplyMode = AISupplyMode::local;
    } else if (s.selectedCloudProviderID) {
        s.aiSupplyMode = AISupplyMode::byok;
    } else {
        s.aiSupplyMode = AISupplyMode::qarn;
    }
    s.aiAccountOnboardingSeen = r.get("aiAccountOnboardingSeen", d.aiAccountOnboardingSeen);
    s.hasSeenWelcome = r.get("hasSeenWelcome", d.hasSeenWelcome);
    s.telemetryEnabled = r.get("telemetryEnabled", d.telemetryEnabled);
    s.experienceProgramNoticeShown = r.get("experienceProgramNoticeShown", d.experienceProgramNoticeShown);
    s.aiReasoning = r.get("aiReasoning", d.aiReasoning);
    s.aiReasoningEffort = r.get("aiReasoningEffort", d.aiReasoningEffort);
    s.aiContextUsageCap = r.get("aiContextUsageCap", d.aiContextUsageCap);
    s.aiHistoryCompactionWindow = r.get("aiHistoryCompactionWindow", d.aiHistoryCompactionWindow);
    s.aiApprovalPolicy = r.get("aiApprovalPolicy", d.aiApprovalPolicy);
    s.mixerDefaultStripWidth = r.get("mixerDefaultStripWidth", d.mixerDefaultStripWidth);
    s.mixerAggregateChildWidth = r.get("mixerAggregateChildWidth", d.mixerAggregateChildWidth);
    s.trackHeaderMaterial = r.get("trackHeaderMaterial", d.trackHeaderMaterial);
    s.masterSpectrogramVisible = r.get("masterSpectrogramVisible", d.masterSpectrogramVisible);
    // The text is mapped back by the given function, with the default passed as the fallback. Each
    // such function has to understand what the matching toString call in toJson writes.
    s.workspaceMode = r.enumeration("workspaceMode", d.workspaceMode, workspaceModeFromString);
    s.spectrogramBackgroundFollowsEditor = r.get("spectrogramBackgroundFollowsEditor",
                                                 d.spectrogramBackgroundFollowsEditor);
    // The presence test protects the non-empty default: without it, an absent key would replace
    // "history", "assist", "edit" with whatever the list read returns.
    if (r.has("topBarLowerGroupOrder")) s.topBarLowerGroupOrder = r.list<std::string>("topBarLowerGroupOrder");
    // A stored empty list counts as present and replaces the default. Someone who has unhidden the
    // "snapshot" button therefore keeps it visible after a reload instead of having it hidden
    // again.
    if (r.has("topBarPanelButtonHidden")) s.topBarPanelButtonHidden = r.list<std::string>("topBarPanelButtonHidden");
    s.topBarQuickAIHidden = r.get("topBarQuickAIHidden", d.topBarQuickAIHidden);
    s.topBarMaterial = r.get("topBarMaterial", d.topBarMaterial);
    s.dockPanelMaterial = r.get("dockPanelMaterial", d.dockPanelMaterial);
    s.musicSettingsTrackVisible = r.get("musicSettingsTrackVisible", d.musicSettingsTrackVisible);
    s.chordTrackVisible = r.get("chordTrackVisible", d.chordTrackVisible);
    s.sectionTrackVisible = r.get("sectionTrackVisible", d.sectionTrackVisible);
    s.showTimelineMarkers = r.get("showTimelineMarkers", d.showTimelineMarkers);
    s.takesAutoSnapshotEnabled = r.get("takesAutoSnapshotEnabled", d.takesAutoSnapshotEnabled);
    s.offlineMode = r.get("offlineMode", d.offlineMode);
    s.showMixingProcess = r.get("showMixingProcess", d.showMixingProcess);
    s.preferPresetOnTrackCreate = r.get("preferPresetOnTrackCreate", d.preferPresetOnTrackCreate);
    s.exportIncludeUserSounds = r.get("exportIncludeUserSounds", d.exportIncludeUserSounds);
    s.packageSizeHintMB = r.get("packageSizeHintMB", d.packageSizeHintMB);
    s.metronomeEnabled = r.get("metronomeEnabled", d.metronomeEnabled);
    s.metronomeVolume = r.get("metronomeVolume", d.metronomeVolume);
    s.countInBars = r.get("countInBars", d.countInBars);
    s.autoFollowPlayhead = r.get("autoFollowPlayhead", d.autoFollowPlayhead);
    s.scrollFollowMode = r.enumeration("scrollFollowMode", d.scrollFollowMode, scrollFollowModeFromString);
    s.aiPersistentMemoryEnabled = r.get("aiPersistentMemoryEnabled", d.aiPersistentMemoryEnabled);
    s.disableAllThirdPartyPlugins = r.get("disableAllThirdPartyPlugins", d.disableAllThirdPartyPlugins);
    s.sfizzGain = r.get("sfizzGain", d.sfizzGain);
    // Optional fields have no fallback from the defaults, since their default is to be unset;
    // absence itself is the value.
    s.sfzLibraryPath = r.optional<std::string>("sfzLibraryPath");
    s.automationOutsideHoldsEndpoints = r.get("automationOutsideHoldsEndpoints", d.automationOutsideHoldsEndpoints);
    s.showCCPreviewInBlocks = r.get("showCCPreviewInBlocks", d.showCCPreviewInBlocks);
    // Receives the reader and not a value, because the helper finds the key itself and reports
    // errors against it.
    s.ccPreviewColors = readCCPreviewColors(r);
    s.autoColorScheme = r.enumeration("autoColorScheme", d.autoColorScheme, autoColorSchemeFromString);
    s.accentColorHex = r.optional<std::string>("accentColorHex");
    s.bgTintHue = r.optional<double>("bgTintHue");
    s.pianoRollColorMode = r.enumeration("pianoRollColorMode", d.pianoRollColorMode, pianoRollColorModeFromString);
    s.pianoRollHue = r.get("pianoRollHue", d.pianoRollHue);
    s.pianoRollPixelsPerQuarter = r.get("pianoRollPixelsPerQuarter", d.pianoRollPixelsPerQuarter);
    s.pianoRollNoteHeight = r.get("pianoRollNoteHeight", d.pianoRollNoteHeight);
    s.audioOutputDeviceUID = r.optional<std::string>("audioOutputDeviceUID");
    s.audioOutputDeviceName = r.optional<std::string>("audioOutputDeviceName");
    // The number is kept as stored, even when no device could use it. The range is applied later
    // by audioBufferFramesPreference, so 5000000000 survives loading and saving but yields no
    // preference.
    s.audioBufferSize = r.optional<int64_t>("audioBufferSize");
    s.audioExclusiveMode = r.get("audioExclusiveMode", d.audioExclusiveMode);
    s.audioInputDeviceUID = r.optional<std::string>("audioInputDeviceUID");
    s.midiInputDeviceKey = r.optional<std::string>("midiInputDeviceKey");
    // No presence test is needed here, unlike the top bar lists, because this field's default is
    // already empty.
    s.midiCCDisabled = r.list<int64_t>("midiCCDisabled");
    s.midiPitchBendEnabled = r.get("midiPitchBendEnabled", d.midiPitchBendEnabled);
    s.keyboardTypingEnabled = r.get("keyboardTypingEnabled", d.keyboardTypingEnabled);
    s.autoSustainEnabled = r.get("autoSustainEnabled", d.autoSustainEnabled);
    if (const Json* v = r.find("trackpadPadConfig"))
        s.trackpadPadConfig = TrackpadPadConfig::fromJson(*v, r.pathOf("trackpadPadConfig"));
    s.midiMonitorVoiceLimit = r.get("midiMonitorVoiceLimit", d.midiMonitorVoiceLimit);
    if (const Json* v = r.find("vocalSynth")) s.vocalSynth = VocalSynthSettings::fromJson(*v, r.pathOf("vocalSynth"));
    if (const Json* v = r.find("musicalTypingMap"))
        s.musicalTypingMap = MusicalTypingMapSettings::fromJson(*v, r.pathOf("musicalTypingMap"));
    s.musicalTypingRootOffset = r.get("musicalTypingRootOffset", d.musicalTypingRootOffset);
    // Filtering has to happen before the parse, since AgentAccessSettings::fromJson works on the
    // finished list of scopes. The next save writes the settings without the dropped names.
    if (const Json* v = r.find("agentAccess"))
        s.agentAccess = AgentAccessSettings::fromJson(withKnownScopesOnly(*v), AgentDateForm::secondsSinceReferenceDate,
                                                      r.pathOf("agentAccess"));
    return s;
}

}  // namespace qarn
