/*
 * Drives the assistant's snapshot tools through their text calls and pins the exact Chinese
 * replies, along with the snapshot part of getInfo and the capability report. The fixture binds a
 * session to a temporary project folder, and takes written to that folder by the helper are what
 * the tools then list, count and restore. Saving goes through a static capture hook instead, which
 * a test has to install itself. That hook and the app-wide paths, main loop and debug state
 * outlive a test, so setup and teardown reset them between cases.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EndOfSession.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AISnapshotTools.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "storage/AlternateTakeStore.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_snapshot_tools_test {

class AISnapshotTools_ : public ::testing::Test {
protected:
    AISnapshotTools_() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        arranger.setMixPlayer(player);
        store = std::make_unique<SettingsStore>(AppSettings{});
        session = AISession::make(arranger, player, *store);
        session->projectRoot = dir.path();
    }
    // The session ends first, while the arranger, store and folder it was made with still exist.
    // The hook is cleared because it is static and its lambda refers to this fixture and to locals
    // of the test body; left set, it would dangle into the next test and also hide the reply for a
    // missing hook.
    ~AISnapshotTools_() override {
        testing::endSession(session);
        AISnapshotTools::saveSnapshotCapture = nullptr;
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // A take of the current arrangement with the given name, created `minutes` after a fixed time.
    // The last `layers` tracks are layers of the one before them.
    AlternateTake addTake(const std::string& name, int minutes, int tracks = 0, const std::string& summary = "",
                          int layers = 0) {
        // Works on a copy, so the arranger itself stays unchanged. A restore does change what is
        // copied here, so tests that count tracks create their takes before restoring.
        Arrangement arrangement = arranger.arrangement();
        for (int i = 0; i < tracks; ++i) {
            Track t = Track::custom("T" + std::to_string(i), "gm-0", false);
            arrangement.trackOrder.push_back(t.id.string());
            arrangement.tracks.push_back(std::move(t));
        }
        // With 3 tracks and 2 layers on an empty arrangement, parent is 0 and tracks 1 and 2
        // become its layers. With no tracks and no layers the unsigned subtraction wraps, which is
        // harmless only because the loop tests layers > 0 first. A caller asking for layers must
        // leave at least one track ahead of them.
        const size_t parent = arrangement.tracks.size() - static_cast<size_t>(layers) - 1;
        for (size_t i = parent + 1; layers > 0 && i < arrangement.tracks.size(); ++i) {
            arrangement.tracks[i].aggregateID = arrangement.tracks[parent].id;
            arrangement.tracks[parent].layerIDs.push_back(arrangement.tracks[i].id);
        }
        AlternateTake take;
        take.id = UUID::random();
        take.name = name;
        take.summary = summary;
        take.createdAt = Date::fromUnix(1.7e9 + minutes * 60.0);
        return AlternateTakeStore::capture(arrangement, dir.path(), take);
    }
    std::string call(const std::string& name, Json args = Json::object()) {
        TurnToolHandlerContext ctx;
        return handleEngineToolCall(*session, name, args, std::nullopt, true, ctx);
    }

    // Members are destroyed in reverse order, so the session goes before the store and arranger it
    // was built from, and the folder goes last.
    testing::TempDir dir;
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    std::shared_ptr<AISession> session;
};

TEST_F(AISnapshotTools_, ListShowsTheNewestTenOfTwelve) {
    for (int i = 1; i <= 12; ++i) addTake("v" + std::to_string(i), i, 0, i == 12 ? "最新" : "");
    // Minutes 1 to 12 make v12 the newest, so ten entries run from v12 down to v3 and v2 drops
    // out. Only v12 has a summary, which shows that the brackets vanish when there is none.
    const std::string text = call("listSnapshots");
    EXPECT_EQ(text.rfind("工程快照（共 12，显示最近 10）：\n· v12（最新）\n· v11\n", 0), 0u) << text;
    EXPECT_NE(text.find("· v3"), std::string::npos);
    EXPECT_EQ(text.find("· v2"), std::string::npos);
}

TEST_F(AISnapshotTools_, ListAndRestoreWithoutTakesOrProject) {
    EXPECT_EQ(call("listSnapshots"), "当前工程还没有快照（可用 saveSnapshot 存一版）");
    EXPECT_EQ(call("restoreSnapshot", {{"name", "a"}}), "当前工程没有快照可恢复（可用 saveSnapshot 存一版）");
    // A blank name is refused even though no takes exist, so the name is checked before the takes
    // are looked up.
    EXPECT_EQ(call("restoreSnapshot", {{"name", "  "}}),
              "错误：restoreSnapshot 需要快照名（可先用 listSnapshots 查看）");
    session->projectRoot.reset();
    EXPECT_EQ(call("listSnapshots"), "未绑定工程：请先新建或打开一个工程，再查看快照");
    EXPECT_EQ(call("restoreSnapshot", {{"name", "a"}}), "未绑定工程：请先新建或打开一个工程，再恢复快照");
    // No hook is installed here either, so this reply shows that the project is checked before the
    // hook.
    EXPECT_EQ(call("saveSnapshot", {{"name", "a"}}), "当前没有打开的工程，无法存快照");
}

TEST_F(AISnapshotTools_, RestoreMatchesExactlyThenIgnoringCaseNewestWins) {
    // The track counts 1, 2 and 3 tell the takes apart in the replies. "Mix" finds its older exact
    // match despite newer takes, "mix" picks the newer of two exact matches, and "MIX" matches
    // none exactly, so the newest of all three wins.
    addTake("Mix", 1, 1);
    addTake("mix", 2, 2);
    addTake("mix", 3, 3);
    EXPECT_EQ(call("restoreSnapshot", {{"name", "Mix"}}), "已恢复快照「Mix」（当前 1 轨；可一次撤销回到恢复前）");
    EXPECT_EQ(call("restoreSnapshot", {{"name", "mix"}}), "已恢复快照「mix」（当前 3 轨；可一次撤销回到恢复前）");
    EXPECT_EQ(call("restoreSnapshot", {{"name", "MIX"}}), "已恢复快照「mix」（当前 3 轨；可一次撤销回到恢复前）");
    EXPECT_TRUE(arranger.canUndo());
}

TEST_F(AISnapshotTools_, RestoreCountsTracksAsTheCommandsNumberThemLayersNot) {
    addTake("Layered", 1, 3, "", 2);
    EXPECT_EQ(call("restoreSnapshot", {{"name", "Layered"}}),
              "已恢复快照「Layered」（当前 1 轨；可一次撤销回到恢复前）");
}

TEST_F(AISnapshotTools_, RestoreUnknownNameListsTheRecentOnes) {
    addTake("a", 1);
    addTake("b", 2);
    addTake("c", 3);
    EXPECT_EQ(call("restoreSnapshot", {{"name", "x"}}), "没有名为「x」的快照（共 3 条；最近：c、b、a）");
}

TEST_F(AISnapshotTools_, SaveThroughTheCaptureHook) {
    EXPECT_EQ(call("saveSnapshot", {{"name", " "}}),
              "错误：saveSnapshot 需要非空 name（快照名，如「版本A·鼓组加强」）");
    // Must run before the hook is assigned below.
    EXPECT_EQ(call("saveSnapshot", {{"name", "v"}}), "保存失败：快照捕获未接线");
    using Kind = AISnapshotTools::SaveOutcome::Kind;
    std::optional<std::string> seenSummary;
    std::string seenName;
    AISnapshotTools::saveSnapshotCapture = [&](AISession&, const std::string& name,
                                               const std::optional<std::string>& summary) {
        seenName = name;
        seenSummary = summary;
        if (name == "dup") return AISnapshotTools::SaveOutcome{Kind::skippedDuplicate, ""};
        if (name == "bad") return AISnapshotTools::SaveOutcome{Kind::failed, "磁盘已满"};
        // Stores a real take, because the reply counts the project's takes: one after the first
        // save.
        addTake(name, 1);
        return AISnapshotTools::SaveOutcome{Kind::saved, ""};
    };
    EXPECT_EQ(call("saveSnapshot", {{"name", " 版本A "}, {"summary", "鼓"}}),
              "已存为快照「版本A」（工程共 1 条；用户可在左侧快照栏点击切换/悬停试听比较）");
    EXPECT_EQ(seenName, "版本A");
    EXPECT_EQ(seenSummary, "鼓");
    // The summary is one line, cleaned as a name and cut at its limit.
    const struct {
        std::string given;
        std::string seen;
    } summaries[] = {
        {" 鼓\n加强\u0007\u202E ", "鼓 加强"},
        {std::string(200000, 'x'), std::string(AlternateTake::maxSummaryCharacters, 'x')},
    };
    // In the first case the newline becomes a space, the two control characters disappear and the
    // outer spaces are trimmed.
    for (const auto& c : summaries) {
        call("saveSnapshot", {{"name", "s"}, {"summary", c.given}});
        EXPECT_EQ(seenSummary, c.seen);
    }
    // The hook returns for "dup" and "bad" before storing anything, and the failure text it
    // supplies is appended to the reply.
    EXPECT_EQ(call("saveSnapshot", {{"name", "dup"}}),
              "未创建：当前内容与最新快照完全相同（要另存一版，请先做出改动）");
    EXPECT_EQ(call("saveSnapshot", {{"name", "bad"}}), "保存失败：磁盘已满");
}

TEST_F(AISnapshotTools_, GetInfoListsTakesNewestFirstWithTruncatedTimes) {
    AlternateTake early;
    early.id = UUID::random();
    early.name = "early";
    early.createdAt = Date::fromUnix(1.9);
    AlternateTakeStore::capture(arranger.arrangement(), dir.path(), early);
    // The copy needs its own id to be a separate take. It is captured second but dated earlier, so
    // listing it last proves the order follows createdAt and not the order of capture.
    AlternateTake before = early;
    before.id = UUID::random();
    before.name = "before";
    before.createdAt = Date::fromUnix(-0.9);
    AlternateTakeStore::capture(arranger.arrangement(), dir.path(), before);
    const auto answer = buildGetInfoResults(*session, {{"info", "snapshots"}});
    ASSERT_TRUE(answer);
    const Json parsed = Json::parse(*answer);
    ASSERT_EQ(parsed["snapshots"].size(), 2u);
    EXPECT_EQ(parsed["snapshots"][0]["name"], "early");
    // Times are cut toward zero: 1.9 gives 1 and -0.9 gives 0, where rounding down would give -1.
    EXPECT_EQ(parsed["snapshots"][0]["createdAt"], 1);
    EXPECT_EQ(parsed["snapshots"][1]["createdAt"], 0);
    // Neither take sets an origin, so this pins the value reported when it is left alone.
    EXPECT_EQ(parsed["snapshots"][0]["origin"], "aiRound");
}

TEST_F(AISnapshotTools_, CapabilityReportGroupsTheInAppToolsByFamily) {
    const std::string report = call("getCapabilities");
    // The totals must agree, 85 capabilities less 3 aliases being 82 tools, and they need updating
    // whenever the tool set changes.
    EXPECT_EQ(
        report.rfind(
            "应用内 AI 可用能力：82 个工具（85 条能力，含 3 条别名映射），按族：\n· 默认面：getInfo、addCustomTrack",
            0),
        0u)
        << report;
    EXPECT_NE(report.find("setVolume/setPan/setSend"), std::string::npos);
    EXPECT_NE(report.find("\n· web：fetchURL、searchWeb"), std::string::npos);
    // The slash matters: removeTrack may appear in the report, but not with another tool joined
    // after it.
    EXPECT_EQ(report.find("removeTrack/"), std::string::npos);
    EXPECT_NE(report.find("（只读自查；另有 36 项仅 MCP/Agent 面提供，本机 AI 不可用）"), std::string::npos);
}

}  // namespace ai_snapshot_tools_test
}  // namespace qarn
