/*
 * Exercises reading, writing, comparing and searching the stored agent access settings, with the
 * client, setup and inbox records nested in them. Most tests start from a short JSON text, turn it
 * into settings through the small helpers below, and look at the result or at the JSON written
 * back. Reading is strict about the type of a known key and about the keys a client or setup
 * record needs, but it takes null or a missing top-level key as the default and drops unknown
 * keys. Equality is tested member by member, because the round trip test relies on it to notice a
 * lost value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/protocol/AgentAccessSettings.h"

namespace qarn {
namespace {

Json parse(const char* text) { return Json::parse(text); }

AgentAccessSettings read(const char* text) { return AgentAccessSettings::fromJson(parse(text)); }

// The key path of the failure, or "<read>" when reading succeeded.
std::string failurePath(const char* text) {
    // Only JsonError is caught here; an exception of another type escapes and fails the running
    // test instead of being taken for a path.
    try {
        read(text);
    } catch (const JsonError& e) {
        return e.path();
    }
    return "<read>";
}

// Holds just the keys a client cannot do without; lastActiveAt, setup and isEnabled are left out
// so their defaults can be seen. Removing any one key from it must make reading fail.
const char* const minimalClient =
    R"({"id":"C1","name":"Agent","scopes":["read","import"],"allowsDestructive":false,"createdAt":700000000.5,"tokenHint":"ab12"})";

// Joins plain text without parsing the client, so an incomplete or wrongly typed client reaches
// the settings reader unchanged.
std::string withClient(const std::string& client) { return R"({"clients":[)" + client + "]}"; }

// The fraction .25 has an exact binary form, so the creation date can be compared for equality
// after a trip through text.
AgentClient sampleClient(std::string id, std::string name) {
    AgentClient client;
    client.id = std::move(id);
    client.name = std::move(name);
    client.scopes = {AgentAPIScope::read, AgentAPIScope::edit};
    client.allowsDestructive = true;
    client.createdAt = Date(700000000.25);
    client.tokenHint = "9f3c";
    return client;
}

TEST(AgentAccessSettings, DefaultsAndTheEmptyObject) {
    const AgentAccessSettings& d = AgentAccessSettings::defaults();
    EXPECT_TRUE(d.enabled);
    EXPECT_TRUE(d.clients.empty());
    EXPECT_EQ(d.inbox, AgentInboxSettings::defaults());
    EXPECT_FALSE(d.inbox.enabled);
    EXPECT_EQ(d.inbox.directory, "");
    EXPECT_FALSE(d.autoProvisioned);
    EXPECT_FALSE(d.defaultClientID);
    EXPECT_FALSE(d.requireToken);
    // Three ways to the same value: an empty object, a default-constructed struct, and, below, an
    // object whose keys are all null.
    EXPECT_EQ(read("{}"), d);
    EXPECT_EQ(AgentAccessSettings{}, d);
    EXPECT_EQ(
        read(
            R"({"enabled":null,"clients":null,"inbox":null,"autoProvisioned":null,"defaultClientID":null,"requireToken":null})"),
        d);
}

TEST(AgentAccessSettings, LenientTopLevelReading) {
    EXPECT_TRUE(read(R"({"enabled":null})").enabled);
    EXPECT_FALSE(read(R"({"enabled":false})").enabled);
    AgentAccessSettings s = read(R"({"autoProvisioned":true,"defaultClientID":"C1","requireToken":true,"future":[1]})");
    EXPECT_TRUE(s.autoProvisioned);
    EXPECT_EQ(s.defaultClientID, "C1");
    EXPECT_TRUE(s.requireToken);
    // An unknown key is accepted on reading but not carried along, so it is gone after the next
    // write.
    EXPECT_FALSE(s.toJson().contains("future"));
}

TEST(AgentAccessSettings, ReadingFailuresNameTheKey) {
    // pathFragment need only occur somewhere in the reported path, so a case for a nested value
    // can name the innermost key alone, such as "directory" inside the inbox.
    struct Case {
        std::string text;
        const char* pathFragment;
    };
    const std::string client = minimalClient;
    // Parses the valid client anew for each call and removes one key, so the failure can come from
    // that key alone.
    auto without = [&](const char* key) {
        Json j = Json::parse(client);
        j.erase(key);
        return withClient(j.dump());
    };
    // Same approach for a wrong value: the rest of the client stays valid. With nullptr as the
    // value the key is present but null, which a required key such as tokenHint does not accept.
    auto with = [&](const char* key, Json value) {
        Json j = Json::parse(client);
        j[key] = std::move(value);
        return withClient(j.dump());
    };
    // The scope cases show that the stored text is what counts: "importFiles" is the enumerator's
    // name and is refused, while "import" is read, and "READ" fails because case matters. The
    // setup case gives every needed key except connectedAt, so the path must point at the missing
    // one.
    const Case cases[] = {
        {R"({"enabled":"no"})", "enabled"},
        {R"({"clients":{}})", "clients"},
        {R"({"requireToken":1})", "requireToken"},
        {R"({"defaultClientID":5})", "defaultClientID"},
        {R"({"inbox":[]})", "inbox"},
        {R"({"inbox":{"enabled":true,"directory":1}})", "directory"},
        {R"({"strandedTokenFiles":[{"path":"/t"}]})", "adapterID"},
        {without("tokenHint"), "tokenHint"},
        {without("id"), "id"},
        {without("name"), "name"},
        {without("scopes"), "scopes"},
        {without("allowsDestructive"), "allowsDestructive"},
        {without("createdAt"), "createdAt"},
        {with("tokenHint", nullptr), "tokenHint"},
        {with("scopes", Json::array({"read", "importFiles"})), "scopes"},
        {with("scopes", Json::array({"READ"})), "scopes"},
        {with("createdAt", "2024-01-01T00:00:00Z"), "createdAt"},
        {with("lastActiveAt", true), "lastActiveAt"},
        {with("isEnabled", "yes"), "isEnabled"},
        {with("setup", Json{{"adapterID", "a"}, {"method", "cli"}, {"tokenFilePath", "/t"}}), "connectedAt"},
    };
    for (const Case& c : cases) {
        std::string path = failurePath(c.text.c_str());
        EXPECT_NE(path, "<read>") << c.text;
        // The path must lead to the faulty key; failing at some other place in the same text does
        // not count.
        EXPECT_NE(path.find(c.pathFragment), std::string::npos) << c.text << " failed at " << path;
    }
}

TEST(AgentAccessSettings, ClientDefaultsAndOmittedKeys) {
    AgentAccessSettings s = read(withClient(minimalClient).c_str());
    ASSERT_EQ(s.clients.size(), 1u);
    const AgentClient& c = s.clients[0];
    EXPECT_EQ(c.id, "C1");
    // The scopes keep the order of the JSON array, and the text "import" becomes importFiles.
    EXPECT_EQ(c.scopes, (std::vector<AgentAPIScope>{AgentAPIScope::read, AgentAPIScope::importFiles}));
    EXPECT_EQ(c.createdAt, Date(700000000.5));
    EXPECT_FALSE(c.lastActiveAt);
    EXPECT_FALSE(c.setup);
    // A client without the key counts as enabled, so leaving it out never suspends anyone.
    EXPECT_TRUE(c.isEnabled);

    Json written = s.toJson();
    const Json& client = written["clients"][0];
    // isEnabled is written although the input did not have it, whereas the unset optional members
    // below are left out rather than written as null.
    EXPECT_EQ(client["isEnabled"], true);
    EXPECT_FALSE(client.contains("lastActiveAt"));
    EXPECT_FALSE(client.contains("setup"));
    EXPECT_EQ(client["scopes"], Json::array({"read", "import"}));
    // Dates are stored as plain numbers of seconds here, not as text.
    EXPECT_EQ(client["createdAt"], 700000000.5);
    EXPECT_FALSE(written.contains("defaultClientID"));
    // The inbox is written in full even when it holds nothing but defaults.
    EXPECT_EQ(written["inbox"], (Json{{"enabled", false}, {"directory", ""}}));
    EXPECT_EQ(written["enabled"], true);
    EXPECT_EQ(written["autoProvisioned"], false);
    EXPECT_EQ(written["requireToken"], false);

    Json j = Json::parse(minimalClient);
    j["isEnabled"] = false;
    j["unknown"] = "dropped";
    AgentClient suspended = AgentClient::fromJson(j);
    EXPECT_FALSE(suspended.isEnabled);
    EXPECT_FALSE(suspended.toJson().contains("unknown"));
    // An explicit null restores the default of true; only a stored false suspends the client.
    j["isEnabled"] = nullptr;
    EXPECT_TRUE(AgentClient::fromJson(j).isEnabled);
}

TEST(AgentAccessSettings, RoundTripAndEquality) {
    // Nearly every member gets a value other than its default, because a member left at its
    // default could be dropped by the writer without the comparison noticing.
    AgentAccessSettings s;
    s.enabled = false;
    AgentClient first = sampleClient("A", "First");
    first.lastActiveAt = Date(700000123.75);
    first.isEnabled = false;
    first.setup = AgentSetupRecord{
        "claude-code",    "json", "/home/u/.qarn/token", "/home/u/.claude.json", std::vector<std::string>{"/x", "/y"},
        Date(700000001.5)};
    // The receipts differ in what they leave unset: the first has a text and zeros, the second has
    // unset members in the place of the text and of the last number. Both a stored zero and an
    // unset value thus make the trip.
    first.setup->receipts = {{"/home/u/.claude.json", false, false, "{\"command\": \"/opt/q\"}", 0, 0},
                             {"/x", true, true, std::nullopt, 2, std::nullopt}};
    first.setup->cliRegistered = false;
    s.clients = {first, sampleClient("B", "Second")};
    s.inbox = AgentInboxSettings{true, "~/Drop"};
    s.autoProvisioned = true;
    s.defaultClientID = "A";
    s.requireToken = true;
    // An empty list is omitted from the JSON, so this has to be checked before the next line fills
    // it.
    EXPECT_FALSE(s.toJson().contains("strandedTokenFiles"));
    s.strandedTokenFiles = {{"/home/u/.qarn-agent-token", "claude_code"}};

    Json written = s.toJson();
    EXPECT_EQ(written["defaultClientID"], "A");
    std::string text = json::write(written, json::Style::pretty);
    EXPECT_NE(text.find("\"createdAt\": 700000000.25"), std::string::npos) << text;
    // Goes through the pretty text and not just the JSON tree, so number formatting is part of the
    // round trip too.
    AgentAccessSettings back = AgentAccessSettings::fromJson(json::parse(text));
    EXPECT_EQ(back, s);

    AgentAccessSettings reordered = s;
    // The order of the clients is part of the value: the same two clients swapped make different
    // settings.
    std::swap(reordered.clients[0], reordered.clients[1]);
    EXPECT_NE(reordered, s);

    // The lambdas capture nothing and so convert to plain function pointers; each alters a single
    // member, and the name tells which one equality overlooked.
    struct Change {
        const char* name;
        void (*apply)(AgentAccessSettings&);
    };
    const Change changes[] = {
        {"setup", [](AgentAccessSettings& v) { v.clients[0].setup->extraConfigPaths = std::nullopt; }},
        {"setup receipt", [](AgentAccessSettings& v) { v.clients[0].setup->receipts[1].createdContainers = 1; }},
        {"setup CLI", [](AgentAccessSettings& v) { v.clients[0].setup->cliRegistered = std::nullopt; }},
        {"isEnabled", [](AgentAccessSettings& v) { v.clients[0].isEnabled = true; }},
        {"lastActiveAt", [](AgentAccessSettings& v) { v.clients[0].lastActiveAt = std::nullopt; }},
        {"scopes order", [](AgentAccessSettings& v) { std::swap(v.clients[1].scopes[0], v.clients[1].scopes[1]); }},
        {"inbox", [](AgentAccessSettings& v) { v.inbox.directory = "~/Drop "; }},
        {"defaultClientID", [](AgentAccessSettings& v) { v.defaultClientID = std::nullopt; }},
        {"strandedTokenFiles", [](AgentAccessSettings& v) { v.strandedTokenFiles[0].adapterID = "codex"; }},
    };
    for (const Change& change : changes) {
        // Starts from a fresh copy of s, since changes piling up in one object would hide a member
        // that the comparison ignores.
        AgentAccessSettings changed = s;
        change.apply(changed);
        EXPECT_NE(changed, s) << change.name;
    }
}

TEST(AgentAccessSettings, ClientLookupAndScopes) {
    AgentAccessSettings s;
    AgentClient a = sampleClient("same", "First");
    // Two clients share an id on purpose; the lookup returns the first in list order, so "same"
    // gives "First".
    AgentClient b = sampleClient("same", "Second");
    s.clients = {a, b, sampleClient("other", "Third")};
    ASSERT_NE(s.client("same"), nullptr);
    EXPECT_EQ(s.client("same")->name, "First");
    EXPECT_EQ(s.client("other")->name, "Third");
    // Ids are compared exactly: a different case or a leading space finds nothing, and nothing
    // found is a null pointer.
    EXPECT_EQ(s.client("SAME"), nullptr);
    EXPECT_EQ(s.client(" same"), nullptr);
    EXPECT_EQ(s.client("none"), nullptr);
    // The returned pointer refers to the element inside the list, so writing through it changes
    // clients[2] itself.
    s.client("other")->tokenHint = "zzzz";
    EXPECT_EQ(s.clients[2].tokenHint, "zzzz");

    AgentClient doubled = sampleClient("d", "D");
    // A repeated scope is harmless to the test for it and grants no other scope; an empty list
    // grants none.
    doubled.scopes = {AgentAPIScope::read, AgentAPIScope::read};
    EXPECT_TRUE(doubled.hasScope(AgentAPIScope::read));
    EXPECT_FALSE(doubled.hasScope(AgentAPIScope::edit));
    doubled.scopes.clear();
    EXPECT_FALSE(doubled.hasScope(AgentAPIScope::read));

    // Duplicates and unknown default clients are kept as they are.
    Json j = s.toJson();
    j["defaultClientID"] = "nobody";
    AgentAccessSettings back = AgentAccessSettings::fromJson(j);
    EXPECT_EQ(back.clients.size(), 3u);
    EXPECT_EQ(back.defaultClientID, "nobody");
}

TEST(AgentSetupRecord, ConfigPathsAndOptionalKeys) {
    AgentSetupRecord r{"codex", "toml", "/t", std::string("P"), std::vector<std::string>{"Q", "P"}, Date(1)};
    // configPath comes first, then the extra paths in their own order, with repeats kept: "P" and
    // {"Q", "P"} give P, Q, P.
    EXPECT_EQ(r.allConfigPaths(), (std::vector<std::string>{"P", "Q", "P"}));
    r.configPath = std::nullopt;
    EXPECT_EQ(r.allConfigPaths(), (std::vector<std::string>{"Q", "P"}));
    r.extraConfigPaths = std::nullopt;
    EXPECT_TRUE(r.allConfigPaths().empty());
    // Empty strings are not filtered out, so the result has one entry for each stored path
    // whatever it holds.
    r.extraConfigPaths = std::vector<std::string>{"", ""};
    EXPECT_EQ(r.allConfigPaths(), (std::vector<std::string>{"", ""}));

    AgentSetupRecord none{"cursor", "copy", "/t", std::nullopt, std::nullopt, Date(2.5)};
    Json written = none.toJson();
    EXPECT_FALSE(written.contains("extraConfigPaths"));
    EXPECT_FALSE(written.contains("configPath"));
    EXPECT_EQ(written["connectedAt"], 2.5);
    // An unset list and an empty one are different values: the first leaves the key out, the
    // second writes [], and each reads back as itself.
    AgentSetupRecord empty = none;
    empty.extraConfigPaths = std::vector<std::string>{};
    EXPECT_NE(empty, none);
    EXPECT_EQ(empty.toJson()["extraConfigPaths"], Json::array());
    EXPECT_EQ(AgentSetupRecord::fromJson(empty.toJson()), empty);
    EXPECT_EQ(AgentSetupRecord::fromJson(none.toJson()), none);

    Json withNulls = written;
    withNulls["configPath"] = nullptr;
    withNulls["extraConfigPaths"] = nullptr;
    // The method is read as free text, so a word unknown to this code is kept instead of refused.
    withNulls["method"] = "anything";
    AgentSetupRecord read = AgentSetupRecord::fromJson(withNulls);
    EXPECT_FALSE(read.configPath);
    EXPECT_FALSE(read.extraConfigPaths);
    EXPECT_EQ(read.method, "anything");

    // These four keys are needed; each pass removes one from a fresh copy, so the other three
    // cannot be the cause of the failure.
    for (const char* key : {"adapterID", "method", "tokenFilePath", "connectedAt"}) {
        Json missing = written;
        missing.erase(key);
        EXPECT_THROW(AgentSetupRecord::fromJson(missing), JsonError) << key;
    }
    Json badList = written;
    // One item of the wrong type fails the whole list; the good item before it is not kept.
    badList["extraConfigPaths"] = Json::array({"a", 1});
    EXPECT_THROW(AgentSetupRecord::fromJson(badList), JsonError);
}

TEST(AgentInboxSettings, AMissingKeyTakesItsDefaultAndAWrongTypeFails) {
    EXPECT_EQ(AgentInboxSettings::fromJson(parse(R"({"enabled":true})")), (AgentInboxSettings{true, ""}));
    EXPECT_EQ(AgentInboxSettings::fromJson(parse(R"({"directory":"/in"})")), (AgentInboxSettings{false, "/in"}));
    EXPECT_EQ(AgentInboxSettings::fromJson(parse(R"({"enabled":true,"directory":null})")),
              (AgentInboxSettings{true, ""}));
    // A number does not stand in for a boolean, not even 1 for true.
    EXPECT_THROW(AgentInboxSettings::fromJson(parse(R"({"enabled":1,"directory":""})")), JsonError);
    AgentInboxSettings s = AgentInboxSettings::fromJson(parse(R"({"enabled":true,"directory":"","x":1})"));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.directory, "");
    EXPECT_EQ(s.toJson(), parse(R"({"enabled":true,"directory":""})"));
    // The folder is compared as typed, before any trimming, so a single space makes the settings
    // differ.
    EXPECT_NE((AgentInboxSettings{false, ""}), (AgentInboxSettings{false, " "}));
}

}  // namespace
}  // namespace qarn
