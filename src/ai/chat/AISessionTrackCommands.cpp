// The assistant's track-list edits: new tracks (preset first), sound conversion, removal of
// tracks and layers, the project reset, and song sections.
#include <exception>
#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/tools/ContextText.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/SoundResolver.h"
#include "library/TrackSoundResolver.h"
#include "model/document/RecordName.h"
#include "model/settings/SettingsStore.h"
#include "presets/PresetLibrary.h"

namespace qarn {

namespace ai_track_commands_detail {

// Only MIDI tracks are searched, so an audio track's id gives null just like an unknown one. The
// pointer leads into the arrangement's own track list: copy the track before any edit through the
// arranger if its old state is still needed.
const Track* midiTrack(const Arrangement& arrangement, std::string_view id) {
    const auto index = ArrangementQuery::trackIndex(id, arrangement.tracks);
    return index ? &arrangement.tracks[*index] : nullptr;
}

std::string soundName(const Track& track) { return TrackSoundResolver::name(track, SoundLibraryStore::shared()); }

// A factory set on the session wins; without one, each call builds a new PresetLibrary.
std::shared_ptr<const PresetLibraryLookup> presetLibrary(const AISession& session) {
    if (session.presetLibraryFactory) return session.presetLibraryFactory();
    return std::make_shared<const PresetLibrary>();
}

}  // namespace ai_track_commands_detail

// --- Track creation and sound conversion ----------------------------------------------------------

namespace ai_track_commands_detail {

// The sound an addCustomTrack call asks for: its "sound" resolved in the library (the starting
// sound of a drum or melodic track when it names none or nothing matches), and the preset to build
// the track from when the call and the user's preference allow one.
struct AskedTrackSound {
    std::string soundID;
    // Tells a sound found in the library from the fallback in soundID. Without it,
    // giveAdoptedTrackItsSound could not tell a requested sound from the default one and would
    // overwrite the adopted track's sound with the fallback.
    bool matched = false;
    std::optional<TrackPreset> preset;
};

// Falls back in two ways: a missing or empty "sound" returns the default silently, while a name
// that matches nothing also logs it. In both cases matched stays false and preset stays empty, so
// a preset is looked up only for a sound that was really found.
AskedTrackSound askedTrackSound(AISession& session, const AICommand& command, bool drum) {
    AskedTrackSound asked{drum ? "drumkit-0" : "gm-0", false, std::nullopt};
    const auto sound = command.string("sound");
    if (!sound || sound->empty()) return asked;
    const auto matches = SoundResolver::resolve(*sound, SoundLibraryStore::shared().allSounds(), 5);
    if (matches.empty()) {
        AIDebug::log("addCustomTrack：未找到音色「" + *sound +
                     "」——已回落默认音色建轨（getInfo soundList 可查清单后 setInstrument 换）");
        return asked;
    }
    asked.soundID = matches.front().id;
    asked.matched = true;
    // The call's "plain" flag overrules the user's setting: with plain true no preset is looked up
    // even when preferPresetOnTrackCreate is on. When it is left out, the setting alone decides.
    const bool plain = command.boolean("plain").value_or(false);
    if (!plain && session.settingsStore.settings().preferPresetOnTrackCreate)
        asked.preset = session.arranger.preferredPreset(asked.soundID, *presetLibrary(session), true);
    return asked;
}

}  // namespace ai_track_commands_detail

// Returns false for another action or an unusable name, before anything is edited. Past those
// checks it ends in true: by the preset route if that yields a track, otherwise by adding a bare
// track and setting its sound.
bool AISession::applyTrackCRUDCommand(const AICommand& command) {
    namespace d = ai_track_commands_detail;
    if (command.action() != "addCustomTrack") return false;
    // Checked as the track will store it: a name of control characters only is no name.
    const auto given = command.string("name");
    const std::optional<std::string> name = given ? std::optional<std::string>(RecordName::cleaned(*given))
                                                  : std::nullopt;
    if (!name || name->empty()) {
        AIDebug::log("TD-641.4A addCustomTrack 缺 name 参数");
        return false;
    }
    // An explicit "drum" value decides. Without it the name is tested: exactly "drum", or anything
    // containing 鼓, makes a drum track, so "主鼓" counts while "Drums" does not. The choice also
    // picks the fallback sound, drumkit-0 or gm-0.
    const bool drum = command.boolean("drum").value_or(*name == "drum" || name->find("鼓") != std::string::npos);
    const d::AskedTrackSound asked = d::askedTrackSound(*this, command, drum);
    if (asked.preset) {
        // When the preset yields no track, control falls through to the plain creation below,
        // which still uses the sound resolved for it.
        if (const auto created = arranger.applyAggregatePreset(*asked.preset, 0.0)) {
            // The track is the one asked for: later calls name it by the name they gave.
            arranger.renameTrack(created->parentTrack.id.string(), *name);
            AIDebug::log("addCustomTrack 建轨优选：" + asked.soundID + " → 预设「" + asked.preset->name + "」");
            if (onSync) onSync();
            return true;
        }
    }
    arranger.addCustomTrack(*name, 0, drum, 0);
    const auto& tracks = arranger.arrangement().tracks;
    // The new track is addressed by position, taken as the last in the list: with four tracks
    // after the addition, index 3 gets the sound. This depends on addCustomTrack appending. The
    // sound is set for an unmatched request too, which then gets the fallback.
    if (!tracks.empty()) arranger.setTrackInstrument(static_cast<int64_t>(tracks.size()) - 1, asked.soundID);
    if (onSync) onSync();
    return true;
}

// Does nothing unless the command is an addCustomTrack that names a sound and the track is still
// in the arrangement. Whether it is a drum track is read from the track itself, not from the
// command's "drum" value or name.
void AISession::giveAdoptedTrackItsSound(const std::string& trackID, const AICommand& command) {
    namespace d = ai_track_commands_detail;
    if (command.action() != "addCustomTrack" || !command.string("sound")) return;
    const auto index = ArrangementQuery::trackIndex(trackID, arranger.arrangement().tracks);
    if (!index) return;
    const d::AskedTrackSound asked = d::askedTrackSound(*this, command,
                                                        arranger.arrangement().tracks[*index].isDrumTrack);
    // Converted in place, the placeholder keeps its name and the notes that streamed into it.
    if (asked.preset && arranger.applyPresetToTrack(*asked.preset, trackID)) {
        AIDebug::log("addCustomTrack 建轨优选：" + asked.soundID + " → 预设「" + asked.preset->name + "」");
        return;
    }
    // An unmatched request leaves the sound as it is, and a track that already has the right sound
    // is not edited again. The index dates from before the preset attempt, so a failed attempt
    // must not have reordered the tracks.
    if (asked.matched && arranger.arrangement().tracks[*index].soundID != asked.soundID)
        arranger.setTrackInstrument(static_cast<int64_t>(*index), asked.soundID);
}

ApplyOutcome AISession::applyConvertTrackSoundCommand(const AICommand& command) {
    namespace d = ai_track_commands_detail;
    const auto reference = command.track();
    // An empty or absent reference is never passed to the resolver; it fails here, and the message
    // shows "?" when no reference was given at all.
    const auto trackID = reference && !reference->empty() ? resolveAnyTrackID(command) : std::nullopt;
    if (!trackID) return ApplyOutcome::failed("错误：convertTrackSound 找不到轨道「" + reference.value_or("?") + "」");
    const auto soundText = command.string("sound");
    if (!soundText || soundText->empty()) return ApplyOutcome::failed("错误：convertTrackSound 缺少 sound（音色名）");
    const auto matches = SoundResolver::resolve(*soundText, SoundLibraryStore::shared().allSounds(), 1);
    if (matches.empty()) {
        return ApplyOutcome::failed("错误：convertTrackSound 未找到音色「" + *soundText +
                                    "」——用 getInfo soundList 查可用音色清单");
    }
    const Sound& sound = matches.front();
    // Copied before the change, because the reply names the old sound and must know whether the
    // track was an aggregate. It stays empty when the id belongs to no MIDI track, and the reply
    // then names only the new sound.
    std::optional<Track> before;
    if (const Track* track = d::midiTrack(arranger.arrangement(), *trackID)) before = *track;
    if (!arranger.setTrackSound(*trackID, sound.id)) {
        return ApplyOutcome::failed(
            "错误：convertTrackSound 未生效——聚合子层不适用（改层音色用 setInstrument），或与当前音色相同");
    }
    if (onSync) onSync();
    if (!before) return ApplyOutcome::succeeded("已转换音色 →「" + sound.name + "」");
    const std::string name = before->customName ? *before->customName : d::soundName(*before);
    if (before->isAggregate)
        return ApplyOutcome::succeeded("已散层：「" + name + "」→ 单音色「" + sound.name + "」（内容不动，可撤销）");
    return ApplyOutcome::succeeded("已换音色：「" + name + "」→「" + sound.name + "」");
}

// --- Removal and reset ----------------------------------------------------------------------------

ApplyOutcome AISession::applyRemoveTrackCommand(const AICommand& command) {
    const auto reference = command.track();
    const auto trackID = reference && !reference->empty() ? resolveAnyTrackID(command) : std::nullopt;
    if (!trackID)
        return ApplyOutcome::failed("错误：removeTrack 轨道不存在（编号/名称无效：" + reference.value_or("?") + "）");
    // The display name has to be read before removeTrack, since afterwards the track can no longer
    // be looked up. The id stands in if neither the MIDI nor the audio list holds the track.
    std::string name = *trackID;
    const Arrangement& arrangement = arranger.arrangement();
    if (const Track* track = ai_track_commands_detail::midiTrack(arrangement, *trackID)) {
        name = context_text::displayName(*track);
    } else {
        for (const AudioTrackItem& audio : arrangement.audioTracks)
            if (audio.id.string() == *trackID) name = audio.name;
    }
    arranger.removeTrack(*trackID);
    if (onSync) onSync();
    return ApplyOutcome::succeeded("已删除轨道「" + name + "」");
}

ApplyOutcome AISession::applyRemoveTrackLayerCommand(const AICommand& command) {
    namespace d = ai_track_commands_detail;
    const auto reference = command.track();
    const auto trackID = reference && !reference->empty() ? resolveAnyTrackID(command) : std::nullopt;
    const Track* found = trackID ? d::midiTrack(arranger.arrangement(), *trackID) : nullptr;
    if (!found) return ApplyOutcome::failed("错误：removeTrackLayer 找不到轨道「" + reference.value_or("?") + "」");
    // A copy, because found points into the live arrangement and the removal below changes that
    // list.
    const Track layer = *found;
    if (!layer.isAggregateLayer()) {
        return ApplyOutcome::failed(
            "错误：removeTrackLayer 只删聚合子层——「" + layer.customName.value_or("") + "」" +
            (layer.isAggregate ? "是聚合父轨（整删用 removeTrack）" : "是普通轨（用 removeTrack）"));
    }
    const std::string layerName = context_text::displayName(layer);
    std::string parentName = "聚合轨";
    // Dereferencing aggregateID relies on the isAggregateLayer check above. The parent's id is
    // kept as a string so that the parent can be looked up again after the removal.
    const std::string parentID = layer.aggregateID->string();
    if (const Track* parent = d::midiTrack(arranger.arrangement(), parentID))
        parentName = parent->customName.value_or("");
    arranger.removeTrack(*trackID);
    if (onSync) onSync();
    // Counted after the removal, through a fresh lookup, so it is the number of layers left. If
    // the parent is no longer found, the reply says 0.
    size_t remaining = 0;
    if (const Track* parent = d::midiTrack(arranger.arrangement(), parentID)) remaining = parent->layerIDs.size();
    return ApplyOutcome::succeeded("已删除层「" + layerName + "」（父「" + parentName + "」剩 " +
                                   std::to_string(remaining) + " 层）");
}

// The counts are turned into text first because current refers to the live arrangement, which the
// steps below empty; read at the end, they would all be 0 in the log and the reply.
ApplyOutcome AISession::applyResetCommand(const AICommand&) {
    const Arrangement& current = arranger.arrangement();
    const std::string tracks = std::to_string(current.tracks.size());
    const std::string audio = std::to_string(current.audioTracks.size());
    const std::string sections = std::to_string(current.sections.size());
    const std::string chords = std::to_string(current.chords.size());
    const std::string automation = std::to_string(current.automation.size());
    const std::string buses = std::to_string(current.buses.size());
    const std::string master = std::to_string(current.masterEffects.size());
    const bool hadMasterEffects = !current.masterEffects.empty();

    // Each call copies the arrangement as it stands, changes one list and sets the whole back.
    // Starting from a fresh copy keeps what the earlier steps cleared; reusing one older copy
    // would bring it back.
    const auto publish = [this](const std::function<void(Arrangement&)>& change) {
        Arrangement next = arranger.arrangement();
        change(next);
        arranger.setArrangement(std::move(next));
    };
    publish([](Arrangement& a) { a.tracks.clear(); });
    publish([](Arrangement& a) { a.audioTracks.clear(); });
    publish([](Arrangement& a) { a.trackOrder.clear(); });
    // The chord voice refers to a track by id, so it is dropped once the tracks are gone. The test
    // avoids an edit when none was set.
    if (arranger.arrangement().chordVoiceTrackID) arranger.setChordVoiceTrack(std::nullopt);
    publish([](Arrangement& a) { a.sections.clear(); });
    publish([](Arrangement& a) { a.chords.clear(); });
    publish([](Arrangement& a) { a.automation.clear(); });
    arranger.clearBuses();
    if (hadMasterEffects) arranger.setMasterEffects({});

    AIDebug::log("reset 清空：MIDI 轨 " + tracks + "、音频轨 " + audio + "、段落 " + sections + "、和弦 " + chords +
                 "、自动化 " + automation + "、总线 " + buses + "、主链效果 " + master);
    if (onSync) onSync();
    return ApplyOutcome::succeeded("已清空工程：MIDI 轨 " + tracks + "、音频轨 " + audio + "、段落 " + sections +
                                   "、和弦 " + chords + "、自动化车道 " + automation + "、总线 " + buses +
                                   "（含 FX/返回轨）、主链效果 " + master + "——已回到空白工程状态");
}

// --- Sections -------------------------------------------------------------------------------------

bool AISession::applySectionCommand(const AICommand& command) {
    const std::string& action = command.action();
    if (action == "setSectionLength") {
        const auto section = command.string("section");
        const auto length = command.real("lengthBars");
        if (!section || !length) return false;
        // The JSON dump gives a short number text for the log, such as 8.0, where std::to_string
        // would give 8.000000.
        std::string lengthText = nlohmann::json(*length).dump();
        Logger::info("[AI] setSectionLength section=" + *section + " newLen=" + lengthText);
        const bool done = arranger.setSectionLength(*section, *length, command.boolean("moveContent").value_or(false));
        if (onSync) onSync();
        if (!done) Logger::warn("[AI] setSectionLength 未找到段落：" + *section);
        return done;
    }
    if (action == "addSection") {
        const auto name = command.string("name");
        if (!name) return false;
        // With only a name given, the section starts at bar 0 and is 8 bars long with an empty
        // plan text.
        const bool done = arranger.addSection(command.real("startBar").value_or(0),
                                              command.real("lengthBars").value_or(8), *name,
                                              command.string("planText").value_or(""), std::nullopt);
        if (onSync) onSync();
        if (!done) Logger::warn("[AI] addSection 失败（段名重复或参数非法）：" + *name);
        return done;
    }
    if (action == "removeSection") {
        const auto section = command.string("section");
        if (section) {
            for (const SectionMarker& marker : arranger.arrangement().sections) {
                if (marker.name != *section) continue;
                // Removes only the first marker with this name. The return right after matters:
                // the removal changes the list being looped over, so neither the loop nor marker
                // may be used again.
                arranger.removeSection(marker.id.string());
                if (onSync) onSync();
                return true;
            }
        }
        Logger::warn("[AI] removeSection 未找到段落：" + section.value_or(""));
        return false;
    }
    if (action == "clearSections") {
        arranger.clearSections();
        if (onSync) onSync();
        return true;
    }
    if (action == "removeFromSection") {
        const auto reference = command.track();
        if (!reference) return false;
        const auto trackID = ArrangementQuery::resolveTrackID(*reference, arranger.arrangement().tracks);
        if (!trackID) return false;
        const double start = command.real("startBar").value_or(0);
        // The end defaults to eight bars after the start: startBar 4 alone clears bars 4 to 12,
        // and neither value clears 0 to 8. The result is true once the track resolves, whether or
        // not any block lay there.
        arranger.removeBlocksInRange(*trackID, start, command.real("endBar").value_or(start + 8));
        if (onSync) onSync();
        return true;
    }
    return false;
}

}  // namespace qarn
