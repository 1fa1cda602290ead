/*
 * Checks how AppSettings starts out, how it turns into JSON and how it comes back. Many cases hand
 * a short literal to read() and compare one field, or change a few fields of a record and look at
 * what toJson() gives. Two rules run through the tests: a missing or null key yields a default,
 * while a value of the wrong type makes the whole read throw JsonError. The larger cases go
 * through real text with json::write and json::parse, so number formatting is covered as well.
 * client() supplies agent records for the cases that alter or break them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "model/settings/AppSettings.h"

namespace qarn {
namespace {

// Parsing and reading share one call, so a literal has to be valid JSON before a test can say
// anything about fromJson.
AppSettings read(const char* text) { return AppSettings::fromJson(Json::parse(text)); }

// A client record as settings.json holds it.
Json client(const std::string& id, Json scopes) {
    // The scopes come in as raw Json rather than as enum values, so a caller can pass names or
    // types that the reader does not know.
    Json c = Json::object();
    c["id"] = id;
    c["name"] = "Agent " + id;
    c["scopes"] = std::move(scopes);
    c["allowsDestructive"] = false;
    // The fraction .5 is exact in binary floating point, so the date can be compared for equality
    // after a round trip.
    c["createdAt"] = 700000000.5;
    c["tokenHint"] = "abcd";
    return c;
}

TEST(AppSettings, InitialValues) {
    // Changing a default also changes what a file without that key reads as, because an empty
    // object must read as these same values.
    const AppSettings& d = AppSettings::defaults();
    EXPECT_EQ(d.shortcuts, ShortcutSettings::defaults());
    EXPECT_EQ(d.theme, "dark");
    EXPECT_EQ(d.language, "system");
    EXPECT_EQ(d.controlSkin, "metal");
    EXPECT_EQ(d.uiFontSizePx, 14);
    EXPECT_EQ(d.aiApiKey, "");
    EXPECT_TRUE(d.aiEndpoint.ends_with("/chat/completions"));
    EXPECT_EQ(d.aiEndpoint, AppSettings::defaultAIEndpoint);
    EXPECT_EQ(d.aiModel, "deepseek-chat");
    EXPECT_EQ(d.aiSupplyMode, AISupplyMode::qarn);
    EXPECT_EQ(d.aiReasoning, "enabled");
    EXPECT_EQ(d.aiReasoningEffort, "max");
    EXPECT_EQ(d.aiContextUsageCap, 0);
    EXPECT_EQ(d.aiHistoryCompactionWindow, 20);
    EXPECT_EQ(d.aiApprovalPolicy, "fullAutonomy");
    EXPECT_FALSE(d.telemetryEnabled);
    EXPECT_FALSE(d.hasSeenWelcome);
    EXPECT_EQ(d.mixerDefaultStripWidth, 160.0);
    EXPECT_EQ(d.mixerAggregateChildWidth, 140.0);
    EXPECT_EQ(d.workspaceMode, WorkspaceMode::arrange);
    EXPECT_EQ(d.topBarLowerGroupOrder, (std::vector<std::string>{"history", "assist", "edit"}));
    EXPECT_EQ(d.topBarPanelButtonHidden, AppSettings::defaultTopBarPanelButtonHidden());
    EXPECT_EQ(d.topBarPanelButtonHidden, (std::vector<std::string>{"snapshot"}));
    EXPECT_EQ(d.packageSizeHintMB, 50.0);
    EXPECT_EQ(d.metronomeVolume, 0.5f);
    EXPECT_EQ(d.countInBars, 1);
    EXPECT_EQ(d.scrollFollowMode, ScrollFollowMode::center);
    EXPECT_EQ(d.sfizzGain, 1.0f);
    EXPECT_EQ(d.autoColorScheme, AutoColorScheme::off);
    EXPECT_EQ(d.pianoRollColorMode, PianoRollColorMode::velocity);
    EXPECT_EQ(d.pianoRollPixelsPerQuarter, 160.0);
    EXPECT_EQ(d.pianoRollNoteHeight, 14.0);
    EXPECT_EQ(d.midiMonitorVoiceLimit, 256);
    EXPECT_EQ(d.trackpadPadConfig, TrackpadPadConfig{});
    EXPECT_EQ(d.musicalTypingMap, MusicalTypingMapSettings::defaults());
    EXPECT_EQ(d.localAIEngine, LocalAIEngineSettings{});
    EXPECT_EQ(d.vocalSynth, VocalSynthSettings{});
    EXPECT_EQ(d.agentAccess, AgentAccessSettings::defaults());
    // An optional tests true when it holds something, whatever the value, so this one check
    // demands that all nine are unset. They are the nine keys that toJson leaves out of a fresh
    // record.
    EXPECT_FALSE(d.selectedCloudProviderID || d.sfzLibraryPath || d.accentColorHex || d.bgTintHue ||
                 d.audioOutputDeviceUID || d.audioOutputDeviceName || d.audioBufferSize || d.audioInputDeviceUID ||
                 d.midiInputDeviceKey);
    EXPECT_EQ(AppSettings(), d);
    EXPECT_EQ(AppSettings(ShortcutSettings::factory()).shortcuts, ShortcutSettings::factory());
}

TEST(AppSettings, EmptyObjectReadsAsDefaults) {
    EXPECT_EQ(read("{}"), AppSettings::defaults());
    EXPECT_EQ(read("{}").aiSupplyMode, AISupplyMode::qarn);
    // Null is the same as missing, for every key.
    Json nulls = AppSettings::defaults().toJson();
    // Iterating by reference overwrites the values in place: the object keeps every key the
    // defaults write, each now null.
    for (auto& [key, value] : nulls.items()) value = nullptr;
    EXPECT_EQ(AppSettings::fromJson(nulls), AppSettings::defaults());
}

TEST(AppSettings, WritesEveryKeyButUnsetOptionalsAndNeverTheSecrets) {
    AppSettings s;
    // Both secrets start with the same prefix, so the single text search further down covers the
    // top-level key and the one held inside the cloud provider.
    s.aiApiKey = "sk-live-secret";
    s.aiModelOverrides["m"] = AIModelOverride{1, 2, true};
    s.cloudProviders.emplace_back("p", "P", "https://h/v1", "sk-provider-secret", "m", std::vector<std::string>{});
    const Json json = s.toJson();
    // A setting added to the written form has to be reflected here and in the 76 below. The two
    // secrets count in neither number.
    EXPECT_EQ(json.size(), 67u) << "76 keys, 9 of them optional and unset";
    EXPECT_FALSE(json.contains("aiApiKey"));
    EXPECT_FALSE(json.contains("aiModelOverrides"));
    EXPECT_FALSE(json.contains("selectedCloudProviderID"));
    EXPECT_FALSE(json.contains("audioBufferSize"));
    EXPECT_EQ(json["ccPreviewColors"], Json::array()) << "empty collections are written";
    EXPECT_EQ(json["midiCCDisabled"], Json::array());
    // The local variable json does not get in the way of the namespace json here, because a name
    // before :: is looked up among namespaces and types only.
    const std::string text = json::write(json);
    EXPECT_EQ(text.find("sk-"), std::string::npos);

    // An empty string still counts as set. Presence in the optional decides whether the key is
    // written, so these nine assignments raise the count from 67 to 76.
    s.selectedCloudProviderID = "";
    s.sfzLibraryPath = "/sfz";
    s.accentColorHex = "#FF8800";
    s.bgTintHue = 0.25;
    s.audioOutputDeviceUID = "out";
    s.audioOutputDeviceName = "Speakers";
    s.audioBufferSize = 256;
    s.audioInputDeviceUID = "in";
    s.midiInputDeviceKey = "midi";
    EXPECT_EQ(s.toJson().size(), 76u);
}

TEST(AppSettings, SecretsInTheFileAreIgnoredAndTakePartInEquality) {
    // Both keys have well-formed values here, so the empty results show that the reader skips them
    // rather than failing on them.
    const AppSettings fromFile = read(
        R"({"aiApiKey": "sk-from-file", "aiModelOverrides": {"m": {"supportsImage": true}}})");
    EXPECT_EQ(fromFile.aiApiKey, "");
    EXPECT_TRUE(fromFile.aiModelOverrides.empty());
    AppSettings a, b;
    b.aiApiKey = "k";
    EXPECT_NE(a, b);
    b = a;
    // Assigning {} still inserts an entry under "m", and a map with one entry differs from an
    // empty one even though the entry holds only initial values.
    b.aiModelOverrides["m"] = {};
    EXPECT_NE(a, b);
}

// The accepted range is 12 to 20: 30 becomes 20, 5 becomes 12, and 16 passes unchanged.
TEST(AppSettings, FontSizeIsClampedOnReadingOnly) {
    EXPECT_EQ(read(R"({"uiFontSizePx": 30})").uiFontSizePx, 20);
    EXPECT_EQ(read(R"({"uiFontSizePx": 5})").uiFontSizePx, 12);
    EXPECT_EQ(read(R"({"uiFontSizePx": 16})").uiFontSizePx, 16);
    AppSettings s;
    // Writing does not clamp, so a 30 set in memory reaches the file as 30 and turns into 20 when
    // that file is next read.
    s.uiFontSizePx = 30;
    EXPECT_EQ(s.toJson()["uiFontSizePx"], 30);
}

TEST(AppSettings, OtherValuesAreTakenAsTheyAre) {
    // Negative, zero, oversized and empty values all pass because the reader checks their type,
    // not their sense. aiApprovalPolicy is plain text, so an unfamiliar policy name is kept,
    // unlike the enum fields, where an unknown name throws.
    const AppSettings s = read(R"({"countInBars": -2, "metronomeVolume": 7.5, "midiMonitorVoiceLimit": 0,
        "musicalTypingRootOffset": 40, "aiApprovalPolicy": "somethingNewer", "theme": "", "sfizzGain": 0.1,
        "packageSizeHintMB": -1})");
    EXPECT_EQ(s.countInBars, -2);
    EXPECT_EQ(s.metronomeVolume, 7.5f);
    EXPECT_EQ(s.midiMonitorVoiceLimit, 0);
    EXPECT_EQ(s.musicalTypingRootOffset, 40);
    EXPECT_EQ(s.aiApprovalPolicy, "somethingNewer");
    EXPECT_EQ(s.theme, "");
    EXPECT_EQ(s.packageSizeHintMB, -1);
    // The field is a float. Widened to double, 0.1f would print as 0.10000000149011612, so the
    // writer has to pick the shortest text that still stands for the float.
    EXPECT_EQ(json::write(s.toJson()["sfizzGain"]), "0.1") << "floats keep their short form";
}

TEST(AppSettings, WrongTypesFailTheWholeRead) {
    // Each literal has one defect, and it sits at varying depth: an unknown or wrongly cased enum
    // name, a fraction for an integer, a bad array element, a provider with keys left out, a
    // non-numeric map key, or a root that is not an object. 256 for pressureCC is an integer but
    // still refused, and 1e300 fits a double but not the float that holds the volume.
    const char* bad[] = {
        R"({"workspaceMode": "mixing"})",
        R"({"scrollFollowMode": "Center"})",
        R"({"aiSupplyMode": "cloud"})",
        R"({"autoColorScheme": 1})",
        R"({"telemetryEnabled": "yes"})",
        R"({"uiFontSizePx": 14.5})",
        R"({"countInBars": "1"})",
        R"({"audioBufferSize": "256"})",
        R"({"topBarLowerGroupOrder": "edit"})",
        R"({"topBarLowerGroupOrder": [1]})",
        R"({"midiCCDisabled": [1.5]})",
        R"({"cloudProviders": [{"id": "p", "name": "n", "endpoint": "e"}]})",
        R"({"localAIEngine": {"enabled": true, "modelPath": "", "contextSize": "1"}})",
        R"({"vocalSynth": {"steps": 30.5}})",
        R"({"trackpadPadConfig": {"pressureCC": 256}})",
        R"({"musicalTypingMap": {"noteOffsets": {"a": 1}}})",
        R"({"shortcuts": {"actions": {"x": {}}}})",
        R"({"metronomeVolume": 1e300})",
        R"({"agentAccess": {"enabled": "no"}})",
        R"([])",
        R"("settings")",
    };
    for (const char* text : bad) EXPECT_THROW(read(text), JsonError) << text;
}

// A default applies to a missing key, not to a present but empty value. An empty trackpadPadConfig
// leaves the right strip off, while a file without that object gets controller 71. In the same way
// an empty hidden list stays empty instead of becoming the default list with "snapshot".
TEST(AppSettings, APresentNestedRecordReplacesItsDefaultWhole) {
    EXPECT_EQ(read(R"({"trackpadPadConfig": {}})").trackpadPadConfig.rightStrip, TrackpadPadAxisFunction::off());
    EXPECT_EQ(read("{}").trackpadPadConfig.rightStrip, TrackpadPadAxisFunction::cc(71));
    EXPECT_TRUE(read(R"({"topBarPanelButtonHidden": []})").topBarPanelButtonHidden.empty());
    EXPECT_TRUE(read(R"({"musicalTypingMap": {"noteOffsets": {}}})").musicalTypingMap.noteOffsets.empty());
    EXPECT_EQ(read(R"({"agentAccess": {}})").agentAccess, AgentAccessSettings::defaults());
    // The preset name is not checked against known presets; it is kept as written.
    EXPECT_EQ(read(R"({"shortcuts": {"presetID": "unknown-preset"}})").shortcuts.presetID, "unknown-preset");
}

TEST(AppSettings, SupplyModeIsDerivedOnlyWhenAbsent) {
    // The model path is empty on purpose: the enabled flag alone selects local mode, even though
    // such an engine would not count as configured.
    const char* localEngine =
        R"("localAIEngine": {"enabled": true, "modelPath": "", "contextSize": 1, "contextAuto": true})";
    // When aiSupplyMode is absent, an enabled local engine wins over a selected provider.
    EXPECT_EQ(read((std::string("{") + localEngine + R"(, "selectedCloudProviderID": "p"})").c_str()).aiSupplyMode,
              AISupplyMode::local);
    // An empty provider ID is still a present one and gives byok, whereas null counts as missing
    // and gives qarn.
    EXPECT_EQ(read(R"({"selectedCloudProviderID": ""})").aiSupplyMode, AISupplyMode::byok);
    EXPECT_EQ(read(R"({"selectedCloudProviderID": null})").aiSupplyMode, AISupplyMode::qarn);
    // An explicit mode beats both hints, so a stored choice survives whatever else the file
    // contains.
    EXPECT_EQ(
        read((std::string("{") + localEngine + R"(, "selectedCloudProviderID": "p", "aiSupplyMode": "qarn"})").c_str())
            .aiSupplyMode,
        AISupplyMode::qarn);
    EXPECT_EQ(read(R"({"aiSupplyMode": null, "selectedCloudProviderID": "p"})").aiSupplyMode, AISupplyMode::byok);
}

TEST(AppSettings, PreviewColoursUseTheFlatArrayForm) {
    AppSettings s;
    // The map is filled out of order, and the flat array comes out sorted by controller number
    // with each number followed by its colour. Reading accepts the pairs in any order.
    s.ccPreviewColors = {{74, "#00FF00"}, {1, "#FF0000"}, {255, ""}};
    const Json json = s.toJson()["ccPreviewColors"];
    EXPECT_EQ(json, Json::parse(R"([1, "#FF0000", 74, "#00FF00", 255, ""])"));
    EXPECT_EQ(read(R"({"ccPreviewColors": [74, "#00FF00", 1, "#FF0000", 255, ""]})").ccPreviewColors,
              s.ccPreviewColors);
    // For a repeated controller number the later pair wins, so 7 ends up with "b".
    EXPECT_EQ(read(R"({"ccPreviewColors": [7, "a", 7, "b"]})").ccPreviewColors.at(7), "b");
    // The array needs an even length, integers from 0 to 255 in the number places and text in the
    // colour places. An object keyed by number is refused as well.
    for (const char* bad :
         {R"({"ccPreviewColors": [1]})", R"({"ccPreviewColors": [256, "x"]})", R"({"ccPreviewColors": [-1, "x"]})",
          R"({"ccPreviewColors": ["1", "x"]})", R"({"ccPreviewColors": [1, 2]})", R"({"ccPreviewColors": {"1": "x"}})"})
        EXPECT_THROW(read(bad), JsonError) << bad;
}

// The stored size is a signed 64-bit number, but the preference is handed out as an unsigned
// 32-bit one. Sizes that do not fit give no preference instead of wrapping: cut to 32 bits,
// 4294967296 would become 0 and -1 would become 4294967295.
TEST(AppSettings, BufferFramesPreference) {
    AppSettings s;
    EXPECT_EQ(s.audioBufferFramesPreference(), std::nullopt);
    s.audioBufferSize = 256;
    EXPECT_EQ(s.audioBufferFramesPreference(), 256u);
    EXPECT_EQ(s.toJson()["audioBufferSize"], 256);
    s.audioBufferSize = 4294967295;
    EXPECT_EQ(s.audioBufferFramesPreference(), 4294967295u);
    for (int64_t outside : {int64_t{-1}, int64_t{4294967296}}) {
        s.audioBufferSize = outside;
        EXPECT_EQ(s.audioBufferFramesPreference(), std::nullopt) << outside;
    }
}

TEST(AppSettings, ValuesJsonCannotHoldFailTheWrite) {
    AppSettings s;
    // JSON has no infinity or NaN, and the library's plain dump would write null for them. Null
    // reads as a missing key, so the setting would silently fall back to its default; the write
    // throws instead.
    s.bgTintHue = std::numeric_limits<double>::infinity();
    EXPECT_THROW(json::write(s.toJson()), JsonError);
    // Starting from a fresh record each time ties every failure to a single bad value.
    s = AppSettings();
    s.pianoRollHue = std::nan("");
    EXPECT_THROW(json::write(s.toJson()), JsonError);
    s = AppSettings();
    s.metronomeVolume = std::numeric_limits<float>::infinity();
    EXPECT_THROW(json::write(s.toJson()), JsonError);
}

TEST(AppSettings, AFullRecordRoundTrips) {
    AppSettings s(ShortcutSettings::factory());
    s.shortcuts.set({"u", AppShortcut::Modifiers::option, ""}, "edit.undo");
    s.localAIEngine = {true, "/models/m.gguf", 8192, false};
    s.theme = "light";
    s.language = "en";
    s.uiFontSizePx = 18;
    s.aiEndpoint = "https://h/v1/chat/completions";
    s.aiModel = "m2";
    // The fourth argument, the provider's key, stays empty because the written form leaves keys
    // out and could not bring one back.
    s.cloudProviders.emplace_back("p1", "One", "https://a/v1", "", "m1", std::vector<std::string>{"m1", "m2"});
    s.cloudProviders.emplace_back("p2", "Two", "", "", "", std::vector<std::string>{});
    s.selectedCloudProviderID = "p1";
    s.aiSupplyMode = AISupplyMode::byok;
    s.hasSeenWelcome = true;
    s.aiContextUsageCap = 64000;
    s.mixerDefaultStripWidth = 171.5;
    s.workspaceMode = WorkspaceMode::mix;
    s.topBarLowerGroupOrder = {"edit", "history"};
    // 0.3f and 0.7f have no exact binary form, so they test that the short text of a float reads
    // back as the very same float.
    s.metronomeVolume = 0.3f;
    s.scrollFollowMode = ScrollFollowMode::page;
    s.sfizzGain = 0.7f;
    s.sfzLibraryPath = "/home/u/sfz";
    s.ccPreviewColors = {{1, "#112233"}};
    s.autoColorScheme = AutoColorScheme::random;
    s.accentColorHex = "#abcdef";
    s.bgTintHue = 0.125;
    s.pianoRollColorMode = PianoRollColorMode::pitch;
    s.pianoRollHue = 0.3;
    s.audioBufferSize = 512;
    s.audioOutputDeviceUID = "hw:0";
    s.midiCCDisabled = {1, 64};
    s.trackpadPadConfig.topBand = TrackpadPadAxisFunction::sustain();
    s.vocalSynth = {true, "/py", "/vb", 50};
    s.musicalTypingMap.octaveUpKey = 8;
    s.musicalTypingRootOffset = -7;
    s.agentAccess.requireToken = true;
    s.agentAccess.defaultClientID = "c1";
    s.agentAccess.clients.push_back(AgentClient::fromJson(client("c1", Json::parse(R"(["read", "edit"])"))));
    // Going through text rather than handing the Json object straight back also exercises the
    // number formatting and the parser.
    const AppSettings back = AppSettings::fromJson(json::parse(json::write(s.toJson())));
    EXPECT_EQ(back, s);
}

TEST(AppSettings, UnknownScopeNamesAreSkipped) {
    Json json = Json::object();
    // Indexing with [] creates the missing agentAccess object. Json::array makes sure the result
    // is a list holding one client rather than the client itself.
    json["agentAccess"]["clients"] = Json::array(
        {client("c1", Json::parse(R"(["read", "teleport", "edit", "Read"])"))});
    const AppSettings s = AppSettings::fromJson(json);
    ASSERT_EQ(s.agentAccess.clients.size(), 1u);
    // "teleport" is unknown and "Read" has the wrong case, so both drop out, while the remaining
    // scopes keep their order.
    EXPECT_EQ(s.agentAccess.clients[0].scopes, (std::vector<AgentAPIScope>{AgentAPIScope::read, AgentAPIScope::edit}));
    json["agentAccess"]["clients"][0]["scopes"] = Json::parse(R"(["read", 5])");
    EXPECT_THROW(AppSettings::fromJson(json), JsonError) << "a scope that is not text is still an error";
}

// The plain reader fails whole; SettingsFileRead is what keeps the rest of such a file.
TEST(AppSettings, AnUnreadableAgentClientFailsThePlainRead) {
    Json json = Json::object();
    json["theme"] = "light";
    Json broken = client("c1", Json::parse(R"(["read"])"));
    // tokenHint is required in a client record, unlike the keys of the nested settings objects,
    // which have defaults.
    broken.erase("tokenHint");
    json["agentAccess"]["clients"] = Json::array({broken});
    EXPECT_THROW(AppSettings::fromJson(json), JsonError);
    EXPECT_THROW(AppSettings::fromJson(Json::parse(R"({"theme": 1})")), JsonError);
}

// A key left out of a nested settings object, as a hand edit following a message leaves it, takes
// that object's default, and every other setting of the file stays: no object of the file turns
// a missing key into factory settings or into a closed agent interface.
TEST(AppSettings, AKeyMissingFromANestedObjectTakesItsDefault) {
    // The nested objects are filled with values chosen to stand apart from the defaults. If a
    // value equalled its default, erasing its key would leave the same result and the check could
    // not tell whether the default had been applied.
    AppSettings user(ShortcutSettings::factory());
    user.aiModel = "the-users-model";
    user.shortcuts.set({"u", AppShortcut::Modifiers::option, ""}, "edit.undo");
    user.localAIEngine = {true, "/models/m.gguf", 8192, false};
    user.trackpadPadConfig.leftStrip = TrackpadPadAxisFunction::cc(20);
    user.trackpadPadConfig.rightStrip = TrackpadPadAxisFunction::cc(21);
    user.trackpadPadConfig.topBand = TrackpadPadAxisFunction::sustain();
    user.trackpadPadConfig.bottomBand = TrackpadPadAxisFunction::cc(22);
    user.trackpadPadConfig.centerX = TrackpadPadAxisFunction::cc(23);
    user.trackpadPadConfig.centerY = TrackpadPadAxisFunction::cc(24);
    user.trackpadPadConfig.pressureEnabled = false;
    user.trackpadPadConfig.pressureCC = 25;
    user.vocalSynth = {true, "/py", "/vb", 50};
    user.musicalTypingMap.noteOffsets = {{0, 3}};
    user.musicalTypingMap.octaveDownKey = 1;
    user.musicalTypingMap.octaveUpKey = 2;
    user.musicalTypingMap.velocityDownKey = 3;
    user.musicalTypingMap.velocityUpKey = 4;
    user.musicalTypingMap.velocityLevels = {{5, 9}};
    user.agentAccess.enabled = false;
    user.agentAccess.autoProvisioned = true;
    user.agentAccess.requireToken = true;
    user.agentAccess.defaultClientID = "c1";
    user.agentAccess.clients.push_back(AgentClient::fromJson(client("c1", Json::parse(R"(["read"])"))));
    user.agentAccess.inbox = {true, "/in"};
    const Json written = json::parse(json::write(user.toJson()));

    struct Row {
        // The keys leading from the file's root to the object under test; the inbox needs two
        // steps because it lies inside agentAccess.
        std::vector<std::string> path;
        // The object as the settings hold it after reading, and its default, in written form.
        std::function<Json(const AppSettings&)> object;
        Json defaults;
    };
    // Client dates are part of agentAccess, so the row has to write them in the same form as the
    // settings file. Another form would make the comparison with the written object fail on
    // createdAt.
    const AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate;
    const std::vector<Row> rows = {
        {{"localAIEngine"},
         [](const AppSettings& s) { return s.localAIEngine.toJson(); },
         LocalAIEngineSettings{}.toJson()},
        {{"vocalSynth"}, [](const AppSettings& s) { return s.vocalSynth.toJson(); }, VocalSynthSettings{}.toJson()},
        {{"trackpadPadConfig"},
         [](const AppSettings& s) { return s.trackpadPadConfig.toJson(); },
         [] {
             // An older file has no right strip: it stays silent.
             Json defaults = TrackpadPadConfig{}.toJson();
             // A fresh TrackpadPadConfig has controller 71 here, so its written form cannot serve
             // as the expected default unchanged.
             defaults["rightStrip"] = TrackpadPadAxisFunction::off().toJson();
             return defaults;
         }()},
        {{"musicalTypingMap"},
         [](const AppSettings& s) { return s.musicalTypingMap.toJson(); },
         MusicalTypingMapSettings::defaults().toJson()},
        {{"agentAccess"},
         [dates](const AppSettings& s) { return s.agentAccess.toJson(dates); },
         AgentAccessSettings::defaults().toJson(dates)},
        {{"agentAccess", "inbox"},
         [](const AppSettings& s) { return s.agentAccess.inbox.toJson(); },
         AgentInboxSettings::defaults().toJson()},
    };
    std::size_t tried = 0;
    for (const Row& row : rows) {
        Json::json_pointer pointer;
        for (const std::string& part : row.path) pointer /= part;
        // This stops the test with a readable path; at() below would throw if the object were not
        // in the file.
        ASSERT_TRUE(written.contains(pointer)) << pointer.to_string();
        for (const auto& [key, value] : written.at(pointer).items()) {
            SCOPED_TRACE(pointer.to_string() + "/" + key);
            // The loop walks over written, so the key is erased from a copy. That also means each
            // round lacks exactly one key.
            Json edited = written;
            edited.at(pointer).erase(key);
            // Declared outside the macro because ASSERT_NO_THROW puts its statement in a block of
            // its own, and back is needed afterwards.
            AppSettings back;
            ASSERT_NO_THROW(back = AppSettings::fromJson(edited));
            EXPECT_EQ(back.aiModel, "the-users-model");
            Json expected = written.at(pointer);
            // A default that is an unset optional does not appear in the written form, so the key
            // must then be absent from the expectation too. The check also guards the lookup: row
            // is const, and [] on a const object needs the key to exist.
            if (row.defaults.contains(key)) expected[key] = row.defaults[key];
            else expected.erase(key);
            EXPECT_EQ(row.object(back), expected);
            ++tried;
        }
    }
    // One term for each row's number of keys, 30 in total. It proves that the loops really ran,
    // and it fails when a key is added to one of these objects, as a reminder to give that key a
    // non-default value above.
    EXPECT_EQ(tried, 4u + 4u + 8u + 6u + 6u + 2u);
}

}  // namespace
}  // namespace qarn
