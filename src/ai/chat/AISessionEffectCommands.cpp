// The assistant's insert-effect edits: chains of MIDI tracks, of a layered track's own bus, of
// buses and of the master. Structural changes go through the arranger's undoable operations;
// parameter, mix and bypass values are written into the document and pushed live at once, since
// the engine rebuilds a playing chain only when its sequence of effect kinds changes.
#include "ai/chat/AIMixTargets.h"
#include "ai/chat/AISession.h"
#include "ai/tools/ShapeToEQService.h"
#include "analysis/EQCurveFitter.h"
#include "arranger/Arranger.h"
#include "audio/mix/LiveMixControls.h"
#include "edit/ArrangementQuery.h"
#include "edit/EffectParamDefs.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/mixer/EffectChainPreset.h"
#include "model/mixer/EffectEQBandParams.h"
#include "platform/Numeric.h"

namespace qarn {

namespace ai_effect_commands_detail {

// Turns the target text of a command into one effect chain, then edits that chain in the document
// and, where a value can be heard at once, in the live mix controls. resolveTarget finds the
// place, a ChainRef carries it on, and chainOf picks the matching slot list out of whichever
// Arrangement it is given. Value writes copy the document, change one slot and set the copy back,
// so indices must be checked first and references into the old document must not be used
// afterwards. applyEffectCommand answers the plain effect actions, while applyShapeToEQCommand
// first works out a plan from a snapshot of the chain and then merges it into an equaliser slot.
constexpr const char* targetHint = "」——轨道名/编号、总线名，或 master（主总线）";
// Goes with the commands that let resolveTarget strip "bus:"; the shorter hint is for those that
// do not. Both hints begin with the closing bracket of the quoted target, which the caller opens.
constexpr const char* prefixedTargetHint = "」——轨道名/编号、总线名（或 bus:总线名）、master（主总线）";

// The chain a command addresses. A layered parent's effects live on its dedicated bus.
struct EffectTarget {
    // parentBus keeps both indices, because the edit goes to the bus while the reply names the
    // track. parentBusFailed is separate from notFound so that the refusal can say the track
    // exists but its bus could not be set up.
    enum class Kind { track, audioTrack, parentBus, bus, master, notFound, parentBusFailed };
    Kind kind = Kind::notFound;
    // Indexes the audio tracks when the kind is audioTrack, otherwise the MIDI tracks. It carries
    // no meaning for bus, master and notFound, where it stays 0.
    size_t trackIndex = 0;
    size_t busIndex = 0;
    std::string busID;
};

// The position of the audio track a reference names, as the assistant's contexts number and name it.
std::optional<size_t> audioTrackIndex(const Arranger& arranger, const std::string& text) {
    const Arrangement& arrangement = arranger.arrangement();
    const auto id = ArrangementQuery::resolveAnyTrackID(text, arrangement.tracks, arrangement.audioTracks);
    // The lookup above covers both lists, so the identifier may belong to a MIDI track; asking the
    // arranger for an audio position filters that case out.
    return id ? arranger.audioTrackIndex(*id) : std::nullopt;
}

// Tried as a MIDI track, then an audio track, then a bus name (after a leading "bus:" when
// `stripBusPrefix`), then the master aliases (on the text as given).
EffectTarget resolveTarget(Arranger& arranger, const std::string& text, bool stripBusPrefix) {
    using Kind = EffectTarget::Kind;
    // An ordinary track is addressed by its own chain. For a layered parent the search ends here
    // as well, even on failure, so its name is never tried as a bus.
    if (const auto index = ArrangementQuery::resolveTrackIndex(text, arranger.arrangement().tracks)) {
        const Track& track = arranger.arrangement().tracks[*index];
        if (!track.isAggregate) return {Kind::track, *index, 0, {}};
        // The call may set the bus up, as the refusal texts suggest, so the index is looked up
        // only afterwards. `track` is not read again after it, since a changed document could
        // leave that reference stale.
        const auto busID = arranger.parentEffectBus(track.id.string());
        const auto busIndex = busID ? arranger.busesIndex(*busID) : std::nullopt;
        if (!busIndex) return {Kind::parentBusFailed, *index, 0, {}};
        return {Kind::parentBus, *index, *busIndex, *busID};
    }
    if (const auto index = audioTrackIndex(arranger, text)) return {Kind::audioTrack, *index, 0, {}};
    std::string_view name = text;
    // With stripping on, "bus:Drums" is looked up as "Drums"; with it off, the whole text has to
    // be the bus name. The view points into `text` and is used only within the function.
    if (stripBusPrefix && name.starts_with("bus:")) name.remove_prefix(4);
    // Buses come before the master aliases, so a bus whose name equals an alias wins. An
    // identifier without a position in the bus list falls through to the master test.
    if (const auto busID = arranger.busID(name)) {
        if (const auto busIndex = arranger.busesIndex(*busID)) return {Kind::bus, 0, *busIndex, *busID};
    }
    if (ai_mix_targets::isMasterAlias(text)) return {Kind::master, 0, 0, {}};
    return {Kind::notFound, 0, 0, {}};
}

// One chain as the parameter and mix writes see it.
struct ChainRef {
    // Has no kind for a layered parent: its dedicated bus is edited like every other bus, and only
    // the label in the texts differs.
    enum class Kind { track, audioTrack, bus, master };
    Kind kind = Kind::track;
    // Position in the list that `kind` selects, valid only for the document state it was taken
    // from. The master chain does not use it.
    size_t index = 0;
    std::string id;     // track or bus identifier text
    std::string label;  // track label, or the bus label of the texts
    // The reference as the command gave it, used in the log line for an unknown key on a track. It
    // stays empty for buses and the master.
    std::string targetText;
};

// Does not check the index; the caller must have it from the same state of the document. The
// result refers into `arrangement` and lives no longer than that does.
std::vector<EffectSlot>& chainOf(Arrangement& arrangement, const ChainRef& ref) {
    switch (ref.kind) {
        case ChainRef::Kind::track: return arrangement.tracks[ref.index].effects;
        case ChainRef::Kind::audioTrack: return arrangement.audioTracks[ref.index].effects;
        case ChainRef::Kind::bus: return arrangement.buses[ref.index].effects;
        case ChainRef::Kind::master: break;
    }
    return arrangement.masterEffects;
}

// The cast only serves to share the switch above. Nothing is written through it, and the result is
// const again.
const std::vector<EffectSlot>& chainOf(const Arrangement& arrangement, const ChainRef& ref) {
    return chainOf(const_cast<Arrangement&>(arrangement), ref);
}

// Slots count from 0 in commands and from 1 in the texts: moduleIndex 4 on a chain of three reads
// as slot 5 missing, three in total.
std::string slotRefusal(const std::string& action, const ChainRef& ref, int64_t moduleIndex, size_t count) {
    std::string where;
    switch (ref.kind) {
        case ChainRef::Kind::track:
        case ChainRef::Kind::audioTrack: where = "该轨"; break;
        case ChainRef::Kind::bus: where = ref.label + " "; break;
        case ChainRef::Kind::master: where = "主链"; break;
    }
    return action + "：槽号 " + std::to_string(moduleIndex + 1) + " 不存在（" + where + "共 " + std::to_string(count) +
           " 槽）";
}

// A slot without a built-in type gets the general word for an effect, so the text never has an
// empty name.
std::string slotName(const EffectSlot& slot) {
    if (const auto type = slot.builtinType()) return std::string(displayName(*type));
    return "效果器";
}

// A track label is put in brackets here, but a bus label arrives complete, such as "FX 轨「Reverb」",
// and must not be bracketed twice.
std::string feedbackHead(const ChainRef& ref, int64_t moduleIndex) {
    const std::string slot = "槽 " + std::to_string(moduleIndex + 1);
    switch (ref.kind) {
        case ChainRef::Kind::track:
        case ChainRef::Kind::audioTrack: return "已设轨道「" + ref.label + "」" + slot;
        case ChainRef::Kind::bus: return "已设" + ref.label + slot;
        case ChainRef::Kind::master: break;
    }
    return "已设主总线" + slot;
}

// Does nothing without live controls, so the document write stands alone. MIDI and audio tracks
// share one call because the identifier tells them apart; the master needs none.
void pushParam(LiveMixControls* live, const ChainRef& ref, int64_t moduleIndex, const std::string& key, float value) {
    if (!live) return;
    switch (ref.kind) {
        case ChainRef::Kind::track:
        case ChainRef::Kind::audioTrack: live->pushEffectParam(ref.id, moduleIndex, key, value); return;
        case ChainRef::Kind::bus: live->pushBusEffectParam(ref.id, moduleIndex, key, value); return;
        case ChainRef::Kind::master: live->pushMasterEffectParam(moduleIndex, key, value); return;
    }
}

// Writes one value into the slot; no undo step of its own (the turn's anchor holds it).
void writeParam(Arranger& arranger, const ChainRef& ref, int64_t moduleIndex, const std::string& key, float value) {
    // Works on a full copy, which replaces the document when done. The slot index is not checked
    // here, so callers must do that first. References into the previous document's chains should
    // be treated as dead after the call.
    Arrangement next = arranger.arrangement();
    EffectSlot& slot = chainOf(next, ref)[static_cast<size_t>(moduleIndex)];
    slot = slot.withParam(key, value);
    arranger.setArrangement(std::move(next));
}

// Refuses before it writes: first a slot out of range, then a key the effect does not have. After
// that the value is clamped, stored in the document and pushed live, and the reply quotes the
// stored value rather than the requested one.
ApplyOutcome writeEffectParam(AISession& session, const ChainRef& ref, int64_t moduleIndex, const std::string& key,
                              double value) {
    const std::vector<EffectSlot>& chain = chainOf(session.arranger.arrangement(), ref);
    // A chain of three accepts 0 to 2. The sign is tested before the cast, because a negative
    // number turns into a huge unsigned one.
    if (moduleIndex < 0 || static_cast<size_t>(moduleIndex) >= chain.size())
        return ApplyOutcome::failed(slotRefusal("setEffectParam", ref, moduleIndex, chain.size()));
    // Copied, because writeParam replaces the document that `chain` refers to. The copy also keeps
    // the parameters as they were before the write, which the equaliser step below passes on.
    const EffectSlot slot = chain[static_cast<size_t>(moduleIndex)];
    const std::string module = " module=" + std::to_string(moduleIndex) + " key=" + key;
    // The lookup depends on the slot as well as the key, so a key that one effect accepts can be
    // refused on another.
    const auto def = EffectParamDefs::def(slot, key);
    if (!def) {
        std::string slotText = "槽 ";
        switch (ref.kind) {
            case ChainRef::Kind::track:
            case ChainRef::Kind::audioTrack:
                Logger::warn("[AI] 效果参数 key 不存在，已拒绝: track=" + ref.targetText + module);
                break;
            case ChainRef::Kind::bus:
                Logger::warn("[AI] 总线效果参数 key 不存在，已拒绝: bus=" + ref.label + module);
                break;
            case ChainRef::Kind::master:
                Logger::warn("[AI] 主链效果参数 key 不存在，已拒绝: master" + module);
                slotText = "主链槽 ";
                break;
        }
        return ApplyOutcome::failed("setEffectParam：key「" + key + "」不在" + slotText +
                                    std::to_string(moduleIndex + 1) + "「" + slotName(slot) + "」参数表");
    }
    // Narrowed to float before the comparison. Otherwise a value such as 0.1, which differs
    // between double and float, would be logged as clamped although it lies within the range.
    const float requested = static_cast<float>(value);
    // With a range of 0 to 10, -3 becomes 0 and 12 becomes 10. The test is written so that a value
    // that is not a number fails it and becomes the minimum.
    float written = def->minValue <= requested ? requested : def->minValue;
    written = written < def->maxValue ? written : def->maxValue;
    if (written != requested) {
        const bool track = ref.kind == ChainRef::Kind::track || ref.kind == ChainRef::Kind::audioTrack;
        const char* prefix = track                             ? "[AI] 效果参数越界已钳制: "
                             : ref.kind == ChainRef::Kind::bus ? "[AI] 总线效果参数越界已钳制: "
                                                               : "[AI] 主链效果参数越界已钳制: ";
        Logger::warn(prefix + key + "=" + realText(value) + " → " + floatText(written) + "（按参数表范围）");
    }
    // The document is written before the live controls, with the same clamped value, so a later
    // rebuild of the chain starts from what is already heard.
    writeParam(session.arranger, ref, moduleIndex, key, written);
    LiveMixControls* live = session.liveMix();
    pushParam(live, ref, moduleIndex, key, written);
    std::string text = feedbackHead(ref, moduleIndex) + " " + key + "=" + floatText(written);
    // Setting an equaliser value can call for further enabling keys. Which ones follows from the
    // key, the clamped value and the parameters before the write. Each takes the same two steps as
    // the main value and is named in the reply, so the side effect is visible.
    if (slot.builtinType() == EffectType::eq) {
        for (const auto& [enableKey, enableValue] : EffectEQBandParams::autoEnablePayload(key, written, slot.params)) {
            writeParam(session.arranger, ref, moduleIndex, enableKey, enableValue);
            pushParam(live, ref, moduleIndex, enableKey, enableValue);
            text += "（" + enableKey + "=1 连带启用）";
        }
    }
    return ApplyOutcome::succeeded(std::move(text));
}

// Stores `mix` as given. applyEffectCommand limits it to 0 to 1 beforehand; other callers have to
// bring a value in range themselves.
ApplyOutcome writeEffectMix(AISession& session, const ChainRef& ref, int64_t moduleIndex, float mix) {
    const std::vector<EffectSlot>& chain = chainOf(session.arranger.arrangement(), ref);
    if (moduleIndex < 0 || static_cast<size_t>(moduleIndex) >= chain.size())
        return ApplyOutcome::failed(slotRefusal("setEffectMix", ref, moduleIndex, chain.size()));
    Arrangement next = session.arranger.arrangement();
    chainOf(next, ref)[static_cast<size_t>(moduleIndex)].mix = mix;
    session.arranger.setArrangement(std::move(next));
    // The document already holds the value here, so a session without live controls loses nothing
    // but the immediate change in sound.
    if (LiveMixControls* live = session.liveMix()) {
        switch (ref.kind) {
            case ChainRef::Kind::track:
            case ChainRef::Kind::audioTrack: live->setEffectMix(ref.id, moduleIndex, mix); break;
            case ChainRef::Kind::bus: live->setBusEffectMix(ref.id, moduleIndex, mix); break;
            case ChainRef::Kind::master: live->setMasterEffectMix(moduleIndex, mix); break;
        }
    }
    // Comes last, so a listener finds the new value in the document and in the live controls.
    if (session.onSync) session.onSync();
    return ApplyOutcome::succeeded(feedbackHead(ref, moduleIndex) + " 干湿 " + floatText(mix));
}

// The index must be valid for the current document; neither this helper nor the two below check
// it. The label is worked out once, so later texts do not look the track up again.
ChainRef trackChain(const AISession& session, size_t trackIndex, const std::string& targetText) {
    return {ChainRef::Kind::track, trackIndex, session.arranger.arrangement().tracks[trackIndex].id.string(),
            session.effectTargetTrackLabel(trackIndex), targetText};
}

ChainRef audioTrackChain(const AISession& session, size_t audioIndex, const std::string& targetText) {
    const AudioTrackItem& track = session.arranger.arrangement().audioTracks[audioIndex];
    return {ChainRef::Kind::audioTrack, audioIndex, track.id.string(), track.name, targetText};
}

// `busLabel` is the wording for replies, not the bare bus name. The reference text stays empty
// because the log lines for buses use the label.
ChainRef busChain(const AISession& session, size_t busIndex, const std::string& busLabel) {
    return {ChainRef::Kind::bus, busIndex, session.arranger.arrangement().buses[busIndex].id.string(), busLabel, {}};
}

ChainRef masterChain() { return {ChainRef::Kind::master, 0, {}, {}, {}}; }

// Joined from the list of implemented types, so the refusal of addEffect offers exactly those and
// follows the list when it grows.
std::string implementedTypeNames() {
    std::string names;
    for (EffectType type : effect_type::implemented) names += (names.empty() ? "" : "/") + std::string(toString(type));
    return names;
}

// Returns a copy of the name, which stays valid if the document is replaced afterwards.
std::string busName(const Arranger& arranger, size_t busIndex) { return arranger.arrangement().buses[busIndex].name; }

}  // namespace ai_effect_commands_detail

// A custom name wins over the name of the track's sound. The index is not checked.
std::string AISession::effectTargetTrackLabel(size_t trackIndex) const {
    const Track& track = arranger.arrangement().tracks[trackIndex];
    if (track.customName) return *track.customName;
    return TrackSoundResolver::name(track, SoundLibraryStore::shared());
}

// For callers that already know the bus, without target resolution. The bus index must fit the
// current document; the slot index and the key are checked further on and refused with a text.
ApplyOutcome AISession::setBusEffectParam(size_t busIndex, const std::string& busLabel, int64_t moduleIndex,
                                          const std::string& key, double value) {
    namespace d = ai_effect_commands_detail;
    return d::writeEffectParam(*this, d::busChain(*this, busIndex, busLabel), moduleIndex, key, value);
}

// Needs no index or label for the chain, as there is one master. Refusal and clamping are the same
// as for a bus.
ApplyOutcome AISession::setMasterEffectParamAtIndex(int64_t moduleIndex, const std::string& key, double value) {
    namespace d = ai_effect_commands_detail;
    return d::writeEffectParam(*this, d::masterChain(), moduleIndex, key, value);
}

// Hands `mix` on without limiting it, unlike the path through applyEffectCommand.
ApplyOutcome AISession::setBusEffectMixAtIndex(size_t busIndex, const std::string& busLabel, int64_t moduleIndex,
                                               float mix) {
    namespace d = ai_effect_commands_detail;
    return d::writeEffectMix(*this, d::busChain(*this, busIndex, busLabel), moduleIndex, mix);
}

// An empty result means the action is not an effect action, and applyCommandCore then tries its
// next handler. Once an action is recognised, each path returns an outcome, so a wrong argument
// gets a specific refusal instead of the general one.
std::optional<ApplyOutcome> AISession::applyEffectCommand(const AICommand& command) {
    namespace d = ai_effect_commands_detail;
    using Kind = d::EffectTarget::Kind;
    const std::string& action = command.action();
    const auto target = command.track();
    // Notifies after the document has changed and before the outcome is returned. The parameter
    // and mix actions do not use it: they return what their write functions report.
    const auto succeed = [&](std::string text) {
        if (onSync) onSync();
        return ApplyOutcome::succeeded(std::move(text));
    };

    // Both actions share target resolution and the closing texts. They differ in what is checked
    // first and in whether one slot or a whole preset is appended.
    if (action == "addEffect" || action == "applyEffectPreset") {
        const bool add = action == "addEffect";
        std::optional<EffectType> type;
        std::optional<EffectChainPreset> preset;
        if (add) {
            const auto typeText = command.string("type");
            // An unknown type name leaves `type` empty, so it is refused in the same way as a
            // missing one, with the list of usable names.
            if (typeText) type = fromString<EffectType>(*typeText);
            if (!target || !type)
                return ApplyOutcome::failed("addEffect：track 或 type 参数无效（type 可用：" +
                                            d::implementedTypeNames() + "）");
        } else {
            const auto presetText = command.string("preset");
            if (presetText) preset = EffectChainPreset::builtIn(*presetText);
            if (!target || !preset) return ApplyOutcome::failed("applyEffectPreset：track 或 preset 参数无效");
        }
        // Runs only after type or preset has proved valid, because resolving a layered parent may
        // already set up its bus. The "bus:" prefix is not stripped for these two actions, which
        // is why the shorter hint follows.
        const d::EffectTarget resolved = d::resolveTarget(arranger, *target, false);
        if (resolved.kind == Kind::notFound)
            return ApplyOutcome::failed(action + "：未找到落点「" + *target + d::targetHint);
        if (resolved.kind == Kind::parentBusFailed) return ApplyOutcome::failed(action + "：父轨专属总线建立失败");

        // Taken after resolveTarget, which may have changed the document. It is read only up to
        // the setters below; the reply texts fetch the document again.
        const Arrangement& doc = arranger.arrangement();
        std::string head;
        if (add) {
            const EffectSlot slot(*type);
            head = "已挂「" + std::string(displayName(*type)) + "」";
            // Both bus kinds go through the bus identifier. The default can only be the master,
            // since the two failure kinds have already returned.
            switch (resolved.kind) {
                case Kind::track: arranger.addEffect(static_cast<int64_t>(resolved.trackIndex), slot); break;
                case Kind::audioTrack: arranger.addAudioEffect(static_cast<int64_t>(resolved.trackIndex), slot); break;
                case Kind::parentBus:
                case Kind::bus: arranger.addBusEffect(resolved.busID, slot); break;
                default: arranger.addMasterEffect(slot); break;
            }
        } else {
            // Counts the slots of the preset, not of the resulting chain: a preset of three on a
            // chain of two reads "3 槽" although five slots result.
            head = "已套链「" + preset->name + "」（" + std::to_string(preset->slots.size()) + " 槽）";
            // Appends behind the existing effects instead of replacing them. The chain comes in by
            // value, so the document stays untouched until the setter receives the finished list
            // as one edit. freshSlots is asked on each use rather than the preset's own slots
            // being copied.
            const auto appended = [&](std::vector<EffectSlot> chain) {
                for (EffectSlot& slot : preset->freshSlots()) chain.push_back(std::move(slot));
                return chain;
            };
            switch (resolved.kind) {
                case Kind::track:
                    arranger.setTrackEffects(static_cast<int64_t>(resolved.trackIndex),
                                             appended(doc.tracks[resolved.trackIndex].effects));
                    break;
                case Kind::audioTrack:
                    arranger.setAudioEffects(static_cast<int64_t>(resolved.trackIndex),
                                             appended(doc.audioTracks[resolved.trackIndex].effects));
                    break;
                case Kind::parentBus:
                case Kind::bus:
                    arranger.setBusEffects(resolved.busID, appended(doc.buses[resolved.busIndex].effects));
                    break;
                default: arranger.setMasterEffects(appended(doc.masterEffects)); break;
            }
        }
        switch (resolved.kind) {
            case Kind::track: return succeed(head + "→ 轨道「" + effectTargetTrackLabel(resolved.trackIndex) + "」");
            case Kind::audioTrack:
                return succeed(head + "→ 轨道「" + arranger.arrangement().audioTracks[resolved.trackIndex].name + "」");
            case Kind::parentBus: {
                // Looked up again by identifier, as the stored position dates from before the
                // edit. If the bus cannot be found, the reply has an empty name instead of reading
                // past the list.
                const auto busIndex = arranger.busesIndex(resolved.busID);
                return succeed(head + "→ 轨道「" + effectTargetTrackLabel(resolved.trackIndex) + "」专属总线「" +
                               (busIndex ? d::busName(arranger, *busIndex) : "") + "」");
            }
            case Kind::bus: return succeed(head + "→ FX 轨「" + *target + "」");
            default: return succeed(head + "→ 主总线");
        }
    }

    if (action == "clearEffects") {
        if (!target) return ApplyOutcome::failed("clearEffects：track 参数无效");
        const auto index = ArrangementQuery::resolveTrackIndex(*target, arranger.arrangement().tracks);
        // MIDI tracks are tried first, audio tracks only when none matches.
        if (!index) {
            const auto audio = d::audioTrackIndex(arranger, *target);
            if (!audio) return ApplyOutcome::failed("clearEffects：未找到轨道「" + *target + "」");
            arranger.setAudioEffects(static_cast<int64_t>(*audio), {});
            return succeed("已清空轨道「" + arranger.arrangement().audioTracks[*audio].name + "」效果链");
        }
        std::string note;
        // A layered parent can have effects in two places, on its dedicated bus and in its own
        // chain, and both are emptied.
        if (arranger.arrangement().tracks[*index].isAggregate) {
            const auto busID = arranger.parentEffectBus(arranger.arrangement().tracks[*index].id.string());
            const auto busIndex = busID ? arranger.busesIndex(*busID) : std::nullopt;
            // A bus with an empty chain is not written, which avoids an edit without effect and a
            // misleading note. A missing bus is no failure here: the track's own chain is still
            // cleared below.
            if (busIndex && !arranger.arrangement().buses[*busIndex].effects.empty()) {
                arranger.setBusEffects(*busID, {});
                note = "（含专属总线「" + d::busName(arranger, *busIndex) + "」链）";
            }
        }
        arranger.setTrackEffects(static_cast<int64_t>(*index), {});
        return succeed("已清空轨道「" + effectTargetTrackLabel(*index) + "」效果链" + note);
    }

    const bool param = action == "setEffectParam";
    if (param || action == "setEffectMix") {
        const auto moduleIndex = command.integer("moduleIndex");
        const auto key = command.string("key");
        // The two actions name their number differently, "value" or "mix"; a key is required only
        // for the parameter.
        const auto value = command.real(param ? "value" : "mix");
        if (!target || !moduleIndex || !value || (param && !key))
            return ApplyOutcome::failed(param ? "setEffectParam：参数无效（track/moduleIndex/key/value）"
                                              : "setEffectMix：参数无效（track/moduleIndex/mix）");
        // Worked out for both actions but passed on only for setEffectMix, where 1.4 becomes 1. A
        // parameter value goes on unlimited, because its range depends on the key and is applied
        // in writeEffectParam.
        float mix = static_cast<float>(*value);
        mix = mix > 0.0f ? (mix < 1.0f ? mix : 1.0f) : 0.0f;  // not a number becomes 0
        // Prefix stripping is on, so "bus:Drums" and "Drums" can reach the same bus.
        const d::EffectTarget resolved = d::resolveTarget(arranger, *target, true);
        d::ChainRef ref;
        switch (resolved.kind) {
            case Kind::notFound:
                return ApplyOutcome::failed(action + "：未找到落点「" + *target + d::prefixedTargetHint);
            case Kind::parentBusFailed: return ApplyOutcome::failed(action + "：父轨专属总线建立失败");
            case Kind::track: ref = d::trackChain(*this, resolved.trackIndex, *target); break;
            case Kind::audioTrack: ref = d::audioTrackChain(*this, resolved.trackIndex, *target); break;
            // The dedicated bus is edited as a bus, but the label leads back to the track the user
            // named, as in "轨道「Strings」专属总线".
            case Kind::parentBus:
                ref = d::busChain(*this, resolved.busIndex,
                                  "轨道「" + effectTargetTrackLabel(resolved.trackIndex) + "」专属总线");
                break;
            case Kind::bus:
                ref = d::busChain(*this, resolved.busIndex, "FX 轨「" + d::busName(arranger, resolved.busIndex) + "」");
                break;
            case Kind::master: ref = d::masterChain(); break;
        }
        // `key` is read only on the parameter branch, where its presence was checked above. The
        // slot range is still open here and is tested by the write functions.
        return param ? d::writeEffectParam(*this, ref, *moduleIndex, *key, *value)
                     : d::writeEffectMix(*this, ref, *moduleIndex, mix);
    }

    if (action == "setEffectBypass") {
        const auto moduleIndex = command.integer("moduleIndex");
        const auto bypassed = command.boolean("bypassed");
        if (!target || !moduleIndex || !bypassed)
            return ApplyOutcome::failed("setEffectBypass：参数无效（track/moduleIndex/bypassed）");
        const auto index = ArrangementQuery::resolveTrackIndex(*target, arranger.arrangement().tracks);
        // The audio lookup runs only when no MIDI track matched, so at most one of the two
        // positions is set and `ref` has a clear source.
        const auto audio = index ? std::nullopt : d::audioTrackIndex(arranger, *target);
        if (!index && !audio) return ApplyOutcome::failed("setEffectBypass：未找到轨道「" + *target + "」");
        const d::ChainRef ref = index ? d::trackChain(*this, *index, *target)
                                      : d::audioTrackChain(*this, *audio, *target);
        const size_t count = d::chainOf(arranger.arrangement(), ref).size();
        // Checked before the document is copied, since the indexing below has no check of its own.
        if (*moduleIndex < 0 || static_cast<size_t>(*moduleIndex) >= count)
            return ApplyOutcome::failed("setEffectBypass：槽号 " + std::to_string(*moduleIndex + 1) +
                                        " 不存在（该轨共 " + std::to_string(count) + " 槽）");
        Arrangement next = arranger.arrangement();
        // The document stores the opposite sense: bypassed true becomes isEnabled false. The live
        // call takes the flag as the command gave it, so only this line inverts it.
        d::chainOf(next, ref)[static_cast<size_t>(*moduleIndex)].isEnabled = !*bypassed;
        arranger.setArrangement(std::move(next));
        if (LiveMixControls* live = liveMix()) live->setEffectBypass(ref.id, *moduleIndex, *bypassed);
        return succeed(std::string("已") + (*bypassed ? "旁通" : "启用") + "轨道「" + ref.label + "」槽 " +
                       std::to_string(*moduleIndex + 1));
    }
    // Not an effect action; the caller goes on with its next handler.
    return std::nullopt;
}

// --- Shape to equaliser --------------------------------------------------------------------------

ApplyOutcome AISession::applyShapeToEQCommand(const AICommand& command) {
    namespace d = ai_effect_commands_detail;
    using Kind = d::EffectTarget::Kind;
    const auto target = command.track();
    // An empty reference is refused like a missing one, before anything is resolved or set up.
    if (!target || target->empty())
        return ApplyOutcome::failed("shapeToEQ：缺少 track——轨道名/编号、总线名（或 bus:总线名）、master（主总线）");
    // Built once, on the first call that gets here, and shared by later ones. A fitter set on the
    // session takes precedence.
    static const EQCurveFitter defaultFitter;
    const EQCurveFitting& fitter = eqCurveFitter ? *eqCurveFitter : defaultFitter;

    const d::EffectTarget resolved = d::resolveTarget(arranger, *target, true);
    if (resolved.kind == Kind::notFound)
        return ApplyOutcome::failed("shapeToEQ：未找到落点「" + *target + d::prefixedTargetHint);
    if (resolved.kind == Kind::parentBusFailed) return ApplyOutcome::failed("shapeToEQ：父轨专属总线建立失败");

    // `ref` says where to write and `label` how the place is named to the service. The bus cases
    // leave the label inside `ref` empty, because the steps below use only its kind, index and
    // identifier.
    d::ChainRef ref;
    std::string label;
    switch (resolved.kind) {
        case Kind::track:
            ref = d::trackChain(*this, resolved.trackIndex, *target);
            label = "轨道「" + ref.label + "」";
            break;
        case Kind::audioTrack:
            ref = d::audioTrackChain(*this, resolved.trackIndex, *target);
            label = "轨道「" + ref.label + "」";
            break;
        case Kind::parentBus:
            ref = d::busChain(*this, resolved.busIndex, {});
            label = "轨道「" + effectTargetTrackLabel(resolved.trackIndex) + "」";
            break;
        case Kind::bus:
            ref = d::busChain(*this, resolved.busIndex, {});
            label = "总线「" + d::busName(arranger, resolved.busIndex) + "」";
            break;
        default:
            ref = d::masterChain();
            label = "主总线";
            break;
    }
    // A copy, so that the evaluation and the whole-chain write for buses work from the same
    // snapshot, independent of later changes to the document.
    const std::vector<EffectSlot> chain = d::chainOf(arranger.arrangement(), ref);
    // Gives either an error or a plan. On an error the method returns before any effect slot has
    // been changed.
    const auto result = ShapeToEQService::evaluate(command, chain, label, fitter);
    if (const auto* error = std::get_if<AICommandError>(&result)) return ApplyOutcome::failed(error->message());
    // Refers into `result`, which therefore has to stay alive to the end of the method.
    const ShapeToEQService::Plan& plan = std::get<ShapeToEQService::Plan>(result);
    // Lays the plan's values over the slot; parameters the plan does not mention keep their
    // values.
    const auto merged = [&](EffectSlot slot) {
        for (const auto& [key, value] : plan.params) slot = slot.withParam(key, value);
        return slot;
    };

    if (ref.kind == d::ChainRef::Kind::bus) {
        // The bus chain is written whole: one undoable edit, the new equaliser included.
        std::vector<EffectSlot> next = chain;
        if (plan.needsEQCreation) next.emplace_back(EffectType::eq);
        // Tested after a possible append, so the index may name the new equaliser: on a chain of
        // two, index 2 is valid only if one was just added.
        if (plan.eqIndex >= next.size()) return ApplyOutcome::failed("shapeToEQ：均衡槽不存在");
        next[plan.eqIndex] = merged(next[plan.eqIndex]);
        arranger.setBusEffects(ref.id, std::move(next));
    } else {
        // The new slot is added through the arranger first, and only then are its values filled
        // in.
        if (plan.needsEQCreation) {
            if (ref.kind == d::ChainRef::Kind::track)
                arranger.addEffect(static_cast<int64_t>(ref.index), EffectSlot(EffectType::eq));
            else if (ref.kind == d::ChainRef::Kind::audioTrack)
                arranger.addAudioEffect(static_cast<int64_t>(ref.index), EffectSlot(EffectType::eq));
            else arranger.addMasterEffect(EffectSlot(EffectType::eq));
        }
        // Copied after the creation step, so the copy includes the new equaliser. A copy taken
        // earlier would remove it again when set back.
        Arrangement next = arranger.arrangement();
        // Refers into the local copy and must not be used once `next` has been moved into the
        // arranger.
        std::vector<EffectSlot>& slots = d::chainOf(next, ref);
        if (plan.eqIndex >= slots.size()) return ApplyOutcome::failed("shapeToEQ：均衡槽不存在");
        // No undo step of its own: the turn's anchor holds it.
        slots[plan.eqIndex] = merged(slots[plan.eqIndex]);
        arranger.setArrangement(std::move(next));
    }
    // Values go live only after the document holds them, at the same slot index. Without live
    // controls each push does nothing.
    LiveMixControls* live = liveMix();
    for (const auto& [key, value] : plan.params)
        d::pushParam(live, ref, static_cast<int64_t>(plan.eqIndex), key, value);
    if (onSync) onSync();
    // Asks `resolved`, not `ref`, because `ref` no longer tells a dedicated bus from an ordinary
    // one. The bus is found again by identifier after the edit, and a bus that is gone leaves the
    // name empty.
    if (resolved.kind == Kind::parentBus) {
        const auto busIndex = arranger.busesIndex(ref.id);
        return ApplyOutcome::succeeded(plan.feedback + "（经专属总线「" +
                                       (busIndex ? d::busName(arranger, *busIndex) : "") + "」生效）");
    }
    return ApplyOutcome::succeeded(plan.feedback);
}

}  // namespace qarn
