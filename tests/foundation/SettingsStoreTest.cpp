/*
 * Exercises a store that keeps settings in memory and in a JSON file which the user or another
 * process may edit at the same time, with API keys held in a separate credential store. The usual
 * path is to write a file, open a store over it, change memory through update or a provider
 * method, save, and read the file back. Saves merge the store's own changes into what the file
 * holds at that moment, and changes that cannot be written wait and are tried again. Waits run on
 * the shared main loop, or on a scheduler the test moves by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/OrdinaryUser.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

using testing::readText;
using testing::writeText;

// Keeps the permission bits alone, so results compare directly with octal modes such as 0600. The
// struct starts zeroed, so a failed stat returns 0 and also records a test failure; a genuine mode
// of 0 is therefore not confused with a missing file.
unsigned modeOf(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// A credential store whose operations can be made to fail.
class FlakyCredentialStore : public CredentialStore {
public:
    // Each flag makes one operation throw before it touches the map, so a failed save or delete
    // leaves the stored secret as it was. Tests flip the flags either before opening a store, to
    // disturb loading, or afterwards, to disturb a later change.
    bool failSave = false, failRead = false, failDelete = false;
    std::map<CredentialKey, std::string> secrets;
    // Counts attempts, including those that throw, so a test can tell a failed delete from one
    // that was not made.
    int deletes = 0;

    void saveSecret(const std::string& secret, const CredentialKey& key) override {
        // The number comes back in the error's text as "keychain(status: -25308)", which the tests
        // compare exactly.
        if (failSave) throw QarnCredentialStoreError::keychain(-25308);
        secrets[key] = secret;
    }
    std::optional<std::string> secret(const CredentialKey& key) override {
        if (failRead) throw QarnCredentialStoreError::corruptedItem();
        auto it = secrets.find(key);
        // A key that was never stored is an empty result and not an error; only failRead throws
        // here.
        return it == secrets.end() ? std::nullopt : std::optional(it->second);
    }
    void deleteSecret(const CredentialKey& key) override {
        ++deletes;
        if (failDelete) throw QarnCredentialStoreError::keychain(-25291);
        secrets.erase(key);
    }
};

// The model given is also the sole entry of the available models, so a provider built with the
// defaults already lists "m1". An empty key means that none was supplied, which matters when an
// existing provider is replaced.
AICloudProvider provider(const std::string& id, const std::string& endpoint = "https://api.one.test/v1",
                         const std::string& key = "", const std::string& model = "m1") {
    return AICloudProvider(id, "Provider " + id, endpoint, key, model, {model});
}

// What a file that cannot be read gives: the factory settings, with a token required.
AppSettings closedFactorySettings() {
    AppSettings closed = SettingsStore::factorySettings();
    // This flag separates a file that cannot be read from a file that does not exist: the missing
    // file gives plain factory settings, the unreadable one demands a token.
    closed.agentAccess.requireToken = true;
    return closed;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    // The main loop is shared by the whole process, so it is reset before and after each test to
    // keep work queued by one from running in another.
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }

    // Each call loads the file anew, so calling it again stands for the next program start. In an
    // assignment such as store = open(), the new store is built before the old one is destroyed,
    // so for a moment both exist over the same file.
    std::unique_ptr<SettingsStore> open() { return std::make_unique<SettingsStore>(file(), credentials); }
    fs::path file() const { return dir / "settings.json"; }
    // Replacing a file by renaming another over it changes the inode number, so an equal number
    // before and after a save is taken to mean that the file was left alone.
    ino_t fileInode() const {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return st.st_ino;
    }
    // Parses the file on each call, so two calls may see different contents. Take a copy before
    // keeping references into the document.
    Json saved() const { return json::parse(readText(file())); }

    // Stores are local to the test bodies and so are destroyed before these members: the folder
    // outlives every store that has its file there.
    testing::TempDir dir;
    // Shared with each opened store, so a test can plant secrets before loading and inspect them
    // after a change.
    std::shared_ptr<FlakyCredentialStore> credentials = std::make_shared<FlakyCredentialStore>();
};

TEST_F(SettingsStoreTest, NoFileGivesFactorySettingsAndWritesNothing) {
    auto store = open();
    AppSettings expected = AppSettings::defaults();
    // Factory settings are the plain defaults plus the factory shortcuts, so
    // AppSettings::defaults() alone would not compare equal.
    expected.shortcuts = ShortcutSettings::factory();
    EXPECT_EQ(store->settings(), expected);
    EXPECT_EQ(store->settings().shortcuts.presetID, "cubase");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(SettingsStore::factorySettings(), expected);
}

TEST_F(SettingsStoreTest, APartialFileLoadsWithDefaultsForTheRest) {
    writeText(file(), R"({"theme": "light", "uiFontSizePx": 40, "shortcuts": {"presetID": "custom"}})");
    auto store = open();
    EXPECT_EQ(store->settings().theme, "light");
    // A number outside the range is brought back to its limit and not treated as unreadable: 40
    // loads as 20.
    EXPECT_EQ(store->settings().uiFontSizePx, 20);
    EXPECT_EQ(store->settings().language, "system");
    // Naming the custom preset without actions leaves the list empty; the factory shortcuts do not
    // fill it.
    EXPECT_TRUE(store->settings().shortcuts.actions.empty());
}

// A user who writes what the singing engine's message names keeps every setting: the step count
// left out takes its default, and nothing is moved aside.
TEST_F(SettingsStoreTest, TheSingingEngineSetUpAsTheMessageTellsKeepsTheSettings) {
    writeText(file(), R"({"aiModel": "the-users-model", "theme": "light",
        "vocalSynth": {"enabled": true, "pythonPath": "/venv/bin/python", "voicebankPath": "/vb"},
        "localAIEngine": {"enabled": true, "modelPath": "/m.gguf"}})");
    testing::LogCapture log;
    auto store = open();
    EXPECT_TRUE(log.messages(LogLevel::error).empty());
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted.json"));
    EXPECT_EQ(store->settings().aiModel, "the-users-model");
    EXPECT_EQ(store->settings().theme, "light");
    // The file gives the first three values; 30 is the default for the one it leaves out.
    EXPECT_EQ(store->settings().vocalSynth, (VocalSynthSettings{true, "/venv/bin/python", "/vb", 30}));
    EXPECT_TRUE(store->settings().vocalSynth.isConfigured());
    // The context size 32768 and the final true are likewise absent from the file and come from
    // the defaults.
    EXPECT_EQ(store->settings().localAIEngine, (LocalAIEngineSettings{true, "/m.gguf", 32768, true}));
}

// A file that is not JSON at all gives factory settings. Its copy never replaces an earlier one:
// copies are numbered, and the same bytes found again are not copied twice.
TEST_F(SettingsStoreTest, AnUnreadableFileIsCopiedAndFactorySettingsUsed) {
    writeText(file(), "{ not json");
    // Occupies the first backup name, so the copy of the broken file has to take the next number.
    writeText(dir / "settings.corrupted.json", "an older backup");
    testing::LogCapture log;
    auto store = open();
    EXPECT_EQ(store->settings(), closedFactorySettings());
    EXPECT_EQ(readText(dir / "settings.corrupted.json"), "an older backup");
    EXPECT_EQ(readText(dir / "settings.corrupted-2.json"), "{ not json");
    // The copy holds the same text as the settings file, so it has to be just as private.
    EXPECT_EQ(modeOf(dir / "settings.corrupted-2.json"), 0600u);
    EXPECT_EQ(readText(file()), "{ not json") << "the bad file stays until the next save";
    const auto errors = log.messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "starts with". The parser's own message follows the prefix and is not compared.
    EXPECT_EQ(errors[0].rfind("[Settings] 配置解析失败，已回退出厂设置: ", 0), 0u) << errors[0];
    ASSERT_TRUE(store->loadNotice());
    const std::string& notice = *store->loadNotice();
    EXPECT_EQ(notice.rfind("settings: " + file().string() + " cannot be read (", 0), 0u) << notice;
    EXPECT_TRUE(
        notice.ends_with("; factory settings are in use, except that until it can be read no agent client "
                         "signs in without a token and no client is made; the file as it was is copied to " +
                         (dir / "settings.corrupted-2.json").string()))
        << notice;
    // The notice has to stay on one line even though it embeds a parser message.
    EXPECT_EQ(notice.find('\n'), std::string::npos);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary copy is left";

    // The same bytes again (a start that ended before it saved): the copy made is named again.
    store = open();
    // The second start compares the file with the copies already there: settings.corrupted-2.json
    // holds the same bytes, so number 3 stays free.
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted-3.json"));
    ASSERT_TRUE(store->loadNotice());
    EXPECT_TRUE(store->loadNotice()->ends_with((dir / "settings.corrupted-2.json").string()));

    // What the file holds is the user's to mend: no save writes over it, until it is put right or
    // removed.
    log.clear();
    EXPECT_FALSE(store->save());
    EXPECT_EQ(readText(file()), "{ not json");
    EXPECT_TRUE(
        log.contains("holds no settings that can be read; it is kept as it is, and the changes are saved "
                     "once it can be read"));
    // With the broken file gone there is nothing left to protect, and the same store can save
    // without being opened again.
    fs::remove(file());
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["theme"], "dark");
    // Another failure later takes the next number.
    writeText(file(), "[1, 2");
    store = open();
    EXPECT_EQ(readText(dir / "settings.corrupted.json"), "an older backup");
    EXPECT_EQ(readText(dir / "settings.corrupted-2.json"), "{ not json");
    // These bytes match neither earlier copy, and the first two names are taken, so number 3 is
    // used.
    EXPECT_EQ(readText(dir / "settings.corrupted-3.json"), "[1, 2");
}

// A document that is JSON but not a settings object cannot be mended either.
TEST_F(SettingsStoreTest, ADocumentThatIsNotAnObjectIsCopiedWhole) {
    writeText(file(), R"(["theme", "light"])");
    auto store = open();
    EXPECT_EQ(store->settings(), closedFactorySettings());
    // No earlier backup exists here, so the copy takes the first name, which carries no number.
    EXPECT_EQ(readText(dir / "settings.corrupted.json"), R"(["theme", "light"])");
    ASSERT_TRUE(store->loadNotice());
}

TEST_F(SettingsStoreTest, AFailedCopyIsLoggedOnceAndSavesGoAhead) {
    // This is valid JSON with one value of the wrong type. Unlike text that cannot be parsed, it
    // does not block saving: theme alone falls back to its default, and the later saves succeed
    // even without a copy.
    writeText(file(), R"({ "theme": 7})");
    // Every name a copy may take is occupied by a folder.
    for (unsigned n = 1; n <= SettingsStore::maxCopies; ++n)
        fs::create_directories(SettingsStore::backupURL(file(), n) / "occupied");
    testing::LogCapture log;
    auto store = open();
    EXPECT_EQ(store->settings().theme, "dark");
    // One warning covers the whole search for a name, not one for each of the hundred names tried.
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u);
    EXPECT_TRUE(log.contains("[Settings] 损坏配置的备份失败"));
    ASSERT_TRUE(store->loadNotice());
    EXPECT_NE(store->loadNotice()->find("; no copy of the file could be made (every name up to "
                                        "settings.corrupted-100.json is taken)"),
              std::string::npos)
        << *store->loadNotice();

    log.clear();
    store->update([](AppSettings& s) { s.theme = "light"; });
    ASSERT_TRUE(store->save());
    // The store changed theme, so its value replaces the unreadable 7 in the file.
    EXPECT_EQ(saved()["theme"], "light");
    ASSERT_TRUE(store->save());
    EXPECT_TRUE(log.messages().empty()) << "the failed copy was logged at loading";
    // The search for a name must not clear away what already occupies one, even when every name is
    // taken.
    EXPECT_TRUE(fs::is_directory(dir / "settings.corrupted.json" / "occupied"));

    // When a name frees up before the first save, the copy is still made.
    writeText(file(), R"({ "theme": 8})");
    auto second = open();
    // Loading has already failed to make a copy by now. Freeing number 7 afterwards shows that the
    // first save searches again and copies the old bytes before it replaces them.
    fs::remove_all(SettingsStore::backupURL(file(), 7));
    second->update([](AppSettings& s) { s.theme = "auto"; });
    ASSERT_TRUE(second->save());
    EXPECT_EQ(readText(dir / "settings.corrupted-7.json"), R"({ "theme": 8})");
    EXPECT_EQ(saved()["theme"], "auto");
}

TEST_F(SettingsStoreTest, AFileThatCannotBeReadAtAllDoesNotBlockSaving) {
    // A FIFO cannot be read as a settings file nor copied, whoever runs the test.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    testing::LogCapture log;
    auto store = open();
    // The result is the same as for broken text: closed settings, since nothing could be learned
    // about the token rule.
    EXPECT_EQ(store->settings(), closedFactorySettings());
    EXPECT_EQ(log.messages(LogLevel::error).size(), 1u);
    // The error belongs to the failed load, the warning to the copy that could not be made.
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted.json"));

    log.clear();
    // Broken text would make this save fail, because it may still hold settings worth mending. A
    // pipe holds no such text, so the save replaces it with a regular file.
    ASSERT_TRUE(store->save());
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(saved()["theme"], "dark");
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_TRUE(log.messages().empty());
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary copy is left";
}

// The case a user met: one key of the wrong type among the agent access rules. It reads as the
// closed setting, every other setting and every client stays, the start is told which key and
// where the copy is, and once the user puts the key right the next start reads it as written.
TEST_F(SettingsStoreTest, AKeyOfTheWrongTypeCostsThatKeyAlone) {
    // Kept as a string so the backup can be compared byte for byte, including the spacing of the
    // original.
    const std::string text = R"({"theme": "light", "language": "en",
        "agentAccess": {"enabled": true, "requireToken": "yes", "defaultClientID": "c1", "clients": [
            {"id": "c1", "name": "Default", "scopes": ["read"], "allowsDestructive": false, "createdAt": 1.5,
             "tokenHint": "abcd"},
            {"id": "c2", "name": "Cursor", "scopes": ["read", "edit"], "allowsDestructive": false,
             "createdAt": 2.5, "tokenHint": "wxyz"}]}})";
    writeText(file(), text);
    testing::LogCapture log;
    auto store = open();
    EXPECT_EQ(store->settings().theme, "light");
    EXPECT_EQ(store->settings().language, "en");
    const AgentAccessSettings& access = store->settings().agentAccess;
    EXPECT_TRUE(access.enabled);
    // The string "yes" is not converted. The key reads as true because that is the stricter
    // setting, and would do so whatever the string said.
    EXPECT_TRUE(access.requireToken);
    ASSERT_EQ(access.clients.size(), 2u);
    EXPECT_EQ(access.clients[1].name, "Cursor");
    EXPECT_EQ(readText(dir / "settings.corrupted.json"), text);
    ASSERT_EQ(log.messages(LogLevel::error).size(), 1u);
    EXPECT_TRUE(log.contains("agentAccess.requireToken"));
    ASSERT_TRUE(store->loadNotice());
    EXPECT_EQ(*store->loadNotice(),
              "settings: in " + file().string() +
                  ", agentAccess.requireToken is unreadable (expected a boolean, got a string): it reads as true "
                  "until it is corrected; the file as it was is copied to " +
                  (dir / "settings.corrupted.json").string());

    // A save that does not change the key leaves it as the user wrote it; one that does writes it.
    store->update([](AppSettings& s) { s.theme = "dark"; });
    ASSERT_TRUE(store->save());
    // Memory has held true since loading and nothing changed it, so the save leaves the user's
    // "yes" alone while it writes the new theme.
    EXPECT_EQ(saved()["agentAccess"]["requireToken"], "yes");
    EXPECT_EQ(saved()["agentAccess"]["clients"].size(), 2u);
    EXPECT_EQ(saved()["theme"], "dark");
    // Setting true straight away would be no change, as memory already reads the bad value as
    // true. Going through false makes the key differ, and a real boolean is written each time.
    store->update([](AppSettings& s) { s.agentAccess.requireToken = false; });
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["agentAccess"]["requireToken"], false);
    store->update([](AppSettings& s) { s.agentAccess.requireToken = true; });
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["agentAccess"]["requireToken"], true);

    // The user writes the key as meant.
    Json corrected = json::parse(text);
    // Starts from the original text and not from the file, which the saves above have changed.
    corrected["agentAccess"]["requireToken"] = false;
    writeText(file(), json::write(corrected));
    store = open();
    EXPECT_FALSE(store->loadNotice());
    EXPECT_FALSE(store->settings().agentAccess.requireToken);
    EXPECT_EQ(store->settings().agentAccess.clients.size(), 2u);
    // A file that reads without fault needs no copy, so the single backup from the first start
    // remains the only one.
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted-2.json"));
}

// An entry that cannot be read is named at every start and stays in the file through every save,
// so no copy is needed for it.
TEST_F(SettingsStoreTest, AnUnreadableClientIsKeptInTheFileAndNamed) {
    // The second client lacks createdAt, so it cannot be loaded as a record; the first is
    // complete.
    const std::string text = R"({"theme": "light",
        "agentAccess": {"requireToken": true, "clients": [
            {"id": "c1", "name": "Default", "scopes": ["read"], "allowsDestructive": false, "createdAt": 1.5,
             "tokenHint": "abcd"},
            {"id": "c2", "name": "Cursor", "scopes": ["read"], "allowsDestructive": false}]}})";
    writeText(file(), text);
    auto store = open();
    // The file does not mention enabled, so this is its default, and the broken neighbour does not
    // switch access off.
    EXPECT_TRUE(store->settings().agentAccess.enabled);
    ASSERT_EQ(store->settings().agentAccess.clients.size(), 1u);
    ASSERT_TRUE(store->loadNotice());
    EXPECT_EQ(*store->loadNotice(), "settings: in " + file().string() +
                                        ", agentAccess.clients[1] (\"Cursor\") is unreadable (createdAt: missing "
                                        "key): the entry is left unused and kept as it is in the file");
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted.json"));

    store->update([](AppSettings& s) { s.theme = "dark"; });
    // Memory holds one client while the file must keep two: the save merges its changes into the
    // document on disk and does not rebuild the list from memory.
    ASSERT_TRUE(store->save());
    const Json kept = json::parse(text)["agentAccess"]["clients"][1];
    // Both position and content are compared: the entry has to stay second and gain no filled-in
    // keys.
    EXPECT_EQ(saved()["agentAccess"]["clients"][1], kept);
    store = open();
    ASSERT_TRUE(store->loadNotice());
    // Saving with nothing changed, from a fresh reading, must not drop the entry either.
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["agentAccess"]["clients"][1], kept);
    EXPECT_EQ(saved()["theme"], "dark");
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted.json"));
}

// Two processes over one file: each save writes what its own process changed over the file as it
// is now, so a client one of them removed never comes back from the other's older reading, and a
// client one added is not dropped by the other's save.
TEST_F(SettingsStoreTest, NoSaveFromAnOlderReadingReplacesANewerFile) {
    writeText(file(), R"({"theme": "light", "agentAccess": {"clients": [
        {"id": "c1", "name": "Default", "scopes": ["read"], "allowsDestructive": false, "createdAt": 1.5,
         "tokenHint": "abcd"},
        {"id": "c2", "name": "Claude Code", "scopes": ["read"], "allowsDestructive": false, "createdAt": 2.5,
         "tokenHint": "efgh"}]}})");
    auto host = open();
    // Both stores read the file before either changes it, so after the first save the other one
    // works from an outdated list.
    auto setup = open();
    auto ids = [&] {
        std::vector<std::string> out;
        // Held in a local because looping over saved()["agentAccess"]["clients"] directly would
        // leave the loop referring into a temporary document that is already destroyed.
        const Json file = saved();
        for (const Json& client : file["agentAccess"]["clients"]) out.push_back(client["id"]);
        return out;
    };
    // The setup run disconnects Claude Code; the host, which read the file before, records activity.
    setup->update([](AppSettings& s) { std::erase_if(s.agentAccess.clients, [](auto& c) { return c.id == "c2"; }); });
    ASSERT_TRUE(setup->save());
    // The host still has both clients in memory and stamps each of them. The change to c2 has no
    // entry left on disk to go to and must not bring that entry back.
    host->update([](AppSettings& s) {
        for (auto& client : s.agentAccess.clients) client.lastActiveAt = Date(900000000.0);
        s.theme = "dark";
    });
    ASSERT_TRUE(host->save());
    EXPECT_EQ(ids(), (std::vector<std::string>{"c1"}));
    // Dates are stored as plain numbers, so the value passed to Date above is found unchanged in
    // the file.
    EXPECT_EQ(saved()["agentAccess"]["clients"][0]["lastActiveAt"], 900000000.0);
    EXPECT_EQ(saved()["theme"], "dark");

    // A connection made by one is kept through the other's later save.
    AgentClient cursor = AgentClient::fromJson(Json{{"id", "c3"},
                                                    {"name", "Cursor"},
                                                    {"scopes", Json::array({"read"})},
                                                    {"allowsDestructive", false},
                                                    {"createdAt", 3.5},
                                                    {"tokenHint", "ijkl"}});
    setup->update([&](AppSettings& s) { s.agentAccess.clients.push_back(cursor); });
    ASSERT_TRUE(setup->save());
    // Changes a key outside the client list, so the save has no reason to touch the list and must
    // leave c3, which the setup store added, where it is.
    host->update([](AppSettings& s) { s.agentAccess.requireToken = true; });
    ASSERT_TRUE(host->save());
    EXPECT_EQ(ids(), (std::vector<std::string>{"c1", "c3"}));
    EXPECT_EQ(saved()["agentAccess"]["requireToken"], true);
}

// Keys this version does not read stay as they are through every save and are named at the start;
// a list element of the wrong type is named and, until the list is changed, stays in the file too.
TEST_F(SettingsStoreTest, WhatThisVersionDoesNotReadStaysInTheFile) {
    writeText(file(), R"({"theme": "light", "myNote": {"why": "mine"}, "midiCCDisabled": [1, 7, 11, "x"],
        "agentAccess": {"requiretoken": true}})");
    auto store = open();
    ASSERT_TRUE(store->loadNotice());
    EXPECT_NE(store->loadNotice()->find("midiCCDisabled[3] (\"x\") is unreadable"), std::string::npos)
        << *store->loadNotice();
    // Key names are matched with their case, so requiretoken is not requireToken. Naming it in the
    // notice tells the user that the line has no effect.
    EXPECT_NE(store->loadNotice()->find("the keys agentAccess.requiretoken, myNote are not read by this version"),
              std::string::npos)
        << *store->loadNotice();
    // One bad element costs only itself: the three numbers load and "x" is left out.
    EXPECT_EQ(store->settings().midiCCDisabled, (std::vector<int64_t>{1, 7, 11}));
    store->update([](AppSettings& s) { s.theme = "dark"; });
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["myNote"], Json({{"why", "mine"}}));
    EXPECT_EQ(saved()["agentAccess"]["requiretoken"], true);
    // The list in memory is the same as when it was loaded, so the one on disk is kept whole, with
    // "x" still at its end.
    EXPECT_EQ(saved()["midiCCDisabled"], Json::array({1, 7, 11, "x"}));
    EXPECT_EQ(saved()["theme"], "dark");
    store->update([](AppSettings& s) { s.midiCCDisabled.push_back(64); });
    ASSERT_TRUE(store->save());
    // Once the list is changed it is written from memory: 1, 7 and 11 as loaded, then the new 64.
    // The element that could not be read is gone.
    EXPECT_EQ(saved()["midiCCDisabled"], Json::array({1, 7, 11, 64}));
    EXPECT_EQ(saved()["myNote"], Json({{"why", "mine"}}));
    store = open();
    ASSERT_TRUE(store->loadNotice());
    // A notice remains because of the unread keys, but the list no longer has anything to report.
    EXPECT_EQ(store->loadNotice()->find("midiCCDisabled"), std::string::npos) << *store->loadNotice();
}

// A client list that cannot be read (brackets lost in a hand edit, or the whole file broken) is
// said to be unreadable, and the list is kept in the file as it is through every save.
TEST_F(SettingsStoreTest, AClientListThatCannotBeReadIsKeptAsItIs) {
    // The value of clients is a single object where a list is expected.
    const std::string text = R"({"theme": "light", "agentAccess": {"clients":
        {"id": "c2", "name": "Cursor", "scopes": ["read"], "allowsDestructive": false, "createdAt": 2.5}}})";
    writeText(file(), text);
    auto store = open();
    EXPECT_TRUE(store->settings().agentAccess.clients.empty());
    // The result is empty for a list that can be read and a reason otherwise, so callers can tell
    // "no clients" from "clients unknown"; the settings show an empty list in both cases.
    ASSERT_TRUE(store->unreadableList("agentAccess.clients"));
    EXPECT_EQ(*store->unreadableList("agentAccess.clients"),
              "agentAccess.clients cannot be read (expected a list, got an object)");
    // A list the file does not mention counts as empty, not as unreadable.
    EXPECT_FALSE(store->unreadableList("cloudProviders"));
    store->update([](AppSettings& s) { s.theme = "dark"; });
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["agentAccess"]["clients"], json::parse(text)["agentAccess"]["clients"]);
    // The original stays in the file itself, so no backup is made.
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted.json"));

    writeText(file(), "{ not json");
    store = open();
    ASSERT_TRUE(store->unreadableList("agentAccess.clients"));
    // With the whole file broken, a question about one list is answered with the fault of the
    // file.
    EXPECT_EQ(store->unreadableList("agentAccess.clients")->rfind("the file cannot be read (", 0), 0u);
}

// A client's record as a user edits it by hand while a program that read it runs: only what the
// program changes afterwards (its activity time) goes over; the switch, the name and the user's own
// key stay as the user left them.
TEST_F(SettingsStoreTest, ASaveWritesOnlyTheValuesItChangedInsideARecord) {
    writeText(file(), R"({"agentAccess": {"clients": [
        {"id": "c1", "name": "Default", "scopes": ["read"], "allowsDestructive": false, "createdAt": 1.5,
         "tokenHint": "abcd", "isEnabled": true, "myNote": "mine"},
        {"id": "c2", "name": "Cursor", "scopes": ["read"], "allowsDestructive": false, "createdAt": 2.5,
         "tokenHint": "efgh", "isEnabled": true}]}})");
    auto store = open();
    // Plays the user's hand edit after the store has read the file. Each client gets a change the
    // store knows nothing about, while the store then stamps both.
    Json edited = saved();
    edited["agentAccess"]["clients"][0]["isEnabled"] = false;
    edited["agentAccess"]["clients"][0]["name"] = "Renamed";
    edited["agentAccess"]["clients"][1]["myNote"] = "later";
    writeText(file(), edited.dump());
    store->update([](AppSettings& s) {
        for (AgentClient& client : s.agentAccess.clients) client.lastActiveAt = Date(900000000.0);
    });
    ASSERT_TRUE(store->save());
    // Read as a constant document, where operator[] requires the key to exist. The checks use
    // value() with a null default, so a lost key shows as a failed comparison.
    const Json clients = saved()["agentAccess"]["clients"];
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].value("isEnabled", Json()), false);
    // Memory still had "Default" when it saved. Writing whole records would have undone the new
    // name.
    EXPECT_EQ(clients[0].value("name", Json()), "Renamed");
    EXPECT_EQ(clients[0].value("myNote", Json()), "mine");
    EXPECT_EQ(clients[0].value("lastActiveAt", Json()), 900000000.0);
    EXPECT_EQ(clients[1].value("myNote", Json()), "later");
    EXPECT_EQ(clients[1].value("lastActiveAt", Json()), 900000000.0);
    // A value the program itself changes goes over the user's.
    store->update([](AppSettings& s) { s.agentAccess.clients[0].name = "Mine"; });
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["agentAccess"]["clients"][0]["name"], "Mine");
    // The store changed the name and not this switch, so the user's false also survives the second
    // save.
    EXPECT_EQ(saved()["agentAccess"]["clients"][0]["isEnabled"], false);
}

// The file broken while the program runs: no save writes over it, the changes wait and are named,
// and once the user puts the file back (the folder is watched) they are saved over it.
TEST_F(SettingsStoreTest, ChangesWaitWhileTheFileCannotBeReadAndAreSavedOnceItCan) {
    writeText(file(), R"({"theme": "light", "metronomeEnabled": false, "myNote": 1})");
    auto store = open();
    const std::string good = readText(file());
    // Cutting the text in half leaves an object without its closing brace, as an interrupted write
    // would.
    const std::string broken = good.substr(0, good.size() / 2);
    writeText(file(), broken);
    testing::LogCapture log;
    store->update([](AppSettings& s) { s.metronomeEnabled = true; });
    EXPECT_FALSE(store->save());
    store->update([](AppSettings& s) { s.countInBars = 2; });
    EXPECT_FALSE(store->save());
    // Two refused saves have to leave the broken text exactly as it was, so that the user can mend
    // it.
    EXPECT_EQ(readText(file()), broken);
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u) << "the wait is logged once";
    ASSERT_TRUE(store->waitingToSave());
    EXPECT_TRUE(store->waitsOn("metronomeEnabled"));
    // The names come in alphabetical order, not in the order of the changes: metronomeEnabled was
    // set first. Both waiting changes are listed although each had its own save attempt.
    EXPECT_EQ(store->unsavedChanges(), (std::vector<std::string>{"countInBars (2)", "metronomeEnabled (true)"}));

    writeText(file(), good);
    // Nothing calls save here. Putting the good text back wakes the store through the main loop,
    // and kPatience bounds the wait if that does not happen.
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return !store->waitingToSave(); }, qarn::testing::kPatience));
    EXPECT_EQ(saved()["metronomeEnabled"], true);
    EXPECT_EQ(saved()["countInBars"], 2);
    EXPECT_EQ(saved()["theme"], "light");
    EXPECT_EQ(saved()["myNote"], 1);
    EXPECT_TRUE(store->unsavedChanges().empty());
}

// A file that exists but cannot be opened (left to another user, or mode 000) is never written
// over: the store reads it as closed factory settings, its saves wait and are tried again, and
// once the user opens it again the changes go over what it holds.
TEST_F(SettingsStoreTest, AFileThatCannotBeOpenedIsNeverWrittenOver) {
    // Root opens any file.
    if (testing::rerunAsOrdinaryUser()) return;
    const std::string text = R"({"theme": "light", "myNote": 1, "agentAccess": {"clients": []}})";
    writeText(file(), text);
    // Mode 0 denies even the owner, so opening the file fails, while stat still works and lets the
    // test read the mode later.
    ASSERT_EQ(::chmod(file().c_str(), 0), 0);
    auto store = open();
    EXPECT_EQ(store->settings(), closedFactorySettings());
    // The refusal is known straight after loading, before anything has been changed or saved.
    ASSERT_TRUE(store->saveRefusal());
    EXPECT_EQ(store->saveRefusal()->rfind(file().string() + " cannot be read (", 0), 0u) << *store->saveRefusal();
    testing::LogCapture log;
    store->update([](AppSettings& s) { s.metronomeEnabled = true; });
    EXPECT_FALSE(store->save());
    EXPECT_FALSE(store->save());
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u) << "the wait is logged once";
    EXPECT_TRUE(store->waitsOn("metronomeEnabled"));
    EXPECT_EQ(store->unsavedChanges(), std::vector<std::string>{"metronomeEnabled (true)"});
    // Replacing the file needs rights on the folder only, so a rename would have succeeded here.
    // The mode of 0 shows that none was done.
    EXPECT_EQ(modeOf(file()), 0u) << "the file is neither replaced nor opened to its owner";
    EXPECT_TRUE(store->hasPendingSave()) << "nothing says when the file opens again: the save is tried again";

    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
    EXPECT_EQ(readText(file()), text);
    // The test does not save by itself: the retry the store has already scheduled finds the file
    // readable and merges the waiting change.
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return !store->waitingToSave(); }, qarn::testing::kPatience));
    EXPECT_EQ(saved()["metronomeEnabled"], true);
    EXPECT_EQ(saved()["theme"], "light");
    EXPECT_EQ(saved()["myNote"], 1);
}

// A save that cannot write the file (its folder gone or closed, the disk full) keeps its changes
// waiting, names them, and is tried again until one succeeds.
TEST_F(SettingsStoreTest, ASaveThatCouldNotWriteIsTriedAgain) {
    // The folder is not created yet, so there is neither a file to read nor a place to write one.
    // Loading treats this as a missing file and only saving fails.
    const fs::path folder = dir / "gone";
    auto store = std::make_unique<SettingsStore>(folder / "settings.json", credentials);
    testing::LogCapture log;
    store->update([](AppSettings& s) { s.metronomeEnabled = true; });
    EXPECT_FALSE(store->save());
    ASSERT_TRUE(store->waitingToSave());
    EXPECT_EQ(store->waitingToSave()->rfind((folder / "settings.json").string() + " could not be written (", 0), 0u)
        << *store->waitingToSave();
    // The caller can ask about a single key, here one whose change has not reached the disk.
    EXPECT_FALSE(store->lastSaveKept("metronomeEnabled"));
    EXPECT_EQ(store->unsavedChanges(), std::vector<std::string>{"metronomeEnabled (true)"});
    EXPECT_TRUE(store->hasPendingSave());
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u);

    // The store is not told that the folder exists now; its pending retry has to find out.
    fs::create_directories(folder);
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return !store->waitingToSave(); }, qarn::testing::kPatience));
    EXPECT_EQ(json::parse(readText(folder / "settings.json"))["metronomeEnabled"], true);
    // A successful retry has to end the series, or the store would go on saving with nothing to
    // write.
    EXPECT_FALSE(store->hasPendingSave());
    EXPECT_TRUE(store->unsavedChanges().empty());
}

// A value a request sets is written over a hand edit made meanwhile, also when memory held it
// already; a value no request set keeps the hand edit.
TEST_F(SettingsStoreTest, AValueSetByRequestGoesOverAHandEdit) {
    writeText(file(), R"({"metronomeEnabled": true, "theme": "light", "agentAccess": {"inbox": {"enabled": true}}})");
    auto store = open();
    writeText(file(), R"({"metronomeEnabled": false, "theme": "dark", "agentAccess": {"inbox": {"enabled": false}}})");
    // Memory already holds true from loading, so a plain update would find no difference and leave
    // the hand-edited false in the file. Naming the key marks it as set by request, which makes
    // the save write it.
    store->updateRequested({"metronomeEnabled"}, [](AppSettings& s) { s.metronomeEnabled = true; });
    // The same rule for a nested key, named by its dotted path.
    store->updateRequested({"agentAccess.inbox.enabled"}, [](AppSettings& s) { s.agentAccess.inbox.enabled = true; });
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["metronomeEnabled"], true);
    EXPECT_EQ(saved()["agentAccess"]["inbox"]["enabled"], true);
    EXPECT_EQ(saved()["theme"], "dark") << "no request set the theme";

    // Written once: a later hand edit stays until a request sets the value again.
    writeText(file(), R"({"metronomeEnabled": false})");
    // A plain update of another key. The earlier request for metronomeEnabled was used up by its
    // save, so the new hand edit wins although memory still holds true.
    store->update([](AppSettings& s) { s.countInBars = 3; });
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["metronomeEnabled"], false);
    EXPECT_EQ(saved()["countInBars"], 3);

    // One that waits for a broken file is named, and written once the file is mended.
    writeText(file(), "{,");
    store->updateRequested({"metronomeEnabled"}, [](AppSettings& s) { s.metronomeEnabled = true; });
    EXPECT_FALSE(store->save());
    // The value in memory did not change here either. The request alone makes it count as unsaved.
    EXPECT_EQ(store->unsavedChanges(), std::vector<std::string>{"metronomeEnabled (true)"});
    writeText(file(), R"({"metronomeEnabled": false})");
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved()["metronomeEnabled"], true);
}

// A settings.json that is a symbolic link is written through it, atomically in its target's
// folder: the link stays, and the target takes the changes over what it holds, owner only. A link
// that leads to no file a save may replace (a pipe, a loop) is refused, and stays as it is.
TEST_F(SettingsStoreTest, ASaveWritesThroughALinkAndNeverReplacesIt) {
    const struct {
        const char* name;
        std::string link;  // what settings.json holds; "" for a chain of two links
        bool targetThere;
    } rows[] = {
        {"an absolute link", "", true},
        {"a relative link", "../dotfiles/settings.json", true},
        {"a chain of links", "chain", true},
        {"a link to a file not made yet", "../dotfiles/settings.json", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new root for each row keeps the files and links of one case out of the next.
        testing::TempDir root;
        const fs::path home = root / "home", dotfiles = root / "dotfiles";
        fs::create_directories(home);
        fs::create_directories(dotfiles);
        const fs::path target = dotfiles / "settings.json", settings = home / "settings.json";
        if (row.targetThere) {
            writeText(target, R"({"theme": "light", "myNote": 1})");
            // Starts readable by others, so the 0600 checked below shows that the save tightened
            // the target and not the link.
            ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        }
        // An empty link field stands for the absolute path of the target, and "chain" is a marker
        // that is replaced below; other values are used as the link text.
        fs::path linked = row.link.empty() ? target : fs::path(row.link);
        if (row.link == "chain") {
            // Builds home/settings.json -> ../middle.json -> dotfiles/settings.json. A relative
            // link is resolved from the folder that holds it, so "../middle.json" inside home
            // means middle.json in the root.
            fs::create_symlink(target, root / "middle.json");
            linked = "../middle.json";
        }
        fs::create_symlink(linked, settings);
        // Built directly because the path lies outside the fixture's own folder; the credential
        // store is still the shared one.
        auto store = std::make_unique<SettingsStore>(settings, credentials);
        store->update([](AppSettings& s) { s.metronomeEnabled = true; });
        ASSERT_TRUE(store->save()) << store->waitingToSave().value_or("");
        ASSERT_TRUE(fs::is_symlink(settings));
        // Compares the text of the link as well, as a link rewritten to the resolved path would
        // still be a link.
        EXPECT_EQ(fs::read_symlink(settings), linked);
        const Json written = json::parse(readText(target));
        EXPECT_EQ(written["metronomeEnabled"], true);
        if (row.targetThere) {
            EXPECT_EQ(written["theme"], "light");
            EXPECT_EQ(written["myNote"], 1);
        }
        EXPECT_EQ(modeOf(target), 0600u);
        // A temporary file could be left beside the link or beside its target, so both folders are
        // searched.
        for (const fs::path& folder : {home, dotfiles})
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }

    testing::LogCapture log;
    // A pipe that sits directly at the settings path is replaced by a save. Reached through a link
    // it is refused, since replacing it would alter something elsewhere.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "pipe", dir / "to-pipe.json");
    // A link may be created before its target exists, which is how two links can be made to point
    // at each other. Following either one never reaches a file.
    fs::create_symlink("loop-b.json", dir / "loop-a.json");
    fs::create_symlink("loop-a.json", dir / "loop-b.json");
    for (const char* name : {"to-pipe.json", "loop-a.json"}) {
        SCOPED_TRACE(name);
        const fs::path link = dir / name;
        const fs::path before = fs::read_symlink(link);
        auto store = std::make_unique<SettingsStore>(link, credentials);
        store->update([](AppSettings& s) { s.metronomeEnabled = true; });
        EXPECT_FALSE(store->save());
        ASSERT_TRUE(store->waitingToSave());
        // The message names the link the user knows, and the common start " is a" fits both the
        // pipe and the loop.
        EXPECT_EQ(store->waitingToSave()->rfind(link.string() + " is a", 0), 0u) << *store->waitingToSave();
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), before);
    }
    // symlink_status looks at the entry itself, and the pipe has to remain a pipe.
    EXPECT_EQ(fs::symlink_status(dir / "pipe").type(), fs::file_type::fifo);
}

// A client list the user turned into an object while the program runs is kept as the start keeps
// it; the rest of a save goes over, and the list's changes wait until the list can be read.
TEST_F(SettingsStoreTest, AClientListTurnedIntoAnObjectKeepsItsChangesWaiting) {
    writeText(file(), R"({"agentAccess": {"clients": [
        {"id": "c1", "name": "Default", "scopes": ["read"], "allowsDestructive": false, "createdAt": 1.5,
         "tokenHint": "abcd"}]}})");
    auto store = open();
    // Keeps the readable document so that the list can be put back later.
    const Json sound = saved();
    Json lost = sound;
    // Replaces the list by its first element, as if the brackets had been deleted.
    lost["agentAccess"]["clients"] = sound["agentAccess"]["clients"][0];
    writeText(file(), lost.dump());
    store->update([](AppSettings& s) {
        s.agentAccess.clients[0].lastActiveAt = Date(900000000.5);
        s.theme = "light";
    });
    // A partly successful save still returns false: theme is written below while the client's
    // change waits.
    EXPECT_FALSE(store->save());
    EXPECT_EQ(saved()["agentAccess"]["clients"], lost["agentAccess"]["clients"]);
    EXPECT_EQ(saved()["theme"], "light");
    EXPECT_TRUE(store->waitsOn("agentAccess.clients"));
    EXPECT_FALSE(store->waitsOn("theme"));
    // The waiting change is named down to the field, with the client's name in place of its index.
    EXPECT_EQ(store->unsavedChanges(),
              (std::vector<std::string>{"agentAccess.clients[\"Default\"].lastActiveAt (900000000.5)"}));
    // Tried again with nothing new to write, the save leaves the file alone (the folder's watch
    // would otherwise wake it again and again).
    const auto inode = fileInode();
    EXPECT_FALSE(store->save());
    EXPECT_EQ(fileInode(), inode);

    // Starts from the file as it is now, which already has the new theme, and restores the list
    // alone. Writing the earlier document would take the theme back.
    Json mended = saved();
    mended["agentAccess"]["clients"] = sound["agentAccess"]["clients"];
    writeText(file(), mended.dump());
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return !store->waitingToSave(); }, qarn::testing::kPatience));
    // The fraction .5 shows that the time is carried through the wait without rounding.
    EXPECT_EQ(saved()["agentAccess"]["clients"][0]["lastActiveAt"], 900000000.5);
    EXPECT_EQ(saved()["theme"], "light");
}

TEST_F(SettingsStoreTest, ClientsWithScopesFromANewerVersionStay) {
    writeText(file(), R"({"agentAccess": {"requireToken": true, "clients": [{"id": "c1", "name": "n",
        "scopes": ["read", "compose"], "allowsDestructive": true, "createdAt": 1.5, "tokenHint": "wxyz"}]}})");
    auto store = open();
    const auto& access = store->settings().agentAccess;
    EXPECT_TRUE(access.enabled);
    EXPECT_TRUE(access.requireToken);
    ASSERT_EQ(access.clients.size(), 1u);
    // "compose" is not a scope known here, so it is left out of the record while the client and
    // its known scope load as usual.
    EXPECT_EQ(access.clients[0].scopes, std::vector<AgentAPIScope>{AgentAPIScope::read});
    EXPECT_FALSE(fs::exists(dir / "settings.corrupted.json"));
}

TEST_F(SettingsStoreTest, KeysAreRestoredFromTheCredentialStore) {
    credentials->secrets[CredentialKey::cloudProviderAPIKey("p1")] = "sk-one";
    credentials->secrets[CredentialKey::cloudProviderAPIKey("p2")] = "sk-two";
    AppSettings s;
    // p3 has no secret planted, so it covers a provider whose key was never stored: it loads with
    // an empty key and no error.
    s.cloudProviders = {provider("p1"), provider("p2"), provider("p3")};
    s.selectedCloudProviderID = "p2";
    writeText(file(), json::write(s.toJson()));
    auto store = open();
    const auto& loaded = store->settings();
    EXPECT_EQ(loaded.cloudProviders[0].apiKey, "sk-one");
    EXPECT_EQ(loaded.cloudProviders[1].apiKey, "sk-two");
    EXPECT_EQ(loaded.cloudProviders[2].apiKey, "");
    // aiApiKey mirrors the key of the selected provider, here p2, and is filled during loading
    // together with the provider's own field.
    EXPECT_EQ(loaded.aiApiKey, "sk-two");
}

TEST_F(SettingsStoreTest, AFailedKeyReadIsLoggedAndReadsEmpty) {
    AppSettings s;
    // The dot in the id is escaped in the credential name: "." is character 0x2E, so "my.provider"
    // becomes "my%2Eprovider" in the warning.
    s.cloudProviders = {provider("my.provider")};
    writeText(file(), json::write(s.toJson()));
    // Set before opening, because keys are read while the store loads.
    credentials->failRead = true;
    testing::LogCapture log;
    auto store = open();
    EXPECT_EQ(store->settings().cloudProviders[0].apiKey, "");
    EXPECT_EQ(
        log.messages(LogLevel::warn),
        std::vector<std::string>{"[Settings] 凭据读取失败（key=cloud-provider-key-my%2Eprovider）: corruptedItem"});
}

TEST_F(SettingsStoreTest, TheFileNeverHoldsAKey) {
    auto store = open();
    // Adding a provider saves by itself: the key goes to the credential store and the rest goes to
    // the file.
    store->upsertCloudProvider(provider("p1", "https://h/v1", "sk-very-secret"));
    ASSERT_TRUE(store->activateCloudProvider("p1"));
    EXPECT_EQ(store->settings().aiApiKey, "sk-very-secret");
    // Searches the raw text and not one JSON field, so the key is found under whatever name it
    // might have been written.
    const std::string text = readText(file());
    EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
    EXPECT_EQ(credentials->secrets.at(CredentialKey::cloudProviderAPIKey("p1")), "sk-very-secret");
}

TEST_F(SettingsStoreTest, UpsertKeepsStoredKeysAndReplacesInPlace) {
    auto store = open();
    store->upsertCloudProvider(provider("a", "https://a", "sk-a"));
    store->upsertCloudProvider(provider("b", "https://b", "sk-b"));
    // The id exists already, so this replaces the entry at index 0. The empty key means
    // "unchanged" and does not erase the stored one, while endpoint and model are taken from the
    // new entry.
    const auto receipt = store->upsertCloudProvider(provider("a", "https://a2", "", "m9"));
    EXPECT_EQ(receipt.id, "a");
    EXPECT_FALSE(receipt.keyStorageError);
    const auto& providers = store->settings().cloudProviders;
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0].id(), "a") << "replaced in place";
    EXPECT_EQ(providers[0].endpoint, "https://a2/chat/completions");
    EXPECT_EQ(providers[0].apiKey, "sk-a") << "an empty key takes the stored one";
    EXPECT_EQ(providers[0].model, "m9");
    EXPECT_EQ(providers[1].id(), "b");
    EXPECT_EQ(saved()["cloudProviders"].size(), 2u);
    // Adding or replacing a provider does not select it; that takes activateCloudProvider.
    EXPECT_FALSE(store->settings().selectedCloudProviderID);
}

TEST_F(SettingsStoreTest, AFailedKeyWriteIsReported) {
    auto store = open();
    // Set after loading, so only the write of the new key fails.
    credentials->failSave = true;
    testing::LogCapture log;
    const auto receipt = store->upsertCloudProvider(provider("p1", "https://h", "sk-unsaved"));
    // The provider is accepted all the same and the receipt carries the error, so the caller can
    // tell the user that the key will not be there after a restart.
    ASSERT_TRUE(receipt.keyStorageError);
    EXPECT_EQ(*receipt.keyStorageError, "keychain(status: -25308)");
    EXPECT_EQ(
        log.messages(LogLevel::warn),
        std::vector<std::string>{"[Settings] 凭据写入失败（key=cloud-provider-key-p1）: keychain(status: -25308)"});
    EXPECT_EQ(store->settings().cloudProviders[0].apiKey, "sk-unsaved") << "kept in memory";
    // The entry reaches the file even though its key could not be stored.
    EXPECT_EQ(saved()["cloudProviders"].size(), 1u);
}

TEST_F(SettingsStoreTest, UpdatingAModel) {
    auto store = open();
    store->upsertCloudProvider(provider("p1"));
    store->upsertCloudProvider(provider("p2"));
    // With the file removed, any later save would show by creating it again.
    fs::remove(file());
    // An empty model and an unknown id both leave the settings as they are.
    store->updateCloudProviderModel("p1", "");
    store->updateCloudProviderModel("nobody", "m2");
    EXPECT_FALSE(fs::exists(file())) << "nothing changes, nothing is saved";

    store->updateCloudProviderModel("p1", "m1");
    EXPECT_EQ(store->settings().cloudProviders[0].availableModels, std::vector<std::string>{"m1"}) << "not added twice";
    // aiModel follows the selected provider, and none is selected yet.
    EXPECT_EQ(store->settings().aiModel, "deepseek-chat") << "not the selected provider";
    ASSERT_TRUE(store->activateCloudProvider("p2"));
    store->updateCloudProviderModel("p2", "m2");
    EXPECT_EQ(store->settings().cloudProviders[1].model, "m2");
    // A new model is added at the end of the list and the earlier one is kept.
    EXPECT_EQ(store->settings().cloudProviders[1].availableModels, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(store->settings().aiModel, "m2");
    EXPECT_EQ(saved()["aiModel"], "m2");
}

TEST_F(SettingsStoreTest, ActivationNormalisesTheEndpoint) {
    auto store = open();
    store->upsertCloudProvider(provider("p1", "https://h/v1"));
    store->update([](AppSettings& s) { s.cloudProviders[0].endpoint = "  https://h/v1/ "; });
    ASSERT_TRUE(store->activateCloudProvider("p1"));
    // The tidied endpoint goes back into the provider as well as into the active fields, so the
    // two agree.
    EXPECT_EQ(store->settings().cloudProviders[0].endpoint, "https://h/v1/chat/completions");
    EXPECT_EQ(store->settings().aiEndpoint, "https://h/v1/chat/completions");
    EXPECT_EQ(store->settings().selectedCloudProviderID, "p1");
    EXPECT_EQ(store->settings().aiModel, "m1");
    EXPECT_EQ(saved()["selectedCloudProviderID"], "p1");

    fs::remove(file());
    // An unknown id is refused before anything changes, so no file appears.
    EXPECT_FALSE(store->activateCloudProvider("missing"));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, RestoringTheActiveProvider) {
    auto store = open();
    // False means that there is no selected provider to restore; the active fields then hold the
    // defaults.
    EXPECT_FALSE(store->restoreActiveCloudProvider());
    EXPECT_EQ(store->settings().aiEndpoint, AppSettings::defaultAIEndpoint);
    EXPECT_TRUE(fs::exists(file())) << "saved also when there is no selection";

    store->upsertCloudProvider(provider("p1", "https://h/v1", "sk"));
    ASSERT_TRUE(store->activateCloudProvider("p1"));
    // Makes the active fields disagree with the selected provider, to show which side wins.
    store->update([](AppSettings& s) {
        s.aiEndpoint = "https://elsewhere/chat/completions";
        s.aiModel = "other";
        s.cloudProviders[0].endpoint = "https://h/v2/";  // as an older version stored it
    });
    // The provider is the source: endpoint, model and key are copied from it over whatever the
    // active fields held.
    EXPECT_TRUE(store->restoreActiveCloudProvider());
    EXPECT_EQ(store->settings().aiEndpoint, "https://h/v2/chat/completions") << "normalised";
    EXPECT_EQ(store->settings().aiModel, "m1");
    EXPECT_EQ(store->settings().aiApiKey, "sk");
}

TEST_F(SettingsStoreTest, RemovingTheSelectedProviderClearsEverythingOfIt) {
    auto store = open();
    store->upsertCloudProvider(provider("a.b", "https://ab", "sk-ab", "m-ab"));
    // The two ids differ in one punctuation mark, so their credential names must stay distinct, or
    // removing the first would delete the key of the second.
    store->upsertCloudProvider(provider("a-b", "https://a-b", "sk-a-b"));
    ASSERT_TRUE(store->activateCloudProvider("a.b"));
    store->removeCloudProvider("a.b");
    const auto& s = store->settings();
    ASSERT_EQ(s.cloudProviders.size(), 1u);
    EXPECT_EQ(s.cloudProviders[0].id(), "a-b");
    EXPECT_FALSE(s.selectedCloudProviderID);
    EXPECT_EQ(s.aiApiKey, "");
    // The active fields go back to the defaults, as otherwise requests could still go to the
    // address of the removed provider.
    EXPECT_EQ(s.aiEndpoint, AppSettings::defaultAIEndpoint);
    EXPECT_EQ(s.aiModel, AppSettings::defaultAIModel);
    EXPECT_FALSE(credentials->secrets.contains(CredentialKey::cloudProviderAPIKey("a.b")));
    EXPECT_EQ(credentials->secrets.at(CredentialKey::cloudProviderAPIKey("a-b")), "sk-a-b");
    // The key is left out of the file altogether, not written as null.
    EXPECT_FALSE(saved().contains("selectedCloudProviderID"));
}

TEST_F(SettingsStoreTest, RemovingAnotherProviderLeavesTheActiveFields) {
    auto store = open();
    store->upsertCloudProvider(provider("p1", "https://one", "sk-1", "m1"));
    store->upsertCloudProvider(provider("p2", "https://two", "sk-2", "m2"));
    ASSERT_TRUE(store->activateCloudProvider("p1"));
    credentials->failDelete = true;
    testing::LogCapture log;
    store->removeCloudProvider("p2");
    // An unknown id still runs the delete, which clears a secret that might have outlived its
    // provider. It fails here because of the flag set above.
    store->removeCloudProvider("never-there");
    // A failed delete does not keep the provider: the entry goes and the leftover secret is only
    // logged.
    EXPECT_EQ(store->settings().cloudProviders.size(), 1u);
    EXPECT_EQ(store->settings().aiApiKey, "sk-1");
    EXPECT_EQ(credentials->deletes, 2) << "an unknown id still deletes its key";
    EXPECT_EQ(log.messages(LogLevel::warn),
              (std::vector<std::string>{"[Settings] 凭据删除失败（id=p2）: keychain(status: -25291)",
                                        "[Settings] 凭据删除失败（id=never-there）: keychain(status: -25291)"}));
}

TEST_F(SettingsStoreTest, WorkspaceModeAndTypingRootSaveOnlyOnChange) {
    auto store = open();
    store->setWorkspaceMode(WorkspaceMode::arrange);
    // arrange is the mode a new store starts with, so setting it again changes nothing and no file
    // is made.
    EXPECT_FALSE(fs::exists(file()));
    store->setWorkspaceMode(WorkspaceMode::mix);
    EXPECT_EQ(saved()["workspaceMode"], "mix");

    store->update([](AppSettings& s) { s.musicalTypingRootOffset = 10; });
    // The sum of 10 and 5 is 15, which is held at the upper limit of 12.
    store->shiftMusicalTypingRoot(5);
    EXPECT_EQ(store->settings().musicalTypingRootOffset, 12);
    EXPECT_EQ(saved()["musicalTypingRootOffset"], 12);
    fs::remove(file());
    // At the limit already, a further step up gives 12 again, so nothing is saved.
    store->shiftMusicalTypingRoot(1);
    EXPECT_FALSE(fs::exists(file()));
    // A shift far below the range ends at the lower limit, -12.
    store->shiftMusicalTypingRoot(INT64_MIN);
    EXPECT_EQ(store->settings().musicalTypingRootOffset, -12);
    store->update([](AppSettings& s) { s.musicalTypingRootOffset = 40; });
    // The starting value 40 is itself outside the range. Adding INT64_MAX to it would overflow a
    // 64-bit integer, so the limit has to be applied without forming that plain sum.
    store->shiftMusicalTypingRoot(INT64_MAX);
    EXPECT_EQ(store->settings().musicalTypingRootOffset, 12);
}

TEST_F(SettingsStoreTest, ObserversSeeEachChangeBeforeItTakesEffect) {
    auto store = open();
    std::vector<std::pair<WorkspaceMode, WorkspaceMode>> seen;  // (current, next)
    // The callback gets the coming settings while the store still returns the present ones, so
    // each pair records both sides of a change. An observer that reads the store instead of its
    // argument would see the old value.
    Subscription subscription = store->subscribe(
        [&](const AppSettings& next) { seen.emplace_back(store->settings().workspaceMode, next.workspaceMode); });
    store->setWorkspaceMode(WorkspaceMode::mix);
    store->setWorkspaceMode(WorkspaceMode::mix);
    // Replacing the whole value notifies as well. New settings carry the mode arrange, hence the
    // pair from mix to arrange.
    store->setSettings(AppSettings());
    ASSERT_EQ(seen.size(), 2u) << "an unchanged mode publishes nothing";
    EXPECT_EQ(seen[0], std::make_pair(WorkspaceMode::arrange, WorkspaceMode::mix));
    EXPECT_EQ(seen[1], std::make_pair(WorkspaceMode::mix, WorkspaceMode::arrange));
    // After cancelling, the mode change below reaches nobody and the count stays at 2.
    subscription.cancel();
    store->setWorkspaceMode(WorkspaceMode::mix);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(SettingsStoreTest, TheFileIsOwnerOnly) {
    auto store = open();
    ASSERT_TRUE(store->save());
    EXPECT_EQ(modeOf(file()), 0600u);
    // Replaces the bits outright, giving others read access that the next save has to remove.
    fs::permissions(file(), fs::perms(0644), fs::perm_options::replace);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(modeOf(file()), 0600u) << "an older, readable file is tightened";
}

TEST_F(SettingsStoreTest, SaveFailuresAreLoggedAndKeepTheSettings) {
    auto store = std::make_unique<SettingsStore>(dir / "missing-folder" / "settings.json", credentials);
    store->update([](AppSettings& s) { s.theme = "light"; });
    testing::LogCapture log;
    EXPECT_FALSE(store->save());
    ASSERT_EQ(log.messages(LogLevel::warn).size(), 1u);
    EXPECT_EQ(log.messages(LogLevel::warn)[0].rfind("[Settings] 保存失败: ", 0), 0u);
    EXPECT_EQ(store->settings().theme, "light");

    // This store's folder exists, so unlike the one above it can fail only through the value it is
    // given.
    auto other = open();
    // JSON has no way to write NaN, so the settings cannot be encoded. That has to be noticed
    // before the file is created or touched.
    other->update([](AppSettings& s) { s.bgTintHue = std::nan(""); });
    EXPECT_FALSE(other->save());
    EXPECT_FALSE(fs::exists(file())) << "nothing is written when encoding fails";
}

// Delayed saves on a clock the test moves.
struct ManualScheduler {
    testing::ManualClock clock;
    struct Task {
        // An absolute time on the manual clock, worked out when the task is scheduled.
        double due;
        std::function<void()> fn;
        // Set by the cancel function and also when the task runs, so it really means "nothing left
        // to do".
        bool cancelled = false;
    };
    // Shared pointers, because the cancel function handed to the store refers to the same task.
    // Finished tasks stay in the list.
    std::vector<std::shared_ptr<Task>> tasks;

    // The returned function captures this object, which therefore has to outlive the store using
    // it; the test declares it before the store.
    SettingsStore::Scheduler scheduler() {
        return [this](double seconds, std::function<void()> fn) -> std::function<void()> {
            auto task = std::make_shared<Task>(Task{clock.now() + seconds, std::move(fn)});
            tasks.push_back(task);
            return [task] { task->cancelled = true; };
        };
    }
    void advance(double seconds) {
        clock.advance(seconds);
        // Loops by index and reads the size each time, because a task may schedule another one and
        // make the vector grow, which would invalidate iterators.
        for (size_t i = 0; i < tasks.size(); ++i) {
            auto task = tasks[i];
            // The small allowance absorbs rounding when steps such as 0.1 add up to just below the
            // due time.
            if (!task->cancelled && task->due <= clock.now() + 1e-9) {
                // Marked before the call, so that the task cannot run a second time if the
                // function comes back to the scheduler.
                task->cancelled = true;
                task->fn();
            }
        }
    }
};

TEST_F(SettingsStoreTest, ABurstOfScheduledSavesWritesOnceAfterTheLast) {
    ManualScheduler manual;
    auto store = open();
    store->setSchedulerForTesting(manual.scheduler());
    for (int i = 0; i < 3; ++i) {
        store->update([i](AppSettings& s) { s.countInBars = i; });
        // Each call cancels the save scheduled before it and starts a new delay. Counted from the
        // start, the calls come at 0, 0.1 and 0.2, so the only live save is due at 0.7.
        store->scheduleSave(0.5);
        manual.advance(0.1);
    }
    EXPECT_TRUE(store->hasPendingSave());
    manual.advance(0.3);  // 0.4 s after the third call
    // The time is 0.6 here. The first two calls would have been due at 0.5 and 0.6, so a file at
    // this point would mean that they were not cancelled.
    EXPECT_FALSE(fs::exists(file()));
    manual.advance(0.1);
    ASSERT_TRUE(fs::exists(file()));
    // The save writes the settings as they are when it runs, which is the last value of the loop.
    EXPECT_EQ(saved()["countInBars"], 2);
    EXPECT_FALSE(store->hasPendingSave());
    EXPECT_EQ(std::count_if(manual.tasks.begin(), manual.tasks.end(), [](auto& t) { return !t->cancelled; }), 0);
}

TEST_F(SettingsStoreTest, ScheduledSavesRunOnTheMainLoop) {
    auto store = open();
    store->scheduleSave(0.02);
    // Scheduling must not write at once: nothing happens until the main loop runs.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return fs::exists(file()); }, qarn::testing::kPatience));
    EXPECT_FALSE(store->hasPendingSave());

    fs::remove(file());
    // A delay that is not a number still has to lead to a save; compared as a due time, NaN would
    // never be reached.
    store->scheduleSave(std::nan(""));
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return fs::exists(file()); }, qarn::testing::kPatience));
}

TEST_F(SettingsStoreTest, APendingSaveIsDroppedWithTheStore) {
    bool fired = false;
    {
        auto store = open();
        store->scheduleSave(0.01);
        // A marker due after the save would have been. Once it has fired, a missing file shows
        // that the save was dropped and not merely late.
        MainLoop::shared().postAfter(0.05, [&] { fired = true; });
    }
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return fired; }, qarn::testing::kPatience));
    EXPECT_FALSE(fs::exists(file()));
}

TEST(SettingsStoreConstruction, TheWorkstationStoreUsesTheSupportRootAndHandsOverTheLanguage) {
    MainLoop::resetForTesting();
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    L10n::resetForTesting();
    writeText(home / "settings.json", R"({"language": "en"})");
    // Starts with a value, so finding it empty below proves that the maker was handed an empty
    // path. skillMade does the same job for the user path.
    std::optional<std::filesystem::path> skillUser, skillBuiltin = fs::path("unset");
    bool skillMade = false;
    // The makers are shared by the whole process and stay installed until they are replaced.
    AISkillStoreFactory::setMaker([&](auto user, auto builtin) {
        skillMade = true;
        skillUser = user;
        skillBuiltin = builtin;
        return std::shared_ptr<AISkillStoring>();
    });
    std::shared_ptr<CredentialStore> sessionStore;
    AccountSessionFactory::setMaker([&](std::shared_ptr<CredentialStore> store) {
        sessionStore = store;
        return std::make_shared<AccountSession>();
    });
    {
        // Built without arguments: the file comes from the application's support root, which is
        // the temporary folder here, and the language it holds is passed on to L10n.
        SettingsStore store;
        EXPECT_EQ(store.fileURL(), home.path() / "settings.json");
        EXPECT_EQ(store.settings().language, "en");
        EXPECT_EQ(L10n::shared().preferredLanguage(), std::optional<std::string>("en"));
        EXPECT_NE(dynamic_cast<InMemoryCredentialStore*>(store.credentialStore().get()), nullptr);
        // Compares the pointers: the session has to use the very same credential store as the
        // settings, or the two could disagree about what is stored.
        EXPECT_EQ(sessionStore, store.credentialStore());
        EXPECT_NE(store.accountSession(), nullptr);
        EXPECT_TRUE(skillMade);
        EXPECT_EQ(skillUser, std::nullopt);
        EXPECT_EQ(skillBuiltin, std::nullopt);
    }
    // The makers refer to local variables of this test, so they are removed before it returns. The
    // store itself is already gone by then.
    AISkillStoreFactory::setMaker(nullptr);
    AccountSessionFactory::setMaker(nullptr);
    L10n::resetForTesting();
    AppPaths::resetForTesting();
}

TEST(SettingsStoreConstruction, CreatesAMissingSupportRoot) {
    MainLoop::resetForTesting();
    testing::TempDir parent;
    // Two levels that do not exist, so the store has to create the parent folder as well.
    const std::string root = (parent / "a" / "b").string();
    testing::ScopedEnv env("QARN_APP_SUPPORT_HOME", root.c_str());
    // Reset after the variable is set, so that a root worked out earlier cannot stay in use.
    AppPaths::resetForTesting();
    {
        SettingsStore store;
        EXPECT_TRUE(fs::is_directory(parent / "a" / "b"));
        // The folder is made but the file is not: as elsewhere, opening a store writes no
        // settings.
        EXPECT_FALSE(fs::exists(parent / "a" / "b" / "settings.json"));
        EXPECT_EQ(store.settings(), SettingsStore::factorySettings());
    }
    L10n::resetForTesting();
    AppPaths::resetForTesting();
}

TEST(SettingsStoreConstruction, AStoreOverAGivenFileKeepsItsSkillsBesideIt) {
    MainLoop::resetForTesting();
    testing::TempDir dir;
    std::optional<fs::path> skillUser;
    AISkillStoreFactory::setMaker([&](auto user, auto) {
        skillUser = user;
        return std::shared_ptr<AISkillStoring>();
    });
    SettingsStore store(dir / "settings.json", std::make_shared<InMemoryCredentialStore>());
    // A store given its own file passes on a skills path in the same folder, which keeps test data
    // away from the user's.
    EXPECT_EQ(skillUser, dir / "ai_skills.json");
    ASSERT_NE(store.accountSession(), nullptr) << "the real session unless a maker is installed";
    EXPECT_EQ(store.accountSession()->state(), AccountSession::State::loggedOut) << "it reads nothing at first";
    AISkillStoreFactory::setMaker(nullptr);
}

TEST(SettingsStoreConstruction, AnIsolatedStoreTouchesNoUserFiles) {
    MainLoop::resetForTesting();
    // These settings go straight to the constructor and are not read from a file.
    AppSettings initial;
    initial.theme = "light";
    initial.cloudProviders.emplace_back("p", "P", "https://h", "", "m", std::vector<std::string>{});
    std::optional<fs::path> skillUser;
    AISkillStoreFactory::setMaker([&](auto user, auto) {
        skillUser = user;
        return std::shared_ptr<AISkillStoring>();
    });
    // Declared outside the block because the path is still needed after the store is gone.
    fs::path file;
    {
        SettingsStore store(initial);
        file = store.fileURL();
        EXPECT_EQ(store.settings(), initial) << "nothing loaded, no key restored";
        EXPECT_EQ(file.parent_path(), AppPaths::temporaryDirectory());
        // Only the start of the name is checked; what follows it is left open.
        EXPECT_EQ(file.filename().string().rfind("QarnSettings-Test-", 0), 0u);
        ASSERT_TRUE(skillUser);
        EXPECT_EQ(skillUser->filename().string().rfind("QarnSkills-Test-", 0), 0u);
        EXPECT_NE(dynamic_cast<InMemoryCredentialStore*>(store.credentialStore().get()), nullptr);
        EXPECT_FALSE(fs::exists(file));
        // The store is isolated but complete: saving works and goes to its temporary file.
        ASSERT_TRUE(store.save());
        EXPECT_EQ(json::parse(readText(file))["theme"], "light");
    }
    // That file lies in the general temporary folder and not in one the test owns, so it is
    // removed by hand.
    fs::remove(file);
    AISkillStoreFactory::setMaker(nullptr);
}

}  // namespace
}  // namespace qarn
