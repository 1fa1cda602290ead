/*
 * Answers the engine's tool calls on the host side. performTool takes a call on the engine's
 * thread and offers it to the off-main handler, then to the deferred one, and last to the
 * main-thread handler. handleEngineToolCall sorts a call by its name: session and query tools are
 * answered in place, and other names fall through to applyEditCommand, which refuses, holds,
 * adopts, finishes a streamed call or applies an ordinary edit. Results go back as text for the
 * model, while TurnToolHandlerContext collects the applied commands and the pending plan, question
 * or held call for the turn driver.
 */
#include "ai/chat/AIHostAdapter.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include <nlohmann/json.hpp>

#include "ai/chat/AIRequestMessages.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AISnapshotTools.h"
#include "ai/tools/ContextText.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "arranger/Arranger.h"
#include "audio/playback/ArrangerPlayer.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "model/document/RecordName.h"
#include "model/mixer/EffectChainPreset.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"
#include "storage/AlternateTakeStore.h"

namespace qarn {

namespace {

// Seconds since 1970, truncated toward zero; a time that fits no 64-bit count shows as 0.
int64_t unixSecondsTruncated(const Date& date) {
    const double seconds = std::trunc(date.timeIntervalSince1970());
    // The bounds lie just inside the 64-bit range (about 9.22e18), because casting a double that
    // does not fit is undefined. NaN passes both comparisons as false, so it needs the isfinite
    // test.
    if (!std::isfinite(seconds) || seconds < -9.2e18 || seconds > 9.2e18) return 0;
    return static_cast<int64_t>(seconds);
}

// Lists the takes in the reverse of the order listTakes gives them. Without a project root the
// list stays empty and the answer is {"snapshots":[]}, so the model still gets a result rather
// than a missing one.
std::string snapshotsAnswer(const AISession& session) {
    std::vector<AlternateTake> takes;
    if (session.projectRoot) takes = AlternateTakeStore::listTakes(*session.projectRoot);
    Json entries = Json::array();
    for (auto take = takes.rbegin(); take != takes.rend(); ++take)
        entries.push_back({{"name", take->name},
                           {"createdAt", unixSecondsTruncated(take->createdAt)},
                           {"summary", take->summary},
                           {"origin", toString(take->origin)}});
    return Json{{"snapshots", std::move(entries)}}.dump();
}

std::string effectPresetsAnswer() {
    Json names = Json::array();
    for (const EffectChainPreset& preset : EffectChainPreset::builtIns()) names.push_back(preset.name);
    // Only the names go through the JSON library, which quotes and escapes them; the wrapper
    // around them is fixed text.
    return "{\"effectPresets\":" + names.dump() + "}";
}

// Reads "info" in three shapes: a plain string is one key, an array of strings is several, and a
// string that itself holds a JSON array is unpacked. So "snapshots" gives one key, and the text
// ["snapshots","effectPresets"] gives two. A missing "info" gives no keys.
std::vector<std::string> getInfoKeys(const Json& args) {
    const Json* info = args.is_object() && args.contains("info") ? &args["info"] : nullptr;
    if (!info) return {};
    auto stringArray = [](const Json& value) -> std::optional<std::vector<std::string>> {
        if (!value.is_array()) return std::nullopt;
        std::vector<std::string> keys;
        for (const Json& item : value) {
            // One item that is not a string rejects the whole array, so a mixed list such as
            // ["snapshots", 3] gives no keys instead of a partial answer.
            if (!item.is_string()) return std::nullopt;
            keys.push_back(item.get<std::string>());
        }
        return keys;
    };
    if (info->is_string()) {
        const std::string text = info->get<std::string>();
        const size_t first = text.find_first_not_of(" \t\r\n\v\f");
        if (first != std::string::npos && text[first] == '[') {
            // Parsing with exceptions off yields a discarded value for broken JSON, which
            // stringArray turns down as not an array. Such text, like an empty array in a string,
            // is then used whole as a single key.
            const Json parsed = Json::parse(text.substr(first), nullptr, false);
            if (auto keys = stringArray(parsed); keys && !keys->empty()) return *keys;
        }
        return {text};
    }
    return stringArray(*info).value_or(std::vector<std::string>{});
}

// "tasks" as goal tasks: objects with a non-empty "title"; the status read leniently.
std::vector<AISession::GoalTask> goalTasks(const Json& args) {
    std::vector<AISession::GoalTask> tasks;
    if (!args.is_object() || !args.contains("tasks") || !args["tasks"].is_array()) return tasks;
    for (const Json& item : args["tasks"]) {
        if (!item.is_object() || !item.contains("title") || !item["title"].is_string()) continue;
        std::string title = item["title"].get<std::string>();
        if (title.empty()) continue;
        // A missing status, one that is not a string or one with an unknown word ends up as
        // pending. Only the exact spellings "inProgress" and "done" select the other two.
        const std::string raw = item.contains("status") && item["status"].is_string()
                                    ? item["status"].get<std::string>()
                                    : "pending";
        AISession::GoalTask task;
        task.title = std::move(title);
        task.status = raw == "inProgress" ? AISession::GoalTask::Status::inProgress
                      : raw == "done"     ? AISession::GoalTask::Status::done
                                          : AISession::GoalTask::Status::pending;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// A track made while this call's arguments streamed is taken over instead of adding a second one.
std::optional<std::string> adoptProvisionalTrack(AISession& session, const AICommand& command,
                                                 const std::optional<std::string>& callID,
                                                 TurnToolHandlerContext& ctx) {
    const std::string& name = command.action();
    const Json& args = command.params();
    // The call id links the finished call to the placeholder made while its arguments streamed, so
    // a call without an id can't adopt one. Returning nothing sends the call on to the other ways
    // of applying it.
    if ((name != "addCustomTrack" && name != "addVocalSynthTrack") || !callID) return std::nullopt;
    const auto provisional = session.streaming.provisionalTrackIDs.find(*callID);
    if (provisional == session.streaming.provisionalTrackIDs.end()) return std::nullopt;
    // A name that cleans to nothing is no name: the placeholder keeps its own.
    const std::string cleanedName = RecordName::cleaned(command.string("name").value_or(""));
    const std::optional<std::string> trackName = cleanedName.empty() ? std::nullopt
                                                                     : std::optional<std::string>(cleanedName);
    // A MIDI program is 0...127.
    int64_t program = 0;
    if (args.is_object() && args.contains("program") && args["program"].is_number()) {
        const double raw = args["program"].get<double>();
        // The value is cut and clamped as a double before the cast, so a huge number can't
        // overflow the integer. For example 40.9 gives 40, 200 gives 127 and -3 gives 0; the
        // result fits the uint8_t below.
        program = std::isfinite(raw) ? static_cast<int64_t>(std::clamp(std::trunc(raw), 0.0, 127.0)) : 0;
    }
    const bool drum = args.is_object() && args.contains("drum") && args["drum"].is_boolean() &&
                      args["drum"].get<bool>();
    // When the arranger declines the adoption, the map entry stays and nothing is recorded; the
    // caller carries on as if there had been no placeholder.
    if (!session.arranger.adoptProvisionalTrack(provisional->second, trackName, static_cast<uint8_t>(program), drum,
                                                name == "addVocalSynthTrack"))
        return std::nullopt;
    session.giveAdoptedTrackItsSound(provisional->second, command);
    ctx.appliedCommands.push_back(command);
    AIDebug::log("TD-396 接管占位轨：" + name + " " + *callID);
    // The number and display name are fetched before the erase, since the erase invalidates the
    // iterator that holds the track's id. Erasing the entry also means the same call id can't
    // adopt the track a second time.
    const auto number = ArrangementQuery::trackNumber(provisional->second, session.arranger.arrangement().tracks);
    const std::string adopted = session.trackDisplayName(provisional->second);
    session.streaming.provisionalTrackIDs.erase(provisional);
    return "已接管占位轨为第 " + (number ? std::to_string(*number) : std::string("?")) + " 轨「" + adopted + "」" +
           "（当前顺序：" + session.numberedTrackOrder() + "）";
}

// The order of the steps matters. The refusal and the hold come first so that neither leaves a
// change behind; adoption and the streamed path come before applyEdit so that work done while the
// arguments arrived is not done twice. A call reaches applyEdit only when none of these answered
// it.
std::string applyEditCommand(AISession& session, const std::string& name, const Json& args,
                             const std::optional<std::string>& callID, bool isAuto, TurnToolHandlerContext& ctx) {
    if (!isAuto) {
        AIDebug::log("非自主档编辑被拒（确认链已退役）：" + name);
        return "错误：当前不支持人工确认模式——请在完全自主档下使用编辑工具";
    }
    // Only a call with an id can be held, because HeldCall stores the id along with the command.
    // The session may have no such predicate installed, in which case no call is held.
    if (callID && session.holdsForConfirmation && session.holdsForConfirmation(AICommand(name, args))) {
        ctx.pendingHighRisk = TurnToolHandlerContext::HeldCall{*callID, AICommand(name, args)};
        AIDebug::log("高危操作待确认：" + name);
        return "已暂停：正在等待用户确认";
    }
    AICommand command = session.namedAsApplied(AICommand(name, args));
    if (auto adopted = adoptProvisionalTrack(session, command, callID, ctx)) return *adopted;
    // The scope is opened before the streamed attempt so that its finish can tell whether that
    // attempt itself changed the arrangement.
    Arranger::EditScope run(session.arranger);
    if (auto streamed = session.handleStreamedExecute(name, callID, args)) {
        // A call that wrote what was already there changed nothing: not listed, as no other edit
        // that changed nothing is.
        const bool ran = run.finish();
        const AICommand applied = session.namedAsStreamed(command, *callID);
        // Notes may have been written while the call was still streaming, so the closing step
        // alone can't show whether the call had an effect. Either source of change is enough for
        // it to be listed as a real edit.
        const bool changed = session.streamedCallChanged(*callID) || ran;
        ctx.appliedCommands.push_back(changed ? applied : applied.withChangedNothing());
        session.noteAppliedAction(name);
        session.noteLastCall(callID, true);
        return *streamed;
    }
    // Ends the scope of the streamed attempt, which did not take the call, so that applyEdit below
    // does not run inside it.
    run.finish();
    const bool baseline = name == "addCustomTrack" || name == "addVocalSynthTrack" || name == "removeTrack" ||
                          name == "beginNoteStream";
    const ApplyOutcome outcome = session.applyEdit(command);
    // A call that failed did nothing: the reply's last call is still the one before it.
    if (!outcome.success) return outcome.message.value_or("失败（" + name + "）");
    // Undo and redo are still listed among the applied commands, but they do not become the
    // reply's last call.
    if (name != "undo" && name != "redo") session.noteLastCall(callID, false);
    ctx.appliedCommands.push_back(command);
    session.noteAppliedAction(name);
    // Feedback about the tracks takes precedence over the edit's own feedback, and the fixed text
    // with the tool's name is used when neither exists.
    if (auto feedback = session.trackChangeFeedback(name, baseline, command)) return *feedback;
    return outcome.feedback.value_or("已执行（" + name + "）");
}

}  // namespace

std::string AIHostAdapter::performTool(const std::string& name, const Json& arguments,
                                       const std::optional<std::string>& callID) {
    // Runs on the calling thread, so a slow network or file tool does not occupy the main loop. An
    // empty result means the tool is not one of these and the call moves on.
    if (offMainHandler)
        if (auto answer = offMainHandler(name, arguments)) return *answer;
    if (deferredHandler) {
        // The promise is shared because the callback can outlive the invoke below and be kept by
        // the handler until its work is finished.
        auto answer = std::make_shared<std::promise<std::string>>();
        std::future<std::string> future = answer->get_future();
        auto done = [answer](std::string text) {
            try {
                // A promise takes one value and throws on the second. Catching that lets a handler
                // call done twice, with the first answer kept.
                answer->set_value(std::move(text));
            } catch (const std::future_error&) {
                // Answered already.
            }
        };
        // Only the start runs on the main thread; the wait for the answer happens outside the
        // invoke. Waiting inside it would block the very thread that has to deliver the answer. A
        // handler that returns true must call done, since the wait has no time limit.
        const bool deferred = MainLoop::invoke([&] { return deferredHandler(name, arguments, done); });
        if (deferred) return future.get();
    }
    return MainLoop::invoke([&]() -> std::string {
        if (!toolHandler) throw AIEngineExecutionError::unknownHostAction(name);
        return toolHandler(name, arguments, callID);
    });
}

// Answers the keys in the order given, one part per line. Keys that yield nothing are skipped, so
// one unknown key does not spoil the others; the result is absent only when no key was given or
// none answered.
std::optional<std::string> buildGetInfoResults(AISession& session, const Json& args) {
    const std::vector<std::string> keys = getInfoKeys(args);
    if (keys.empty()) return std::nullopt;
    MusicalContextBuilder::TrackValues volumes;
    MusicalContextBuilder::TrackValues pans;
    // Without a player both maps stay empty, and the query runs without stored volumes and pans.
    if (session.player) {
        for (const auto& [id, value] : session.player->storedVolumes()) volumes.emplace(id, value);
        for (const auto& [id, value] : session.player->storedPans()) pans.emplace(id, value);
    }
    std::string answer;
    bool any = false;
    for (const std::string& key : keys) {
        std::optional<std::string> part;
        if (key == "snapshots") part = snapshotsAnswer(session);
        else if (key == "effectPresets") part = effectPresetsAnswer();
        else part = MusicalContextBuilder::query(key, session.arranger.arrangement(), volumes, pans);
        if (!part) continue;
        if (any) answer += "\n";
        answer += *part;
        any = true;
    }
    if (!any) return std::nullopt;
    return answer;
}

std::string handleEngineToolCall(AISession& session, const std::string& name, const Json& args,
                                 const std::optional<std::string>& callID, bool isAuto, TurnToolHandlerContext& ctx) {
    // Recorded before the dispatch, so a call that is refused, held or fails below counts as
    // executed too. An empty id is not stored, as it could not tell calls apart.
    session.streaming.callsExecuted = true;
    if (callID && !callID->empty()) session.streaming.executedCallIDs.insert(*callID);
    if (name == "goalComplete") {
        if (const auto& current = session.goal.get()) {
            // The goal is copied, changed and set as a whole instead of being edited in place.
            // With no goal there is nothing to mark, yet the model gets the same answer.
            AISession::GoalState next = *current;
            next.status = AISession::GoalState::Status::complete;
            next.summaries.push_back("模型声明目标完成");
            session.goal.set(std::move(next));
            session.notifyChange();
            AIDebug::log("引擎驱动 goalComplete 收到 → 目标完成");
        }
        return "目标已完成，停止执行";
    }
    if (name == "updateGoalTasks") {
        std::vector<AISession::GoalTask> tasks = goalTasks(args);
        const size_t count = tasks.size();
        // A call with no usable task leaves the present list as it is and reports 0 items. The
        // count is taken beforehand because the list is moved away.
        if (!tasks.empty()) session.setGoalTasks(std::move(tasks));
        return "已更新目标任务清单（" + std::to_string(count) + " 项）";
    }
    if (name == "askClarification") {
        auto request = AIClarificationRequest::fromParams(args);
        if (!request) return "错误：澄清参数不完整";
        ctx.pendingClarification = std::move(*request);
        return "已暂停：正在等待用户回答";
    }
    if (name == "enterPlanMode") {
        session.enterPlanMode();
        return "已进入计划模式。请先探索工程现状（getInfo/analyzeMix 等只读工具），再调用 submitPlan "
               "提交计划等待用户批准；批准前不要执行任何编辑写操作。";
    }
    if (name == "submitPlan") {
        // The parse only checks the plan; the raw arguments are what the turn driver receives. A
        // rejected plan leaves plan mode on, so the model can submit again.
        if (!AISession::PlanDocument::parse(args)) return "错误：submitPlan 需要非空 title 与 steps（每步含 title）";
        ctx.pendingPlanDoc = args;
        session.exitPlanMode();
        return "计划已提交，等待用户批准";
    }
    if (name == "getInfo") {
        const std::optional<std::string> answer = buildGetInfoResults(session, args);
        AIDebug::log("引擎驱动 getInfo 结果长度=" + std::to_string(answer ? unicode::characterCount(*answer) : 0));
        if (!answer) return "（查询无结果）";
        // Limits both each item and the total, so a large project can't fill the model's context
        // with one query. The length logged above is the one before the cut.
        return AIRequestMessages::truncateGetInfoResult(*answer, AIRequestMessages::getInfoPerItemLimit,
                                                        AIRequestMessages::getInfoTotalLimit);
    }
    if (name == "listTrackPresets") return session.buildTrackPresetList(args);
    if (name == "listPresetSets") return session.buildPresetSetList(args);
    if (name == "saveSnapshot") return AISnapshotTools::handleSaveSnapshot(session, args);
    if (name == "getCapabilities") return AISnapshotTools::handleGetCapabilities();
    if (name == "listSnapshots") return AISnapshotTools::handleListSnapshots(session);
    if (name == "restoreSnapshot") {
        // The restore pushes its own undo step; counted as an applied change, the reply keeps it.
        // A restore of what the document already is changed nothing, as any other edit.
        const uint64_t pushes = session.arranger.undoPushCount();
        Arranger::EditScope edit(session.arranger);
        std::string answer = AISnapshotTools::handleRestoreSnapshot(session, args);
        const bool changed = edit.finish();
        if (session.arranger.undoPushCount() != pushes) {
            session.noteLastCall(callID, false);
            const AICommand command(name, args);
            ctx.appliedCommands.push_back(changed ? command : command.withChangedNothing());
        }
        return answer;
    }
    return applyEditCommand(session, name, args, callID, isAuto, ctx);
}

// Checks each call's arguments by parsing them: "" and {"a":1} are kept, while [1] and a cut-off
// {"a": are dropped. A message with nothing to drop comes back as an unchanged copy.
AIService::Message dropMalformedToolCalls(const AIService::Message& message) {
    if (!message.toolCalls) return message;
    auto wellFormed = [](const AIService::AIToolCall& call) {
        if (call.arguments.empty()) return true;
        const Json parsed = Json::parse(call.arguments, nullptr, false);
        return !parsed.is_discarded() && parsed.is_object();
    };
    std::vector<AIService::AIToolCall> kept;
    for (const AIService::AIToolCall& call : *message.toolCalls)
        if (wellFormed(call)) kept.push_back(call);
    if (kept.size() == message.toolCalls->size()) return message;
    AIService::Message rebuilt;
    rebuilt.role = message.role;
    rebuilt.content = message.content;
    rebuilt.toolCallID = message.toolCallID;
    // With no call left, toolCalls stays unset rather than becoming an empty list. The rebuilt
    // message carries just the role, content, tool call id and remaining calls.
    if (!kept.empty()) rebuilt.toolCalls = std::move(kept);
    return rebuilt;
}

}  // namespace qarn
