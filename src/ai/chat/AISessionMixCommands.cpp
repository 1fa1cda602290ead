// The assistant's track controls (mute, solo, sound, volume, pan), bus routing and track versions.
#include "ai/chat/AIMixTargets.h"
#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "audio/mix/LiveMixControls.h"
#include "audio/playback/ArrangerPlayer.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "library/SoundLibraryStore.h"
#include "library/SoundResolver.h"
#include "model/document/RecordName.h"
#include "model/mixer/PanScale.h"
#include "platform/Unicode.h"

namespace qarn {

namespace ai_mix_commands_detail {

using ai_mix_targets::isMasterAlias;
using ai_mix_targets::levelText;

// Searches only the arrangement's `tracks` list; commands that may also address audio tracks use
// resolveAnyTrackID instead. A missing reference and an unknown one both give nullopt.
std::optional<std::string> midiTrackID(const AISession& session, const AICommand& command) {
    const auto reference = command.track();
    if (!reference) return std::nullopt;
    return ArrangementQuery::resolveTrackID(*reference, session.arranger.arrangement().tracks);
}

// Accepts a missing name, so callers can pass an optional parameter straight in and test only the
// result.
std::optional<std::string> namedBus(const AISession& session, const std::optional<std::string>& name) {
    return name ? session.arranger.busID(*name) : std::nullopt;
}

}  // namespace ai_mix_commands_detail

// Gives null when there is no player or when the player does not implement LiveMixControls, so the
// result must be tested before use.
LiveMixControls* AISession::liveMix() const { return dynamic_cast<LiveMixControls*>(player.get()); }

// --- Track controls ----------------------------------------------------------------------------

std::optional<ApplyOutcome> AISession::applyTrackControlCommand(const AICommand& command) {
    namespace d = ai_mix_commands_detail;
    // Each branch only fills `outcome`, and the shared tail then logs a failure or calls onSync.
    // Returning early from a branch would skip that tail. Actions outside the five get nullopt,
    // meaning not handled.
    const std::string& action = command.action();
    if (action != "muteTrack" && action != "soloTrack" && action != "setInstrument" && action != "setVolume" &&
        action != "setPan")
        return std::nullopt;
    const auto reference = command.track();
    // setInstrument gives a MIDI track its sound; the mix controls reach audio tracks too.
    const auto trackID = action == "setInstrument" ? d::midiTrackID(*this, command) : resolveAnyTrackID(command);
    // The same reference is looked up both as a track and as a bus. The branches below test audio
    // track, then other track, then bus, so a name that fits a track and a bus reaches the track.
    // The volume and pan branches try the master aliases last.
    const bool audio = trackID && arranger.audioTrackIndex(*trackID).has_value();
    const auto busID = d::namedBus(*this, reference);
    ApplyOutcome outcome;
    if (action == "muteTrack" || action == "soloTrack") {
        const bool mute = action == "muteTrack";
        const char* flagKey = mute ? "muted" : "solo";
        const auto flag = command.boolean(flagKey);
        // The flag is checked before the target, so a missing flag is reported as such even when
        // the name is wrong too.
        if (!flag) {
            outcome = ApplyOutcome::failed(action + "：轨道或 " + flagKey + " 参数无效");
        } else if (audio) {
            // The command speaks of `muted` but tracks store whether they are enabled, so the
            // value is inverted: muted = true calls setAudioTrackEnabled with false. Buses take
            // the muted flag as it is.
            mute ? arranger.setAudioTrackEnabled(*trackID, !*flag) : arranger.setAudioTrackSolo(*trackID, *flag);
            outcome = ApplyOutcome::succeeded();
        } else if (trackID) {
            // A player with live controls hears the change at once, and the arrangement is updated
            // after it. Without such a player only the arrangement changes, and the command still
            // succeeds.
            if (auto* live = liveMix()) mute ? live->setMute(*flag, *trackID) : live->setSolo(*flag, *trackID);
            if (const auto index = arranger.trackIndex(*trackID)) {
                // Like the mixer's own switches: no undo step; the turn's anchor holds it.
                Arrangement next = arranger.arrangement();
                Track& track = next.tracks[*index];
                mute ? (void)(track.isEnabled = !*flag) : (void)(track.isSolo = *flag);
                arranger.setArrangement(std::move(next));
            }
            outcome = ApplyOutcome::succeeded();
        } else if (busID) {
            mute ? arranger.setBusMuted(*busID, *flag) : arranger.setBusSolo(*busID, *flag);
            outcome = ApplyOutcome::succeeded();
        } else {
            outcome = ApplyOutcome::failed(action + "：轨道/总线名或 " + flagKey + " 参数无效");
        }
    } else if (action == "setInstrument") {
        const auto sound = command.string("sound");
        if (!sound || sound->empty() || !trackID) {
            // At most five candidates are asked for. No match is a failure that points the model
            // to the sound list, so it can retry with a name that exists.
            outcome = ApplyOutcome::failed("setInstrument：轨道或 sound（音色名）参数无效");
        } else if (const auto candidates = SoundResolver::resolve(*sound, SoundLibraryStore::shared().allSounds(), 5);
                   candidates.empty()) {
            outcome = ApplyOutcome::failed("setInstrument：未找到音色「" + *sound +
                                           "」——用 getInfo soundList 查可用音色清单");
        } else {
            if (const auto index = arranger.trackIndex(*trackID)) {
                // The first candidate is used even when several fit. The others appear only in the
                // debug log, and the model is not told of them.
                arranger.setTrackInstrument(static_cast<int64_t>(*index), candidates.front().id);
                if (candidates.size() > 1) {
                    std::string others;
                    // Starts at 1 because candidate 0 was chosen. For candidates X, A and B the
                    // text is "A/B", with the slash added from the second name on.
                    for (size_t i = 1; i < candidates.size(); ++i) others += (i > 1 ? "/" : "") + candidates[i].name;
                    AIDebug::log("setInstrument 多候选「" + *sound + "」→「" + candidates.front().name + "」其他：" +
                                 others);
                }
            }
            outcome = ApplyOutcome::succeeded();
        }
    } else if (action == "setVolume") {
        const auto volume = command.real("volume");
        if (!volume) {
            outcome = ApplyOutcome::failed("setVolume：volume 参数无效");
        } else {
            // Limited before the target is chosen, so each kind of target gets the same range and
            // the answer reports the stored value. A request for 20 is written and reported as 6
            // dB.
            const float level = clampedMixValue(static_cast<float>(*volume), -120.0f, 6.0f);
            // The label doubles as the sign that a target was found. Each branch that writes a
            // level sets it, and if it is still empty at the end nothing was written and the
            // command fails.
            std::optional<std::string> label;
            if (audio) {
                arranger.setAudioTrackVolume(*trackID, level);
                label = trackDisplayName(*trackID);
            } else if (trackID) {
                arranger.setTrackVolume(*trackID, level);
                label = trackDisplayName(*trackID);
            } else if (busID) {
                arranger.setBusVolume(*busID, level);
                label = "总线「" + *reference + "」";
            } else if (reference && d::isMasterAlias(*reference)) {
                // The master level goes to the arranger and, when a player exists, also directly
                // to that player. This branch is reached only if the reference matched no track
                // and no bus.
                arranger.setMasterVolume(level);
                if (player) player->setMasterVolumeDb(level);
                label = "主总线";
            }
            outcome = label ? ApplyOutcome::succeeded("已设音量 " + *label + " → " + d::levelText(level) + " dB")
                            : ApplyOutcome::failed("setVolume：轨道/总线名（或 master 主总线）或 volume 参数无效");
        }
    } else {  // setPan
        const auto pan = command.real("pan");
        if (!pan) {
            outcome = ApplyOutcome::failed("setPan：pan 参数无效");
        } else {
            // Held to the pan range like every other pan writer, so the answer shows what was stored.
            const float value = clampedMixValue(static_cast<float>(*pan), -100.0f, 100.0f);
            // As with volume, an unset label means that no target took the value. There is no
            // master branch here, because the master has no pan.
            std::optional<std::string> label;
            if (audio) {
                arranger.setAudioTrackPan(*trackID, value);
                label = trackDisplayName(*trackID);
            } else if (trackID) {
                arranger.setTrackPan(*trackID, value);
                label = trackDisplayName(*trackID);
            } else if (busID) {
                arranger.setBusPan(*busID, value);
                label = "总线「" + *reference + "」";
            }
            // The master alias is tested only after the label, so a track or bus that happens to
            // carry such a name is panned normally. The alias gets its own refusal, which tells
            // the model to pan the tracks or buses instead.
            if (label) outcome = ApplyOutcome::succeeded("已设声像 " + *label + " → " + PanScale::display(value));
            else if (reference && d::isMasterAlias(*reference))
                outcome = ApplyOutcome::failed("setPan：主总线没有声像（单声道和）——如要偏置请在分轨/总线上设");
            else outcome = ApplyOutcome::failed("setPan：轨道/总线名或 pan 参数无效");
        }
    }
    // onSync follows successful commands only. A refusal goes to the debug log and to the model
    // through the returned outcome.
    if (!outcome.success) AIDebug::log("TD-641.4A 工具参数/轨道无效：" + outcome.message.value_or(""));
    else if (onSync) onSync();
    return outcome;
}

// --- Bus routing -------------------------------------------------------------------------------

ApplyOutcome AISession::applyBusRoutingToolCommand(const AICommand& command) {
    namespace d = ai_mix_commands_detail;
    const std::string& action = command.action();
    // Calls onSync and builds the answer in one go, so it must be used only after the arranger has
    // accepted the change. Refusals return ApplyOutcome::failed directly and trigger no sync.
    const auto succeed = [&](std::string text) {
        if (onSync) onSync();
        return ApplyOutcome::succeeded(std::move(text));
    };
    if (action == "addBus") {
        const auto given = command.string("name");
        if (!given) return ApplyOutcome::failed("addBus：name 参数无效");
        // Cleaned before it is stored, so the answer quotes the name the bus really has, which may
        // differ from the one the model sent. A name that is empty after cleaning is refused by
        // addBus, just like a duplicate.
        const std::string name = RecordName::cleaned(*given);
        if (!arranger.addBus(name))
            return ApplyOutcome::failed("addBus：总线名「" + name + "」已存在（全工程唯一）或为空");
        return succeed("已建总线「" + name + "」");
    }
    if (action == "removeBus") {
        const auto name = command.string("name");
        const auto busID = d::namedBus(*this, name);
        if (!busID) return ApplyOutcome::failed("removeBus：总线不存在（名字需全工程唯一匹配）");
        // A bus that tracks still route or send to is not removed. The refusal lists those tracks,
        // for example "Drums、Bass", so the model knows which references to clear first.
        if (const auto users = arranger.trackNamesReferencing(*busID); !users.empty()) {
            std::string joined;
            for (const std::string& user : users) joined += (joined.empty() ? "" : "、") + user;
            return ApplyOutcome::failed("removeBus：总线「" + *name + "」正被 " + joined +
                                        " 路由/send 引用，请先清除引用");
        }
        if (!arranger.removeBus(*busID)) return ApplyOutcome::failed("removeBus：删除失败");
        return succeed("已删除总线「" + *name + "」");
    }
    // Checked before the track is resolved, so an unknown action is reported as that and not as a
    // missing track. From here on exactly three actions remain, and the last lines of the method
    // can assume removeSend.
    if (action != "setTrackOutput" && action != "setSend" && action != "removeSend")
        return ApplyOutcome::failed("未知 action");

    const auto trackID = resolveAnyTrackID(command);
    if (!trackID) return ApplyOutcome::failed(action + "：轨道不存在");
    if (action == "setTrackOutput") {
        const auto bus = command.string("bus");
        if (!bus) return ApplyOutcome::failed("setTrackOutput：bus 参数无效");
        // An unset ID stands for the master output. The English word matches in any letter case,
        // the Chinese one only exactly. A bus that cannot be found must therefore fail here,
        // because passing its empty ID on would route the track to the master.
        std::optional<std::string> busID;
        if (unicode::lowercased(*bus) != "master" && *bus != "主总线") {
            busID = arranger.busID(*bus);
            if (!busID) return ApplyOutcome::failed("setTrackOutput：总线「" + *bus + "」不存在");
        }
        if (!arranger.setTrackOutputBus(*trackID, busID)) return ApplyOutcome::failed("setTrackOutput：写入失败");
        // Starts as the master's label and is replaced by the stored name of the chosen bus, so
        // the answer shows the project's spelling and not the model's.
        std::string label = "主总线";
        if (busID) {
            for (const MixBus& stored : arranger.arrangement().buses)
                if (stored.id.string() == *busID) label = stored.name;
        }
        return succeed("已设输出 → " + label);
    }
    // A missing bus parameter becomes "?", which is used for the lookup and is also what the
    // refusal shows.
    const std::string busText = command.string("bus").value_or("?");
    const auto busID = arranger.busID(busText);
    if (!busID) return ApplyOutcome::failed(action + "：总线「" + busText + "」不存在");
    if (action == "setSend") {
        const auto amount = command.real("amount");
        if (!amount) return ApplyOutcome::failed("setSend：amount 参数无效（dB：-60~+6，0=原样）");
        // The limited level is both stored and reported, so a request for 10 is answered with 6
        // dB. The lower limit of -120 is wider than the -60 named in the refusal text above.
        const float level = clampedMixValue(static_cast<float>(*amount), -120.0f, 6.0f);
        if (!arranger.setTrackSend(*trackID, *busID, level)) return ApplyOutcome::failed("setSend：写入失败");
        return succeed("已设 send →「" + busText + "」" + d::levelText(level) + " dB");
    }
    // A false result is reported as the track having no send to this bus, so removing the same
    // send twice fails the second time.
    if (!arranger.removeTrackSend(*trackID, *busID))
        return ApplyOutcome::failed("removeSend：该轨没有指向此总线的 send");
    return succeed("已删除 send →「" + busText + "」");
}

// --- Track versions ----------------------------------------------------------------------------

ApplyOutcome AISession::applyTrackVersionCommand(const AICommand& command) {
    namespace d = ai_mix_commands_detail;
    const std::string& action = command.action();
    // Resolved with the MIDI-only lookup, so an audio track's name is answered as a missing track
    // in both actions.
    const auto trackID = d::midiTrackID(*this, command);
    if (action == "createTrackVersion") {
        if (!trackID) return ApplyOutcome::failed("错误：createTrackVersion 轨道不存在");
        std::optional<std::string> name = command.string("name");
        if (name) name = RecordName::cleaned(*name);
        // A name that is empty after cleaning counts as no name at all. The answer below uses the
        // version's displayName(), so it has a label in that case too.
        if (name && name->empty()) name.reset();
        const auto version = arranger.saveTrackVersion(*trackID, TrackVersion::Source::ai, name);
        if (!version) return ApplyOutcome::failed("错误：打点失败（版本可能已达上限）");
        if (onSync) onSync();
        return ApplyOutcome::succeeded("已打点：" + trackDisplayName(*trackID) + " → 版本「" + version->displayName() +
                                       "」");
    }
    if (action != "switchTrackVersion") return ApplyOutcome::failed("未知 action");
    // A resolved ID is not enough, since the version list is reached through the track's position.
    // Both a failed lookup and a missing position end in the same refusal.
    const auto index = trackID ? arranger.trackIndex(*trackID) : std::nullopt;
    if (!index) return ApplyOutcome::failed("错误：switchTrackVersion 轨道不存在");
    const auto name = command.string("name");
    if (!name) return ApplyOutcome::failed("错误：未找到版本「?」");
    for (const TrackVersion& version : arranger.arrangement().tracks[*index].versions) {
        // Versions are matched by the exact text that displayName() gives, the same text
        // createTrackVersion reports. If several versions show the same name, the first in the
        // list is used.
        if (version.displayName() != *name) continue;
        // The ID is copied because `version` refers into the track's own list, which the switch
        // can change. For the same reason the loop returns right after the switch and does not go
        // on over that list.
        const UUID versionID = version.id;
        if (!arranger.switchTrackVersion(*trackID, versionID)) return ApplyOutcome::failed("错误：切换失败");
        if (onSync) onSync();
        return ApplyOutcome::succeeded("已切换到版本「" + *name + "」（自动生成回退版本）");
    }
    return ApplyOutcome::failed("错误：未找到版本「" + *name + "」");
}

}  // namespace qarn
