/*
 * Holds the names of edit actions as string constants, so code that sends a name and code that
 * receives it can refer to one spelling. They are plain text and not an enumeration: nothing here
 * lists them for iteration, and no switch lets the compiler point out an action left unhandled.
 * Whoever adds a name must extend each list or dispatch of names by hand. Changing a constant's
 * text stops it matching names sent or stored under the old spelling.
 */
#pragma once
#include <string_view>

namespace qarn {

// The names of the assistant's edit actions, shared by everything that publishes, checks or
// runs them. Each constant's text is its own name; compare received names by exact equality.
struct AIEditAction {
    // The struct only gives the names a scope. Static constexpr members are implicitly inline, so
    // several sources can include the header without a separate definition.
    AIEditAction() = delete;

    // Each view points at a string literal, so copies of it stay valid for the life of the
    // program.
    static constexpr std::string_view muteTrack = "muteTrack";
    static constexpr std::string_view soloTrack = "soloTrack";
    static constexpr std::string_view setVolume = "setVolume";
    static constexpr std::string_view setPan = "setPan";
    static constexpr std::string_view addBus = "addBus";
    static constexpr std::string_view removeBus = "removeBus";
    static constexpr std::string_view setTrackOutput = "setTrackOutput";
    // Sends have no add name of their own: "addSend" equals none of these constants, although
    // buses have addBus.
    static constexpr std::string_view setSend = "setSend";
    static constexpr std::string_view removeSend = "removeSend";
    static constexpr std::string_view setInstrument = "setInstrument";
    static constexpr std::string_view createTrackVersion = "createTrackVersion";
    static constexpr std::string_view switchTrackVersion = "switchTrackVersion";
    static constexpr std::string_view saveSnapshot = "saveSnapshot";
    static constexpr std::string_view getCapabilities = "getCapabilities";
    static constexpr std::string_view listSnapshots = "listSnapshots";
    static constexpr std::string_view restoreSnapshot = "restoreSnapshot";
    static constexpr std::string_view rename = "rename";
    static constexpr std::string_view setBlockTranspose = "setBlockTranspose";
    static constexpr std::string_view setChords = "setChords";
    // setKey, setTempo and setTimeSignature are names apart from addKeyChange, addTempoChange and
    // addTimeSignatureChange below; neither form is an alias of the other.
    static constexpr std::string_view setKey = "setKey";
    static constexpr std::string_view setMode = "setMode";
    static constexpr std::string_view setTempo = "setTempo";
    static constexpr std::string_view setTimeSignature = "setTimeSignature";
    static constexpr std::string_view undo = "undo";
    static constexpr std::string_view redo = "redo";
    static constexpr std::string_view writeNotes = "writeNotes";
    // Abbreviations keep their capitals, here as in fetchURL and shapeToEQ, so "writeCc" does not
    // match.
    static constexpr std::string_view writeCC = "writeCC";
    static constexpr std::string_view addCustomTrack = "addCustomTrack";
    static constexpr std::string_view addNotes = "addNotes";
    static constexpr std::string_view updateNotes = "updateNotes";
    // Notes and automation say delete where tracks, buses and sections say remove; "removeNotes"
    // matches nothing.
    static constexpr std::string_view deleteNotes = "deleteNotes";
    static constexpr std::string_view clearNotes = "clearNotes";
    static constexpr std::string_view goalComplete = "goalComplete";
    static constexpr std::string_view setBrief = "setBrief";
    static constexpr std::string_view enterPlanMode = "enterPlanMode";
    static constexpr std::string_view addVocalSynthTrack = "addVocalSynthTrack";
    static constexpr std::string_view renderVocal = "renderVocal";
    static constexpr std::string_view addAudioTrack = "addAudioTrack";
    static constexpr std::string_view generateAudio = "generateAudio";
    static constexpr std::string_view addEffect = "addEffect";
    static constexpr std::string_view applyEffectPreset = "applyEffectPreset";
    // The list name is plural and the apply name singular, as in the preset set pair below, so
    // swapping the verb does not turn one into the other: "applyTrackPresets" is unknown.
    static constexpr std::string_view listTrackPresets = "listTrackPresets";
    static constexpr std::string_view applyTrackPreset = "applyTrackPreset";
    static constexpr std::string_view listPresetSets = "listPresetSets";
    static constexpr std::string_view applyPresetSet = "applyPresetSet";
    // Time signature, tempo and key changes each have an add, move, remove and update name. The
    // four are spread over the rest of the list, so check every place when touching one family.
    static constexpr std::string_view addTimeSignatureChange = "addTimeSignatureChange";
    static constexpr std::string_view addTempoChange = "addTempoChange";
    static constexpr std::string_view addSection = "addSection";
    static constexpr std::string_view updateSection = "updateSection";
    static constexpr std::string_view removeSection = "removeSection";
    static constexpr std::string_view clearSections = "clearSections";
    static constexpr std::string_view addKeyChange = "addKeyChange";
    static constexpr std::string_view clearEffects = "clearEffects";
    static constexpr std::string_view getInfo = "getInfo";
    static constexpr std::string_view analyzeMix = "analyzeMix";
    static constexpr std::string_view searchWeb = "searchWeb";
    static constexpr std::string_view fetchURL = "fetchURL";
    static constexpr std::string_view readExternalFile = "readExternalFile";
    static constexpr std::string_view shapeToEQ = "shapeToEQ";
    static constexpr std::string_view writeAutomation = "writeAutomation";
    static constexpr std::string_view deleteAutomation = "deleteAutomation";
    static constexpr std::string_view askClarification = "askClarification";
    // Note is singular here, unlike in writeNotes or addNotes.
    static constexpr std::string_view beginNoteStream = "beginNoteStream";
    static constexpr std::string_view updateGoalTasks = "updateGoalTasks";
    static constexpr std::string_view submitPlan = "submitPlan";
    static constexpr std::string_view moveTimeSignatureChange = "moveTimeSignatureChange";
    static constexpr std::string_view moveTempoChange = "moveTempoChange";
    static constexpr std::string_view moveKeyChange = "moveKeyChange";
    static constexpr std::string_view removeFromSection = "removeFromSection";
    static constexpr std::string_view removeTimeSignatureChange = "removeTimeSignatureChange";
    static constexpr std::string_view removeTempoChange = "removeTempoChange";
    static constexpr std::string_view removeKeyChange = "removeKeyChange";
    // This text is a prefix of removeTrackLayer, so a starts-with test would mistake one action
    // for the other.
    static constexpr std::string_view removeTrack = "removeTrack";
    static constexpr std::string_view removeTrackLayer = "removeTrackLayer";
    static constexpr std::string_view convertTrackSound = "convertTrackSound";
    static constexpr std::string_view reset = "reset";
    static constexpr std::string_view setEffectBypass = "setEffectBypass";
    static constexpr std::string_view setEffectMix = "setEffectMix";
    static constexpr std::string_view setEffectParam = "setEffectParam";
    static constexpr std::string_view setSectionLength = "setSectionLength";
    static constexpr std::string_view updateTimeSignatureChange = "updateTimeSignatureChange";
    static constexpr std::string_view updateTempoChange = "updateTempoChange";
    static constexpr std::string_view updateKeyChange = "updateKeyChange";
};

}  // namespace qarn
