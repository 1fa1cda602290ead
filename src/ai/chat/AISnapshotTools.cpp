/*
 * Carries out the assistant's requests to save, list and restore snapshots of a project, and to
 * list the capabilities open to it. Outcomes, failures included, go back as text for the
 * conversation. Saving passes through saveSnapshotCapture, a hook that installTakeCapture has to
 * fill first, while listing and restoring read the take store directly. Nothing about the takes is
 * kept between calls: the project folder is worked out and the store read afresh when needed.
 */
#include "ai/chat/AISnapshotTools.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/tools/AICapabilityTable.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"
#include "storage/AlternateTakeStore.h"
#include "storage/TakeCaptureCore.h"

namespace qarn::AISnapshotTools {

namespace {

// The live provider wins over the session's stored root, which is used when there is no provider
// or it returns nothing. An empty result means no project is open, so callers must test it before
// use.
std::optional<std::filesystem::path> snapshotFolder(const AISession& session) {
    if (session.liveProjectRootProvider)
        if (auto live = session.liveProjectRootProvider()) return live;
    return session.projectRoot;
}

// As a snapshot stores it, so that the name a restore gives finds what a save stored.
std::string cleanedName(const Json& args) {
    // The tests run in this order because reading a missing key from a const Json object is
    // undefined. Every malformed case becomes an empty name, which the save and restore handlers
    // reject.
    if (!args.is_object() || !args.contains("name") || !args["name"].is_string()) return {};
    return RecordName::cleaned(args["name"].get<std::string>());
}

// For display only: lookups compare take.name itself, so asking for this placeholder does not find
// an unnamed take.
std::string takeLabel(const AlternateTake& take) { return take.name.empty() ? "（未命名）" : take.name; }

}  // namespace

void installTakeCapture() {
    // The lambda captures nothing and gets its session on each call, so one installation serves
    // every session.
    saveSnapshotCapture = [](AISession& session, const std::string& name, const std::optional<std::string>& summary) {
        const auto folder = snapshotFolder(session);
        if (!folder) return SaveOutcome{SaveOutcome::Kind::failed, "当前没有打开的工程"};
        const TakeCaptureOutcome outcome = TakeCaptureCore::capture(
            session.arranger, *folder, name, summary, AlternateTake::TakeOrigin::aiSave, session.threadID);
        // A duplicate is kept apart from a failure so that the reply can ask for a change to the
        // music first.
        if (outcome.isSkippedDuplicate()) return SaveOutcome{SaveOutcome::Kind::skippedDuplicate, ""};
        if (const std::string* failure = outcome.failureDescription())
            return SaveOutcome{SaveOutcome::Kind::failed, *failure};
        return SaveOutcome{SaveOutcome::Kind::saved, ""};
    };
}

std::string handleSaveSnapshot(AISession& session, const Json& args) {
    const std::string name = cleanedName(args);
    if (name.empty()) return "错误：saveSnapshot 需要非空 name（快照名，如「版本A·鼓组加强」）";
    const auto folder = snapshotFolder(session);
    if (!folder) return "当前没有打开的工程，无法存快照";
    if (!saveSnapshotCapture) {
        AIDebug::log("saveSnapshot 缝未接线（App 启动应注入 TakeCapture 投影）");
        return "保存失败：快照捕获未接线";
    }
    // One line, cleaned as a name is and cut as the assistant's names are.
    std::optional<std::string> summary;
    // A summary that is not a string is ignored and the save goes on without one. Control
    // characters go before the cut, so they use up none of the allowed length.
    if (args.contains("summary") && args["summary"].is_string())
        summary = unicode::truncated(RecordName::withoutControls(args["summary"].get<std::string>()),
                                     AlternateTake::maxSummaryCharacters);
    const SaveOutcome outcome = saveSnapshotCapture(session, name, summary);
    switch (outcome.kind) {
        case SaveOutcome::Kind::skippedDuplicate:
            return "未创建：当前内容与最新快照完全相同（要另存一版，请先做出改动）";
        case SaveOutcome::Kind::failed: return "保存失败：" + outcome.message;
        case SaveOutcome::Kind::saved: break;
    }
    // Listed after the capture, so the count is what the store holds now.
    const std::string count = std::to_string(AlternateTakeStore::listTakes(*folder).size());
    AIDebug::log("saveSnapshot 已存「" + name + "」（共 " + count + " 条）");
    return "已存为快照「" + name + "」（工程共 " + count + " 条；用户可在左侧快照栏点击切换/悬停试听比较）";
}

std::string handleListSnapshots(AISession& session) {
    const auto folder = snapshotFolder(session);
    if (!folder) return "未绑定工程：请先新建或打开一个工程，再查看快照";
    const std::vector<AlternateTake> takes = AlternateTakeStore::listTakes(*folder);
    if (takes.empty()) return "当前工程还没有快照（可用 saveSnapshot 存一版）";
    const size_t shown = std::min<size_t>(takes.size(), 10);
    std::string text = "工程快照（共 " + std::to_string(takes.size());
    if (shown < takes.size()) text += "，显示最近 " + std::to_string(shown);
    text += "）：";
    for (size_t i = 0; i < shown; ++i) {
        // Walks back from the end of the list, which is treated as the newest. With 12 takes,
        // shown is 10 and the indexes run from 11 down to 2.
        const AlternateTake& take = takes[takes.size() - 1 - i];
        text += "\n· " + takeLabel(take);
        if (!take.summary.empty()) text += "（" + take.summary + "）";
    }
    return text;
}

std::string handleRestoreSnapshot(AISession& session, const Json& args) {
    const auto folder = snapshotFolder(session);
    if (!folder) return "未绑定工程：请先新建或打开一个工程，再恢复快照";
    const std::string name = cleanedName(args);
    if (name.empty()) return "错误：restoreSnapshot 需要快照名（可先用 listSnapshots 查看）";
    const std::vector<AlternateTake> takes = AlternateTakeStore::listTakes(*folder);
    if (takes.empty()) return "当前工程没有快照可恢复（可用 saveSnapshot 存一版）";
    const AlternateTake* chosen = nullptr;
    // There is no break, so among equal names the last in the list wins. chosen points into takes,
    // which must stay unchanged until the function returns.
    for (const AlternateTake& take : takes)
        if (take.name == name) chosen = &take;
    // Case is ignored only when no exact match exists. With "Mix" followed by "mix", asking for
    // "Mix" gives the first, while "MIX" gives the second, again the last match.
    if (!chosen) {
        const std::string folded = unicode::lowercased(name);
        for (const AlternateTake& take : takes)
            if (unicode::lowercased(take.name) == folded) chosen = &take;
    }
    if (!chosen) {
        // Offers up to eight labels from the end of the list, so the next request can use a name
        // that exists.
        std::string recent;
        for (size_t i = 0; i < std::min<size_t>(takes.size(), 8); ++i) {
            if (i > 0) recent += "、";
            recent += takeLabel(takes[takes.size() - 1 - i]);
        }
        return "没有名为「" + name + "」的快照（共 " + std::to_string(takes.size()) + " 条；最近：" + recent + "）";
    }
    // Restores by id, since several takes may share a name.
    if (!session.arranger.restoreTakeSnapshot(chosen->id, *folder))
        return "恢复失败：快照「" + chosen->name + "」文件缺失或损坏";
    AIDebug::log("restoreSnapshot 已恢复「" + chosen->name + "」（" + chosen->id.string() + "）");
    // Counted as the commands number tracks: layers are reached under their track, not by a number.
    const size_t count = ArrangementQuery::numberedTracks(session.arranger.arrangement().tracks).size();
    return "已恢复快照「" + chosen->name + "」（当前 " + std::to_string(count) + " 轨；可一次撤销回到恢复前）";
}

std::string handleGetCapabilities() {
    std::vector<const AICapability*> rows;
    // The row addresses are used after this loop, so the table must outlive the call.
    for (const AICapability& row : AICapabilityTable::capabilities())
        if (row.inAppAI) rows.push_back(&row);
    if (rows.empty()) return "（能力表为空）";
    // The default family leads; the set puts the others in sorted order without repeats.
    std::vector<std::string> families{AIFamily::defaultFace};
    std::set<std::string> others;
    for (const AICapability* row : rows)
        if (row->family != AIFamily::defaultFace) others.insert(row->family);
    families.insert(families.end(), others.begin(), others.end());
    std::set<std::string> listed;
    std::string lines;
    for (const std::string& family : families) {
        std::string entries;
        for (const AICapability* row : rows) {
            if (row->family != family) continue;
            std::string entry;
            for (const std::string& tool : AICapabilityTable::aiToolNames(*row)) {
                // A tool is printed once, under the first family and row that name it. In one
                // family, rows with tools {a}, {a, b} and {b} give "a、b": the second row adds only
                // b and the third adds nothing.
                if (!listed.insert(tool).second) continue;
                if (!entry.empty()) entry += "/";
                entry += tool;
            }
            if (entry.empty()) continue;
            if (!entries.empty()) entries += "、";
            entries += entry;
        }
        // A family whose tools were all listed earlier gets no line.
        if (entries.empty()) continue;
        if (!lines.empty()) lines += "\n";
        lines += "· " + family + "：" + entries;
    }
    const size_t tools = listed.size();
    const size_t count = rows.size();
    return "应用内 AI 可用能力：" + std::to_string(tools) + " 个工具（" + std::to_string(count) + " 条能力，含 " +
           std::to_string(count - tools) + " 条别名映射），按族：\n" + lines + "\n（只读自查；另有 " +
           std::to_string(AICapabilityTable::mcpOnlyCapabilityIDs().size()) +
           " 项仅 MCP/Agent 面提供，本机 AI 不可用）";
}

}  // namespace qarn::AISnapshotTools
