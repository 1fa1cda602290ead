/*
 * Exercises the editing side of official content against temporary folders and, for templates, an
 * in-process service. Preset and set edits go through an editor that changes the local store first
 * and then queues a write in the outbox; nothing is sent, so the tests read both back. Template
 * publishing instead talks to the service at once: it packs a project, uploads it, writes the item
 * and installs the result locally. The two fixtures differ in that way, and the helpers turn each
 * side's exception into its message, so a test compares text and "none" means the call succeeded.
 */
#include "content/OfficialContentEditor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "content/ContentUpdateClient.h"
#include "content/FakeOfficialContentServer.h"
#include "content/OfficialTemplatePublisher.h"
#include "content/RemoteTemplateInstaller.h"
#include "model/document/Arrangement.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/SHA256.h"
#include "storage/ContentPaths.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using EditError = OfficialContentEditor::EditError;
using PublishError = OfficialTemplatePublisher::PublishError;

// Store and outbox share one root, as a save touches both. The folder is declared first so that it
// exists before they are built and outlives them. Permission is fixed to true here, which keeps
// these tests independent of the process-wide providers.
struct EditorFixture {
    TempDir dir{true};
    std::shared_ptr<OfficialContentStore> store = std::make_shared<OfficialContentStore>(dir.path());
    std::shared_ptr<OfficialContentOutbox> outbox = std::make_shared<OfficialContentOutbox>(dir.path());
    OfficialContentEditor editor{store, outbox, [] { return true; }};
    EditorFixture() {
        // Stands in for the editor's own gate, so the verdict depends on nothing but the layers
        // given here.
        editor.publishGate = [](const TrackPreset& preset) {
            std::vector<std::string> local;
            for (const auto& layer : preset.layers) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test. The layer's name is collected, not its sound id, which is why the
                // refusal further down reads "main".
                if (layer.soundID.rfind("ext:", 0) == 0) local.push_back(layer.name);
            }
            return local.empty() ? PresetCloudVerdict::distributablePreset() : PresetCloudVerdict::localOnly(local);
        };
    }
};

// Makes the smallest preset the tests need. The layer name "main" matters: the gate's refusal
// quotes it, and the size test counts on its four bytes.
TrackPreset presetNamed(const std::string& name) {
    TrackPreset preset;
    preset.name = name;
    preset.author = "me";
    LayerPreset layer;
    layer.name = "main";
    preset.layers = {layer};
    return preset;
}

// Catches EditError alone; another exception type passes through and fails the test instead of
// being mistaken for a refusal.
template <class F> std::string editFailure(F&& call) {
    try {
        call();
    } catch (const EditError& error) {
        return error.errorDescription();
    }
    return "none";
}

TEST(OfficialContentEditorTest, SlugsAreASCIIAndShort) {
    // Letters outside ASCII are dropped, not transliterated, and a name with nothing left has no
    // slug. Separators at the start disappear, but the cut to 48 comes after that tidying: 47
    // letters plus " b" become 49 characters, and cutting the last one leaves a trailing "-".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Grand Piano!!", "grand-piano"},
        {"  Lo-Fi   Keys ", "lo-fi-keys"},
        {"café", "caf"},
        {"é piano", "piano"},
        {"钢琴", std::nullopt},
        {"---", std::nullopt},
        {std::string(60, 'a'), std::string(48, 'a')},
        {std::string(47, 'a') + " b", std::string(47, 'a') + "-"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(OfficialContentEditor::slug(name), expected) << name;
}

TEST(OfficialContentEditorTest, WithoutTheProvidersEveryEditIsForbidden) {
    // The providers are process-wide, so whatever an earlier test installed has to go first.
    OfficialContentPermission::resetForTesting();
    TempDir dir;
    // With no permission function passed, this editor asks the global provider, and it does so at
    // each edit: the one installed below takes effect without building a new editor.
    OfficialContentEditor editor(std::make_shared<OfficialContentStore>(dir.path()),
                                 std::make_shared<OfficialContentOutbox>(dir.path()));
    EXPECT_EQ(editFailure([&] { editor.savePreset(presetNamed("A"), std::nullopt, std::nullopt); }),
              "当前账号没有官方内容编辑权限");
    EXPECT_EQ(editFailure([&] { editor.deleteSet("official:x"); }), "当前账号没有官方内容编辑权限");
    // A provider installed later counts at once.
    OfficialContentPermission::setIsEditorProvider([] { return true; });
    // Replacing the gate leaves permission as the one thing that decides this save.
    editor.publishGate = [](const TrackPreset&) { return PresetCloudVerdict::distributablePreset(); };
    EXPECT_NO_THROW(editor.savePreset(presetNamed("A"), std::nullopt, std::nullopt));
    // Clears the provider so that later tests in the process don't inherit editing rights, then
    // checks the defaults: no editor and no token.
    OfficialContentPermission::resetForTesting();
    EXPECT_FALSE(OfficialContentPermission::isEditor());
    EXPECT_EQ(OfficialContentPermission::token(), std::nullopt);
}

TEST(OfficialContentEditorTest, SavesIntoTheMirrorAndQueuesThePut) {
    EditorFixture f;
    int queued = 0;
    // Counts successful queueings; the total is compared near the end, after the refused saves.
    f.editor.onQueued = [&] { ++queued; };
    auto item = f.editor.savePreset(presetNamed("Grand Piano!!"), std::nullopt, std::nullopt);
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(item.id, "official:grand-piano");
    EXPECT_EQ(item.revision, 1);
    EXPECT_TRUE(std::regex_match(*item.updatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(f.store->load("official:grand-piano"));
    auto pending = f.outbox->pending();
    ASSERT_EQ(pending.size(), 1u);
    // A base of 0 says the item did not exist before, although the stored copy is already revision
    // 1.
    EXPECT_EQ(pending[0].entry.baseRevision, 0);
    // The id the editor chose is written into the payload's summary as well, so the queued
    // document agrees with its item.
    EXPECT_EQ(Json::parse(*pending[0].entry.payloadJSON)["summary"]["id"], "official:grand-piano");

    // The same name again: the name is taken, a random one is offered.
    auto second = f.editor.savePreset(presetNamed("Grand Piano"), std::nullopt, std::nullopt);
    EXPECT_TRUE(std::regex_match(second.id, std::regex("official:preset-[0-9a-f]{8}"))) << second.id;
    // This name gives no slug at all, so it takes the same random form as a taken one.
    auto chinese = f.editor.savePreset(presetNamed("钢琴"), std::nullopt, std::nullopt);
    EXPECT_TRUE(std::regex_match(chinese.id, std::regex("official:preset-[0-9a-f]{8}"))) << chinese.id;

    // Overwriting bases the write on the stored revision.
    auto overwritten = f.editor.savePreset(presetNamed("Grand"), std::string("official:grand-piano"), std::nullopt);
    // The given id wins over the new name "Grand". Stored revision 1 becomes 2, and the queued
    // write names 1 as its base.
    EXPECT_EQ(overwritten.revision, 2);
    EXPECT_EQ(f.outbox->pending().back().entry.baseRevision, 1);

    // One case each for a missing prefix, a capital letter in the slug and an empty slug.
    for (const std::string id : {"grand", "official:Grand", "official:"}) {
        EXPECT_EQ(editFailure([&] { f.editor.savePreset(presetNamed("x"), id, std::nullopt); }),
                  "官方内容无效：条目 id 须为 official:<slug>（实得 " + id + "）");
    }
    // Four saves succeeded and the three bad ids added nothing. The first put and the overwrite of
    // official:grand-piano stay separate entries; the queue does not merge them.
    EXPECT_EQ(queued, 4);
    EXPECT_EQ(f.outbox->count(), 4u);
    auto local = presetNamed("Synth");
    local.layers[0].soundID = "ext:vst";
    EXPECT_EQ(editFailure([&] { f.editor.savePreset(local, std::nullopt, std::nullopt); }),
              "预设含不可分发/本机专属音色：main");
}

TEST(OfficialContentEditorTest, TheSizeLimitCountsTheWrittenBytes) {
    EditorFixture f;
    auto sized = [&](size_t target) {
        auto preset = presetNamed("Big");
        // Measures the document as the editor would write it. The id must be the one passed to
        // savePreset below, because its length is part of the size.
        const size_t base =
            json::write(OfficialPresetPayload(1, preset.summary("official:big"), preset.payload()).toJson()).size();
        // With a base of 400 bytes and a target of 2097152, the name gets 2096756 letters: 400 - 4
        // + 2096756 = 2097152. Plain ASCII letters need no escaping, so each adds exactly one
        // byte.
        preset.layers[0].name = std::string(target - base + 4, 'n');  // "main" replaced
        return preset;
    };
    // The limit, 2 * 1024 * 1024, is itself allowed; one byte more is refused.
    EXPECT_NO_THROW(f.editor.savePreset(sized(2097152), std::string("official:big"), std::nullopt));
    EXPECT_EQ(editFailure([&] { f.editor.savePreset(sized(2097153), std::string("official:big"), std::nullopt); }),
              "官方内容无效：预设超出 2MB 上限（2097153 字节）");
}

TEST(OfficialContentEditorTest, SetsPublishOnlyOfficialMembersAndDeletesQueueTheRevision) {
    EditorFixture f;
    PresetSet set;
    set.name = "Rock Kit";
    // A user member cannot be published and is dropped. The cloud and factory members keep their
    // slug and order but change their prefix to official.
    set.presetIDs = {"user:ABC", "cloud:abc", "factory:def", "official:ghi"};
    auto item = f.editor.saveSet(set, std::nullopt, std::nullopt);
    // The "set-" part gives a set a different id from a preset of the same name.
    EXPECT_EQ(item.id, "official:set-rock-kit");
    EXPECT_EQ(item.payload->set()->presetIDs,
              (std::vector<std::string>{"official:abc", "official:def", "official:ghi"}));
    // Once the user member is dropped nothing remains, and an empty set is refused rather than
    // published.
    set.presetIDs = {"user:ABC"};
    EXPECT_EQ(editFailure([&] { f.editor.saveSet(set, std::nullopt, std::nullopt); }),
              "官方内容无效：预设套没有可发布的官方成员");

    // The item exists but is a set, so deletePreset answers as though it were absent.
    EXPECT_EQ(editFailure([&] { f.editor.deletePreset("official:set-rock-kit"); }), "官方条目不存在或已删除");
    f.editor.deleteSet("official:set-rock-kit");
    EXPECT_FALSE(f.store->load("official:set-rock-kit"));
    auto last = f.outbox->pending().back().entry;
    EXPECT_EQ(last.operation, OfficialOutboxEntry::Operation::del);
    // The deletion is based on the revision being removed and carries no payload.
    EXPECT_EQ(last.baseRevision, 1);
    EXPECT_FALSE(last.payloadJSON);
}

TEST(OfficialContentEditorTest, AnOutboxThatCannotWriteLeavesTheItemInTheStore) {
    EditorFixture f;
    // The parent must exist for the blocking file to be written in the outbox folder's place.
    fs::create_directories(ContentPaths::officialDirectory(f.dir.path()));
    testing::writeText(ContentPaths::officialOutboxDirectory(f.dir.path()), "a file where the folder goes");
    auto failure = editFailure([&] { f.editor.savePreset(presetNamed("Keep"), std::nullopt, std::nullopt); });
    EXPECT_EQ(failure.rfind("保存失败：", 0), 0u) << failure;
    // The store is written before the outbox and is not rolled back, so the caller gets an error
    // while the edit itself survives.
    EXPECT_TRUE(f.store->load("official:keep"));
}

TEST(OfficialTemplatePublisherTest, BumpsVersions) {
    // Only a positive whole number with a successor is counted up, after trimming spaces.
    // Everything else yields "2": "1.0" is not read as 1, "0" does not become "1", and the largest
    // 64-bit value does not wrap round.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {{std::nullopt, "2"},
                                                                                   {"", "2"},
                                                                                   {"  ", "2"},
                                                                                   {"1.0", "2"},
                                                                                   {"beta", "2"},
                                                                                   {"0", "2"},
                                                                                   {"-3", "2"},
                                                                                   {"1", "2"},
                                                                                   {"7", "8"},
                                                                                   {" 7 ", "8"},
                                                                                   {"9223372036854775807", "2"}};
    for (const auto& [version, expected] : cases) {
        EXPECT_EQ(OfficialTemplatePublisher::bumpedVersion(version), expected) << version.value_or("<none>");
    }
}

// The permission and token functions read the members through this, so a test can change canEdit
// or token between calls; for the same reason a fixture must stay where it was built. The
// publisher comes last because it uses the folder, the service address and the store.
struct PublishFixture {
    TempDir dir{true};
    testing::FakeOfficialContentServer service;
    std::shared_ptr<OfficialContentStore> store = std::make_shared<OfficialContentStore>(dir.path() / "editor");
    bool canEdit = true;
    std::optional<std::string> token = service.token;
    OfficialTemplatePublisher publisher{dir.path() / "editor", store,
                                        std::make_shared<OfficialContentHTTPClient>(service.baseURL()),
                                        [this] { return canEdit; }, [this] { return token; }};

    // Writes a minimal project and returns its folder. Each call reuses that folder and replaces
    // the arrangement, so tracks from an earlier call don't linger. The note is the asset the
    // end-to-end test looks for after installing.
    fs::path project(const std::vector<Track>& tracks = {}) {
        const fs::path root = dir.path() / "project";
        fs::create_directories(root / "assets");
        testing::writeText(root / "arrangement.json",
                           ProjectDocument::Snapshot(1, Arrangement("Song", tracks)).toJson().dump());
        testing::writeText(root / "assets" / "note.txt", "hello");
        return root;
    }
};

// The counterpart of editFailure for PublishError, again letting other exceptions through.
template <class F> std::string publishFailure(F&& call) {
    try {
        call();
    } catch (const PublishError& error) {
        return error.errorDescription();
    }
    return "none";
}

TEST(OfficialTemplatePublisherTest, RefusesBeforeAnythingLeavesTheMachine) {
    PublishFixture f;
    // A private temp folder: publish tests running beside this one make packages in the shared one.
    const fs::path temp = f.dir.path() / "tmp";
    fs::create_directories(temp);
    // The standard library looks up TMPDIR when asked for the temp folder, so packages made in
    // this scope land in the private one.
    testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
    OfficialContentTemplateMeta meta(InlineLocalizedText{"Pop", std::nullopt});
    f.canEdit = false;
    // The id "../x" is illegal too, so getting the permission message shows that permission is
    // checked first.
    EXPECT_EQ(publishFailure([&] { f.publisher.publish(f.project(), "../x", meta); }), "当前账号没有官方内容编辑权限");
    f.canEdit = true;
    EXPECT_EQ(publishFailure([&] { f.publisher.publish(f.project(), ".pop", meta); }),
              "模板无效：模板 id 非法（单层目录名）：.pop");
    // An empty token counts as not being logged in, the same as a session that has run out.
    f.token = "";
    EXPECT_EQ(publishFailure([&] { f.publisher.publish(f.project(), "pop", meta); }), "登录已过期，请重新登录");
    f.token = f.service.token;
    EXPECT_EQ(publishFailure([&] {
                  f.publisher.publish(f.dir.path() / "nothing", "pop", meta);
              }).rfind("模板发布失败：工程导出失败：", 0),
              0u);
    std::vector<Track> tracks;
    tracks.emplace_back("user-sound-1");
    const auto rejected = publishFailure([&] { f.publisher.publish(f.project(tracks), "pop", meta); });
    // The refusal names both the template and the offending sound, so the user can find the track.
    EXPECT_NE(rejected.find("· 模板含不可分发/未知音色（pop）：user-sound-1"), std::string::npos) << rejected;
    EXPECT_TRUE(f.service.server.requests().empty());
    // Without this check, an override that failed to take effect would make the emptiness test
    // look at the wrong folder.
    ASSERT_EQ(fs::temp_directory_path(), temp);
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST(OfficialTemplatePublisherTest, APublishedTemplateInstallsAndReconcilesEndToEnd) {
    PublishFixture f;
    int notifications = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(ContentUpdateClient::installedNotification,
                                                                    [&](const Notification&) { ++notifications; });
    OfficialContentTemplateMeta meta(InlineLocalizedText{"Pop", std::nullopt});
    meta.version = "7";
    auto item = f.publisher.publish(f.project(), "pop", meta);
    EXPECT_EQ(item.id, "official:template-pop");
    EXPECT_EQ(item.kind, OfficialContentKind::templateProject);
    EXPECT_EQ(item.revision, 1);
    // The publisher raises the version it was given, here from "7" to "8".
    EXPECT_EQ(item.meta->version, "8");
    EXPECT_EQ(item.url, std::nullopt);
    auto uploaded = f.service.blob("up-1");
    ASSERT_TRUE(uploaded);
    // Hash and size are compared with the bytes the service received, not with a local package.
    EXPECT_EQ(item.sha256, SHA256::hashHex(*uploaded));
    EXPECT_EQ(item.sizeBytes, static_cast<int64_t>(uploaded->size()));
    EXPECT_EQ(notifications, 1);
    // Publishing also installs the template on this machine, at the revision from the receipt.
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("pop", f.dir.path() / "editor"), 1);
    // The upload address gets no bearer token. The blob found above shows that an upload took
    // place, so the loop is not empty.
    for (const auto& request : f.service.requests("/upload/")) EXPECT_FALSE(request.header("Authorization"));
    // Again: based on the first receipt's revision.
    f.publisher.publish(f.project(), "pop", meta);
    EXPECT_EQ(Json::parse(f.service.requests("/api/content/items/").back().body)["base_revision"], 1);

    // Another machine reconciles from the service.
    auto client = ContentUpdateClient::create(f.dir.path() / "other",
                                              std::make_shared<OfficialContentHTTPClient>(f.service.baseURL()));
    bool done = false;
    client->checkForUpdates(true, Date::now(), [&] { done = true; });
    // The check finishes asynchronously, so the main loop must be run until the callback fires or
    // patience ends.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return done; }, testing::kPatience));
    EXPECT_EQ(client->phase.get(), ContentUpdateClient::Phase::idle());
    // A machine that starts from nothing goes straight to the latest revision, 2.
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("pop", f.dir.path() / "other"), 2);
    EXPECT_EQ(testing::readText(f.dir.path() / "other" / "DemoProjects" / "pop" / "assets" / "note.txt"), "hello");

    // Deleting queues the write for the service and removes the local copy.
    f.publisher.remove("pop");
    EXPECT_FALSE(f.store->load("official:template-pop"));
    EXPECT_FALSE(fs::exists(f.dir.path() / "editor" / "DemoProjects" / "pop"));
    // A fresh outbox on the same root sees the entry, so the deletion was written to disk and not
    // just held in memory.
    auto queued = OfficialContentOutbox(f.dir.path() / "editor").pending();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].entry.baseRevision, 2);
    // The first removal took the item out of the store, so a second one finds nothing to base a
    // write on.
    EXPECT_EQ(publishFailure([&] { f.publisher.remove("pop"); }), "官方模板不存在或已删除");
}

}  // namespace
}  // namespace qarn
