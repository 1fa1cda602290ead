#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "model/settings/SettingsFileRead.h"

namespace qarn {
namespace {

using RepairKind = SettingsFileRead::Repair::Kind;

// A client record as settings.json holds it.
Json clientRecord(const std::string& id, const std::string& name) {
    return Json{{"id", id},
                {"name", name},
                {"scopes", Json::array({"read"})},
                {"allowsDestructive", false},
                {"createdAt", 700000000.5},
                {"tokenHint", "abcd"}};
}

Json providerRecord(const std::string& id) {
    return Json{{"id", id}, {"name", "P " + id}, {"endpoint", "https://p.test/v1"}, {"model", "m"}};
}

Json bindingRecord(const std::string& key, const std::string& action) {
    return Json{{"key", key}, {"modifiers", 0}, {"actionID", action}};
}

// The written form of what was read, with the entries kept aside put back.
Json writtenForm(const SettingsFileRead& read) {
    Json json = read.settings.toJson();
    SettingsFileRead::putBack(json, read.keptAside);
    return json;
}

// A value of the wrong type costs that value alone: it takes its default, or the closed setting
// where the default would open the agent interface; every other setting of the file stays.
TEST(SettingsFileRead, AValueOfTheWrongTypeTakesItsDefaultAndTheRestStays) {
    struct Row {
        Json edit;  // merged into a file that holds a model name and two clients
        std::string path;
        RepairKind kind;
        std::function<void(const AppSettings&)> check;
    };
    const std::vector<Row> rows = {
        {{{"theme", 1}}, "theme", RepairKind::defaulted, [](const AppSettings& s) { EXPECT_EQ(s.theme, "dark"); }},
        {{{"agentAccess", {{"requireToken", "yes"}}}},
         "agentAccess.requireToken",
         RepairKind::closed,
         [](const AppSettings& s) {
             EXPECT_TRUE(s.agentAccess.requireToken);
             EXPECT_TRUE(s.agentAccess.enabled);
         }},
        {{{"agentAccess", {{"enabled", "on"}}}},
         "agentAccess.enabled",
         RepairKind::closed,
         [](const AppSettings& s) { EXPECT_FALSE(s.agentAccess.enabled); }},
        {{{"agentAccess", {{"inbox", Json::array()}}}},
         "agentAccess.inbox",
         RepairKind::defaulted,
         [](const AppSettings& s) { EXPECT_EQ(s.agentAccess.inbox, AgentInboxSettings::defaults()); }},
        {{{"vocalSynth", {{"enabled", true}, {"pythonPath", "/py"}, {"steps", 30.5}}}},
         "vocalSynth.steps",
         RepairKind::defaulted,
         [](const AppSettings& s) {
             EXPECT_EQ(s.vocalSynth, (VocalSynthSettings{true, "/py", "", 30}));
         }},
        {{{"midiCCDisabled", "1, 7"}},
         "midiCCDisabled",
         RepairKind::defaulted,
         [](const AppSettings& s) { EXPECT_TRUE(s.midiCCDisabled.empty()); }},
        {{{"uiFontSizePx", "large"}},
         "uiFontSizePx",
         RepairKind::defaulted,
         [](const AppSettings& s) { EXPECT_EQ(s.uiFontSizePx, 14); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        Json file = {
            {"aiModel", "the-users-model"},
            {"agentAccess", {{"clients", Json::array({clientRecord("c1", "Default"), clientRecord("c2", "Cursor")})}}}};
        file.merge_patch(row.edit);
        if (row.edit.contains("agentAccess"))
            file["agentAccess"]["clients"] = Json::array({clientRecord("c1", "Default"), clientRecord("c2", "Cursor")});
        const SettingsFileRead read = SettingsFileRead::read(file);
        ASSERT_EQ(read.repairs.size(), 1u);
        EXPECT_EQ(read.repairs[0].path, row.path);
        EXPECT_EQ(read.repairs[0].kind, row.kind);
        EXPECT_TRUE(read.replacesValues());
        EXPECT_TRUE(read.keptAside.empty());
        EXPECT_EQ(read.settings.aiModel, "the-users-model");
        ASSERT_EQ(read.settings.agentAccess.clients.size(), 2u);
        EXPECT_EQ(read.settings.agentAccess.clients[1].name, "Cursor");
        row.check(read.settings);
    }
}

// An element of a list of plain values that has the wrong type costs that element alone (a pair
// of the flat controller-colour list goes as a pair); the line names it with its place in the file.
TEST(SettingsFileRead, AnElementOfTheWrongTypeCostsThatElementAlone) {
    struct Row {
        Json file;
        std::vector<std::string> paths;  // of the elements left out, as the file places them
        std::function<void(const AppSettings&)> check;
    };
    const std::vector<Row> rows = {
        {{{"midiCCDisabled", Json::array({1, 7, 11, "x"})}},
         {"midiCCDisabled[3]"},
         [](const AppSettings& s) {
             EXPECT_EQ(s.midiCCDisabled, (std::vector<int64_t>{1, 7, 11}));
         }},
        {{{"midiCCDisabled", Json::array({"x", 1, 1.5, 7, Json::array({2})})}},
         {"midiCCDisabled[0]", "midiCCDisabled[2]", "midiCCDisabled[4]"},
         [](const AppSettings& s) {
             EXPECT_EQ(s.midiCCDisabled, (std::vector<int64_t>{1, 7}));
         }},
        {{{"topBarPanelButtonHidden", Json::array({"snapshot", 5, "mixer"})}},
         {"topBarPanelButtonHidden[1]"},
         [](const AppSettings& s) {
             EXPECT_EQ(s.topBarPanelButtonHidden, (std::vector<std::string>{"snapshot", "mixer"}));
         }},
        {{{"ccPreviewColors", Json::array({1, "#ff0000", "x", "#00ff00", 7, 3})}},
         {"ccPreviewColors[2]", "ccPreviewColors[4]"},
         [](const AppSettings& s) {
             EXPECT_EQ(s.ccPreviewColors, (std::map<uint8_t, std::string>{{1, "#ff0000"}}));
         }},
        {{{"cloudProviders", Json::array({Json{{"id", "p1"},
                                               {"name", "P"},
                                               {"endpoint", "https://p.test/v1"},
                                               {"model", "m1"},
                                               {"availableModels", Json::array({"m1", 5, "m2"})}}})}},
         {"cloudProviders[0].availableModels[1]"},
         [](const AppSettings& s) {
             ASSERT_EQ(s.cloudProviders.size(), 1u);
             EXPECT_EQ(s.cloudProviders[0].availableModels, (std::vector<std::string>{"m1", "m2"}));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.dump());
        Json file = row.file;
        file["theme"] = "light";
        const SettingsFileRead read = SettingsFileRead::read(file);
        std::vector<std::string> paths;
        for (const auto& repair : read.repairs) {
            EXPECT_EQ(repair.kind, RepairKind::dropped);
            paths.push_back(repair.path);
        }
        EXPECT_EQ(paths, row.paths);
        EXPECT_EQ(read.settings.theme, "light");
        row.check(read.settings);
    }
    const SettingsFileRead read = SettingsFileRead::read(Json{{"midiCCDisabled", Json::array({1, 7, 11, "x"})}});
    ASSERT_EQ(read.repairs.size(), 1u);
    EXPECT_EQ(SettingsFileRead::describe(read.repairs[0]),
              "midiCCDisabled[3] (\"x\") is unreadable (expected an integer, got a string): that element is left "
              "out and the rest of the list is used");
}

// A list (or map) of records that is not one at all, as when a hand edit lost its brackets, is
// none of it used and kept whole as the file has it: no save drops the records it holds.
TEST(SettingsFileRead, AListOfTheWrongTypeIsKeptWhole) {
    Json cursor = clientRecord("c2", "Cursor");
    cursor["setup"] = Json{{"adapterID", "cursor"},
                           {"method", "json"},
                           {"tokenFilePath", "/h/.qarn-agent-token-cursor"},
                           {"connectedAt", 700000000.0}};
    const struct {
        std::string path;
        Json value;
        std::string label;
    } rows[] = {
        {"agentAccess.clients", cursor, "Cursor"},
        {"agentAccess.clients", "c1", ""},
        {"agentAccess.strandedTokenFiles", Json{{"path", "/t"}, {"adapterID", "claude_code"}}, "/t"},
        {"cloudProviders", providerRecord("p1"), "P p1"},
        {"shortcuts.overrides", Json::array({bindingRecord("z", "edit.undo")}), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + " = " + row.value.dump());
        Json file = {{"theme", "light"}, {"agentAccess", {{"requireToken", true}}}};
        const auto pointer = Json::json_pointer("/" + std::regex_replace(row.path, std::regex("\\."), "/"));
        file[pointer] = row.value;
        const SettingsFileRead read = SettingsFileRead::read(file);
        ASSERT_EQ(read.repairs.size(), 1u);
        EXPECT_EQ(read.repairs[0].kind, RepairKind::keptWhole);
        EXPECT_EQ(read.repairs[0].path, row.path);
        EXPECT_EQ(read.repairs[0].label, row.label);
        EXPECT_FALSE(read.replacesValues());
        EXPECT_EQ(read.settings.theme, "light");
        EXPECT_TRUE(read.settings.agentAccess.requireToken);
        EXPECT_TRUE(read.settings.agentAccess.clients.empty());
        ASSERT_EQ(read.keptAside.size(), 1u);
        EXPECT_TRUE(read.keptAside[0].whole);
        const Json back = writtenForm(read);
        EXPECT_EQ(back[pointer], row.value) << "kept as the file had it";
        const SettingsFileRead again = SettingsFileRead::read(back);
        EXPECT_EQ(again.keptAside, read.keptAside);
        EXPECT_EQ(writtenForm(again), back);
    }
    const SettingsFileRead read = SettingsFileRead::read(Json{{"agentAccess", {{"clients", cursor}}}});
    EXPECT_EQ(SettingsFileRead::describe(read.repairs.at(0)),
              "agentAccess.clients (\"Cursor\") is unreadable (expected a list, got an object): none of it is used "
              "(no entry of it counts as there) and it is kept as it is in the file");
}

// Keys this version does not read (a note of the user's, a misspelt key) are named, at any depth;
// a sound file written by this version has none.
TEST(SettingsFileRead, KeysThisVersionDoesNotReadAreNamed) {
    Json client = clientRecord("c1", "Default");
    client["nickname"] = "d";
    Json file = {{"theme", "light"},
                 {"myNote", "keep me"},
                 {"sfzLibraryPath", nullptr},
                 {"agentAccess", {{"requiretoken", true}, {"clients", Json::array({client})}}}};
    SettingsFileRead read = SettingsFileRead::read(file);
    EXPECT_TRUE(read.repairs.empty());
    EXPECT_EQ(read.unreadKeys,
              (std::vector<std::string>{"agentAccess.clients[0].nickname", "agentAccess.requiretoken", "myNote"}));
    EXPECT_EQ(read.describeUnreadKeys(),
              "the keys agentAccess.clients[0].nickname, agentAccess.requiretoken, myNote are not read by this "
              "version (a misspelt key does nothing) and kept as it is in the file");
    EXPECT_FALSE(read.settings.agentAccess.requireToken);

    AppSettings user(ShortcutSettings::factory());
    user.midiCCDisabled = {1, 7};
    user.agentAccess.clients.push_back(AgentClient::fromJson(clientRecord("c1", "Default")));
    EXPECT_TRUE(SettingsFileRead::read(json::parse(json::write(user.toJson()))).unreadKeys.empty());

    Json many = Json::object();
    for (int i = 0; i < 25; ++i) many["note" + std::to_string(10 + i)] = i;
    read = SettingsFileRead::read(many);
    EXPECT_EQ(read.unreadKeys.size(), SettingsFileRead::maxNamedKeys);
    EXPECT_EQ(read.unreadKeyCount, 25u);
    EXPECT_NE(read.describeUnreadKeys().find("note29 and 5 more are"), std::string::npos) << read.describeUnreadKeys();
}

// A save writes what this process changed over the file as it is now. In the lists of records an
// entry goes by its identity: one another process removed stays removed (also when this one changed
// it meanwhile), one it added stays, and what this one added or removed is done.
TEST(SettingsFileRead, ChangesGoOverTheFileAsItIsNow) {
    const Json c1 = clientRecord("c1", "Default"), c2 = clientRecord("c2", "Claude Code"),
               c3 = clientRecord("c3", "Cursor"), c4 = clientRecord("c4", "Codex");
    Json c1Active = c1;
    c1Active["lastActiveAt"] = 800000000.0;
    Json c2Active = c2;
    c2Active["lastActiveAt"] = 800000000.0;
    // The user's hand edit of a record: switched off, renamed, a note of their own.
    Json c1Edited = c1;
    c1Edited["isEnabled"] = false;
    c1Edited["name"] = "Mine";
    c1Edited["myNote"] = "keep";
    Json c1EditedActive = c1Edited;
    c1EditedActive["lastActiveAt"] = 800000000.0;
    Json c1Renamed = c1;
    c1Renamed["name"] = "Default 2";
    c1Renamed["scopes"] = Json::array({"read", "edit"});
    Json c1EditedRenamed = c1Edited;
    c1EditedRenamed["name"] = "Default 2";
    c1EditedRenamed["scopes"] = Json::array({"read", "edit"});
    auto withClients = [](Json file, std::vector<Json> clients) {
        file["agentAccess"]["clients"] = Json(std::move(clients));
        return file;
    };
    const Json base = {{"theme", "dark"}, {"aiModel", "m"}, {"selectedCloudProviderID", "p1"}};
    const struct {
        const char* name;
        Json before, after, disk, expected;
    } rows[] = {
        {"another removed a client this one only read", withClients(base, {c1, c2}), withClients(base, {c1Active, c2}),
         withClients(base, {c1}), withClients(base, {c1Active})},
        {"a client this one changed that another removed stays removed", withClients(base, {c1, c2}),
         withClients(base, {c1, c2Active}), withClients(base, {c1}), withClients(base, {c1})},
        {"this one adds while another removes", withClients(base, {c1, c2}), withClients(base, {c1, c2, c3}),
         withClients(base, {c1}), withClients(base, {c1, c3})},
        {"this one removes while another adds", withClients(base, {c1, c2}), withClients(base, {c1}),
         withClients(base, {c1, c2, c4}), withClients(base, {c1, c4})},
        {"keys: one this one changed, one another changed, one not read, one removed", base,
         Json{{"theme", "dark"}, {"aiModel", "n"}},
         Json{{"theme", "light"}, {"aiModel", "m"}, {"selectedCloudProviderID", "p1"}, {"myNote", 1}},
         Json{{"theme", "light"}, {"aiModel", "n"}, {"myNote", 1}}},
        {"this one reorders while another adds", withClients(base, {c1, c2, c3}), withClients(base, {c3, c1, c2}),
         withClients(base, {c1, c4, c2, c3}), withClients(base, {c3, c1, c2, c4})},
        {"nothing changed here", withClients(base, {c1}), withClients(base, {c1}), Json{{"myNote", 1}},
         Json{{"myNote", 1}}},
        {"a key the file leaves out stays out unless this one changed it",
         Json{{"theme", "dark"}, {"language", "system"}}, Json{{"theme", "light"}, {"language", "system"}},
         Json{{"myNote", 1}}, Json{{"myNote", 1}, {"theme", "light"}}},
        {"inside a record only the values this one changed go over", withClients(base, {c1, c2}),
         withClients(base, {c1Active, c2}), withClients(base, {c1Edited, c2}), withClients(base, {c1EditedActive, c2})},
        {"a record this one changed another way stays as the file has it elsewhere", withClients(base, {c1}),
         withClients(base, {c1Renamed}), withClients(base, {c1Edited}), withClients(base, {c1EditedRenamed})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json onto = row.disk;
        EXPECT_TRUE(SettingsFileRead::applyChanges(row.before, row.after, onto).empty());
        EXPECT_EQ(onto, row.expected);
    }
    // A client list (or the access rules holding it) that the file now holds in another shape is
    // kept as it is; the rest goes over, and the place is named for the changes to wait there.
    for (const Json& shape : {Json(c1), Json("clients"), Json(7)}) {
        SCOPED_TRACE(json::write(shape));
        Json disk = base;
        disk["agentAccess"]["clients"] = shape;
        Json after = withClients(base, {c1Active, c2});
        after["theme"] = "light";
        Json onto = disk;
        EXPECT_EQ(SettingsFileRead::applyChanges(withClients(base, {c1, c2}), after, onto),
                  (std::vector<std::vector<std::string>>{{"agentAccess", "clients"}}));
        Json expected = disk;
        expected["theme"] = "light";
        EXPECT_EQ(onto, expected);
    }
    Json onto = Json{{"agentAccess", "on"}};
    EXPECT_EQ(SettingsFileRead::applyChanges(withClients(base, {c1}), withClients(base, {c1Active}), onto),
              (std::vector<std::vector<std::string>>{{"agentAccess"}}));
    EXPECT_EQ(onto, (Json{{"agentAccess", "on"}}));
    // A list of plain values or a value of another shape is this process's to write.
    onto = Json{{"midiCCDisabled", "none"}};
    EXPECT_TRUE(SettingsFileRead::applyChanges(Json{{"midiCCDisabled", Json::array()}},
                                               Json{{"midiCCDisabled", Json::array({7})}}, onto)
                    .empty());
    EXPECT_EQ(onto, (Json{{"midiCCDisabled", Json::array({7})}}));
    // A key every written form holds that the file lacks is given; an optional one is not.
    const Json always = {{"theme", "dark"}, {"aiSupplyMode", "qarn"}, {"agentAccess", {{"enabled", true}}}};
    onto = {{"theme", "light"}, {"agentAccess", Json::object()}};
    SettingsFileRead::fillAlwaysWritten(always,
                                        Json{{"theme", "dark"},
                                             {"aiSupplyMode", "byok"},
                                             {"selectedCloudProviderID", "p1"},
                                             {"agentAccess", {{"enabled", false}}}},
                                        onto);
    EXPECT_EQ(onto, (Json{{"theme", "light"}, {"aiSupplyMode", "byok"}, {"agentAccess", {{"enabled", false}}}}));
}

// The words for the changes a quit could not save: one phrase per value, records by name.
TEST(SettingsFileRead, ChangesAreNamedValueByValue) {
    Json c1 = clientRecord("c1", "Default"), c2 = clientRecord("c2", "Cursor");
    Json before = {{"metronomeEnabled", false}, {"theme", "dark"}, {"agentAccess", {{"clients", {c1}}}}};
    Json after = before;
    after["metronomeEnabled"] = true;
    after.erase("theme");
    after["countInBars"] = 2;
    after["agentAccess"]["clients"][0]["lastActiveAt"] = 800000000.5;
    after["agentAccess"]["clients"].push_back(c2);
    EXPECT_EQ(SettingsFileRead::describeChanges(before, after),
              (std::vector<std::string>{
                  "theme (removed)", "agentAccess.clients[\"Default\"].lastActiveAt (800000000.5)",
                  "agentAccess.clients[\"Cursor\"] (added)", "countInBars (2)", "metronomeEnabled (true)"}));
    EXPECT_TRUE(SettingsFileRead::describeChanges(before, before).empty());
}

TEST(SettingsFileRead, TheStartSaysWhichKeyAndWhatItReadsAs) {
    const SettingsFileRead read = SettingsFileRead::read(Json{{"agentAccess", {{"requireToken", "yes"}}}});
    ASSERT_EQ(read.repairs.size(), 1u);
    EXPECT_EQ(SettingsFileRead::describe(read.repairs[0]),
              "agentAccess.requireToken is unreadable (expected a boolean, got a string): it reads as true until it "
              "is corrected");
}

// A client whose switch cannot be read is suspended, not dropped; the whole access model when it
// is not an object is switched off.
TEST(SettingsFileRead, TheAccessSwitchesCloseRatherThanOpen) {
    Json file = {
        {"agentAccess", {{"clients", Json::array({clientRecord("c1", "Default"), clientRecord("c2", "Cursor")})}}}};
    file["agentAccess"]["clients"][1]["isEnabled"] = "yes";
    SettingsFileRead read = SettingsFileRead::read(file);
    ASSERT_EQ(read.settings.agentAccess.clients.size(), 2u);
    EXPECT_TRUE(read.settings.agentAccess.clients[0].isEnabled);
    EXPECT_FALSE(read.settings.agentAccess.clients[1].isEnabled);
    ASSERT_EQ(read.repairs.size(), 1u);
    EXPECT_EQ(read.repairs[0].path, "agentAccess.clients[1].isEnabled");
    EXPECT_EQ(read.repairs[0].replacement, "false");

    read = SettingsFileRead::read(Json{{"theme", "light"}, {"agentAccess", "on"}});
    EXPECT_FALSE(read.settings.agentAccess.enabled);
    EXPECT_EQ(read.settings.theme, "light");
    ASSERT_EQ(read.repairs.size(), 1u);
    EXPECT_EQ(read.repairs[0].kind, RepairKind::closed);
}

// An entry of a list of records that lacks a key it needs, or holds one of the wrong type with no
// default, is left out of the settings, named with its place in the file, and written back where
// it was, as it was: nothing the user had is dropped.
TEST(SettingsFileRead, AnUnreadableEntryIsKeptAsideAndWrittenBackWhereItWas) {
    Json noName = clientRecord("c2", "Cursor");
    noName.erase("name");
    noName["isEnabled"] = "yes";
    Json badScope = clientRecord("c3", "Zed");
    badScope["scopes"] = Json::array({"read", 5});
    Json badSetup = clientRecord("c5", "Setup");
    badSetup["setup"] = "cursor";  // it has a default, but a client without its record could not be disconnected
    Json badProvider = providerRecord("p2");
    badProvider.erase("model");
    Json file = Json::object();
    file["theme"] = "light";
    file["agentAccess"]["requireToken"] = true;
    file["agentAccess"]["clients"] = Json::array(
        {clientRecord("c1", "Default"), noName, badScope, clientRecord("c4", "Other"), badSetup});
    file["agentAccess"]["strandedTokenFiles"] = Json::array(
        {Json{{"path", "/t"}}, Json{{"path", "/u"}, {"adapterID", "cursor"}}});
    file["cloudProviders"] = Json::array({providerRecord("p1"), badProvider});
    file["shortcuts"]["presetID"] = "custom";
    file["shortcuts"]["actions"]["edit.undo"] = bindingRecord("z", "edit.undo");
    file["shortcuts"]["overrides"]["edit.redo"] = Json{{"modifiers", 0}, {"actionID", "edit.redo"}};
    const SettingsFileRead read = SettingsFileRead::read(file);
    EXPECT_FALSE(read.replacesValues());
    EXPECT_EQ(read.settings.theme, "light");
    EXPECT_TRUE(read.settings.agentAccess.requireToken);
    ASSERT_EQ(read.settings.agentAccess.clients.size(), 2u);
    EXPECT_EQ(read.settings.agentAccess.clients[0].id, "c1");
    EXPECT_EQ(read.settings.agentAccess.clients[1].id, "c4");
    ASSERT_EQ(read.settings.agentAccess.strandedTokenFiles.size(), 1u);
    ASSERT_EQ(read.settings.cloudProviders.size(), 1u);
    EXPECT_TRUE(read.settings.shortcuts.overrides.empty());
    EXPECT_EQ(read.settings.shortcuts.actions.size(), 1u);

    std::vector<std::tuple<std::string, std::string, std::string>> named;
    for (const auto& repair : read.repairs) {
        EXPECT_EQ(repair.kind, RepairKind::keptAside);
        named.emplace_back(repair.path, repair.label, repair.problem);
    }
    std::sort(named.begin(), named.end());
    using Named = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(named, (std::vector<Named>{
                         {"agentAccess.clients[1]", "c2", "name: missing key"},
                         {"agentAccess.clients[2]", "Zed", "scopes[1]: expected a string, got 5"},
                         {"agentAccess.clients[4]", "Setup", "setup: expected an object, got a string"},
                         {"agentAccess.strandedTokenFiles[0]", "/t", "adapterID: missing key"},
                         {"cloudProviders[1]", "P p2", "model: missing key"},
                         {"shortcuts.overrides.edit.redo", "", "key: missing key"},
                     }));

    const Json back = writtenForm(read);
    EXPECT_EQ(back["agentAccess"]["clients"][1], noName) << "kept as the file had it";
    EXPECT_EQ(back["agentAccess"]["clients"][2], badScope);
    EXPECT_EQ(back["agentAccess"]["clients"][4], badSetup);
    EXPECT_EQ(back["agentAccess"]["clients"].size(), 5u);
    EXPECT_EQ(back["agentAccess"]["strandedTokenFiles"], file["agentAccess"]["strandedTokenFiles"]);
    EXPECT_EQ(back["cloudProviders"][1], badProvider);
    EXPECT_EQ(back["shortcuts"]["overrides"]["edit.redo"], file["shortcuts"]["overrides"]["edit.redo"]);

    // Read again, the same entries are kept aside again, and nothing else changes.
    const SettingsFileRead again = SettingsFileRead::read(back);
    EXPECT_EQ(again.settings, read.settings);
    EXPECT_EQ(again.keptAside, read.keptAside);
    EXPECT_EQ(writtenForm(again), back);
}

// The settings change between the read and the save: entries kept aside still go back, a list
// that became shorter takes them at its end, and a list written only when it has entries is made.
TEST(SettingsFileRead, KeptAsideEntriesSurviveChangesToTheirList) {
    Json broken = clientRecord("c9", "Broken");
    broken.erase("tokenHint");
    Json stranded = Json{{"path", "/t"}};
    const SettingsFileRead read = SettingsFileRead::read(
        Json{{"agentAccess",
              {{"clients", Json::array({clientRecord("c1", "A"), clientRecord("c2", "B"), broken})},
               {"strandedTokenFiles", Json::array({stranded})}}}});
    AppSettings changed = read.settings;
    changed.agentAccess.clients.clear();
    Json json = changed.toJson();
    ASSERT_FALSE(json["agentAccess"].contains("strandedTokenFiles"));
    SettingsFileRead::putBack(json, read.keptAside);
    EXPECT_EQ(json["agentAccess"]["clients"], Json::array({broken}));
    EXPECT_EQ(json["agentAccess"]["strandedTokenFiles"], Json::array({stranded}));
}

// The invariant over random hand-edit damage: one value given the wrong type never costs a client.
// Each agent client of the file is afterwards either read (the damaged value at most replaced) or
// kept aside unchanged and written back in its place; every setting the damage did not touch reads
// as before.
TEST(SettingsFileRead, RandomDamageToOneValueNeverCostsAClient) {
    AppSettings user(ShortcutSettings::defaults());
    user.theme = "light";
    user.aiModel = "the-users-model";
    user.vocalSynth = {true, "/py", "/vb", 40};
    user.cloudProviders.push_back(AICloudProvider("p1", "One", "https://one.test/v1", "", "m1", {"m1", "m2"}));
    user.shortcuts.set({"u", AppShortcut::Modifiers::option, ""}, "edit.undo");
    user.agentAccess.requireToken = true;
    user.agentAccess.defaultClientID = "c1";
    for (const std::string kind : {"", "cursor", "claude_code"}) {
        AgentClient client = AgentClient::fromJson(
            clientRecord("c" + std::to_string(user.agentAccess.clients.size() + 1), kind.empty() ? "Default" : kind));
        if (!kind.empty()) {
            AgentSetupRecord setup;
            setup.adapterID = kind;
            setup.method = "json";
            setup.tokenFilePath = "/home/u/.qarn-agent-token-" + kind;
            setup.configPath = "/home/u/." + kind + "/mcp.json";
            setup.receipts.push_back({*setup.configPath, false, false, std::nullopt, 1, std::nullopt});
            client.setup = setup;
            client.lastActiveAt = Date(800000000.0);
        }
        user.agentAccess.clients.push_back(client);
    }
    user.agentAccess.strandedTokenFiles.push_back({"/home/u/.qarn-agent-token", "claude_code"});
    const Json file = json::parse(json::write(user.toJson()));
    const SettingsFileRead sound = SettingsFileRead::read(file);
    ASSERT_TRUE(sound.repairs.empty());

    // Every value of the file, by its JSON pointer.
    std::vector<Json::json_pointer> values;
    std::function<void(const Json&, const Json::json_pointer&)> collect = [&](const Json& v,
                                                                              const Json::json_pointer& at) {
        if (!at.empty()) values.push_back(at);
        if (v.is_object())
            for (const auto& [key, item] : v.items()) collect(item, at / key);
        if (v.is_array())
            for (size_t i = 0; i < v.size(); ++i) collect(v[i], at / i);
    };
    collect(file, Json::json_pointer());
    const std::vector<Json> wrong = {Json("yes"), Json(7), Json(2.5), Json(true), Json::array({1}), Json::object()};

    const Json::json_pointer clients("/agentAccess/clients");
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        std::mt19937 random(seed);
        const Json::json_pointer at = values[random() % values.size()];
        Json damaged = file;
        damaged[at] = wrong[random() % wrong.size()];
        SCOPED_TRACE(at.to_string() + " = " + damaged[at].dump() + " (seed " + std::to_string(seed) + ")");
        SettingsFileRead read;
        ASSERT_NO_THROW(read = SettingsFileRead::read(damaged));
        EXPECT_LE(read.repairs.size(), 1u);
        if (!damaged.contains(clients)) {
            // The access model itself was replaced: there are no clients left to keep, and the file is copied.
            EXPECT_TRUE(read.replacesValues());
            continue;
        }
        if (!damaged.at(clients).is_array()) {
            // A list that is none is kept whole, as the file has it, and no client of it is used.
            EXPECT_FALSE(read.replacesValues());
            EXPECT_TRUE(read.settings.agentAccess.clients.empty());
            EXPECT_EQ(writtenForm(read).at(clients), damaged.at(clients));
            continue;
        }
        const Json back = writtenForm(read);
        ASSERT_EQ(back.at(clients).size(), file.at(clients).size());
        for (size_t i = 0; i < file.at(clients).size(); ++i) {
            const Json& before = damaged.at(clients)[i];
            const AgentClient* kept = read.settings.agentAccess.client(file.at(clients)[i]["id"].get<std::string>());
            if (kept) {
                EXPECT_EQ(back.at(clients)[i]["id"], before["id"]);
            } else {
                EXPECT_EQ(back.at(clients)[i], before) << "an unread client is kept as it was";
            }
            // Only the client the damage hit may differ from what the sound file gives.
            const bool hit = at.to_string().rfind(clients.to_string() + "/" + std::to_string(i), 0) == 0;
            if (!hit) {
                ASSERT_TRUE(kept);
                EXPECT_EQ(*kept, sound.settings.agentAccess.clients[i]);
            }
        }
        // A setting the damage did not reach reads as before.
        const std::string where = at.to_string();
        if (where.rfind("/theme", 0) != 0) {
            EXPECT_EQ(read.settings.theme, "light");
        }
        if (where.rfind("/agentAccess/requireToken", 0) != 0 && where != "/agentAccess") {
            EXPECT_TRUE(read.settings.agentAccess.requireToken);
        }
        if (where.rfind("/cloudProviders", 0) != 0) {
            EXPECT_EQ(read.settings.cloudProviders, sound.settings.cloudProviders);
        }
        // Read again, what was written keeps the same entries aside and nothing else is mended.
        const SettingsFileRead again = SettingsFileRead::read(back);
        EXPECT_EQ(again.keptAside, read.keptAside);
        EXPECT_EQ(again.settings, read.settings);
    }
}

// The start's notice is one line: what the file holds is escaped and kept short.
TEST(SettingsFileRead, TextFromTheFileStaysOnOneShortLine) {
    Json noName = clientRecord("c2", "line one\nline two" + std::string(300, 'x'));
    noName.erase("tokenHint");
    Json file = Json::object();
    file["agentAccess"]["clients"] = Json::array({noName});
    file["workspaceMode"] = "mix\r\n" + std::string(500, 'y');
    const SettingsFileRead read = SettingsFileRead::read(file);
    ASSERT_EQ(read.repairs.size(), 2u);
    for (const auto& repair : read.repairs) {
        const std::string line = SettingsFileRead::describe(repair);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_LT(line.size(), 400u) << line;
    }
    EXPECT_EQ(read.repairs[1].kind, RepairKind::keptAside);
    EXPECT_EQ(read.repairs[1].label.rfind("line one\\u000Aline two", 0), 0u) << read.repairs[1].label;
}

TEST(SettingsFileRead, AFileThatIsNotASettingsDocumentIsRefusedWhole) {
    EXPECT_THROW(SettingsFileRead::read(Json::array()), JsonError);
    EXPECT_THROW(SettingsFileRead::read(Json("text")), JsonError);
    // More damage than a hand edit leaves.
    Json many = Json::object();
    for (size_t i = 0; i <= SettingsFileRead::maxRepairs; ++i) many["agentAccess"]["clients"].push_back(Json::object());
    EXPECT_THROW(SettingsFileRead::read(many), JsonError);
    many["agentAccess"]["clients"].erase(0);
    EXPECT_EQ(SettingsFileRead::read(many).keptAside.size(), SettingsFileRead::maxRepairs);
}

}  // namespace
}  // namespace qarn
