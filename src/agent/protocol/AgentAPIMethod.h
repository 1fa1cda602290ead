#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "agent/protocol/AgentAPIScope.h"

namespace qarn {

// The methods of the agent interface, in table order. The raw value is the wire name.
enum class AgentAPIMethod {
    // clang-format off
    ping, getVersion, getCapabilities, queryState, getTransport, listNotes, listEffectTypes,
    listSounds, importMidi, importAudio, createTrack, setInstrument, convertTrackSound,
    renderVocal, addNotes, setEffectChain, applyTrackPreset, deleteTrack, deleteTracks, clearNotes,
    deleteNotes, updateNotes, setTempo, setTimeSignature, setKey, setChords, addSection,
    updateSection, removeSection, clearSections, setTrackMixer, setTrackOutput, addBus, removeBus,
    setSend, removeSend, listTrackVersions, createTrackVersion, switchTrackVersion,
    renameTrackVersion, deleteTrackVersion, saveSnapshot, listSnapshots, restoreSnapshot,
    deleteSnapshot, writeCC, writeAutomation, deleteAutomation, clearProject, transport, undo,
    redo, clearHistory, exportMix, exportMidi, exportAudioClip, saveProjectAs, exportStems,
    exportPackage, newProject, openProject, openPackage, restoreBackup, renameTrack, setBlockMute,
    setLoop, setMetronome, listMarkers, addMarker, renameMarker, deleteMarker, addLayer,
    removeLayer, detachLayer, setLayerFilter, saveAggregatePreset, deleteAggregateTrack,
    linkTracks, unlinkTracks
    // clang-format on
};

inline constexpr std::size_t agentAPIMethodCount = 79;

// Everything the table fixes about one method.
struct AgentAPIMethodInfo {
    AgentAPIMethod method;
    std::string_view wireName;
    AgentAPIScope requiredScope;
    bool isWrite;              // changes the project, files or undo history: runs one at a time
    bool isDestructive;        // deletes or overwrites: needs the destructive permission
    bool switchesProjectHost;  // replaces the open project: bindings must be renewed
    std::string_view summary;
};

// The 79 methods in declaration order.
const std::array<AgentAPIMethod, agentAPIMethodCount>& allAgentAPIMethods();
const AgentAPIMethodInfo& methodInfo(AgentAPIMethod method);

inline std::string_view toString(AgentAPIMethod method) { return methodInfo(method).wireName; }
inline AgentAPIScope requiredScope(AgentAPIMethod method) { return methodInfo(method).requiredScope; }
inline bool isWrite(AgentAPIMethod method) { return methodInfo(method).isWrite; }
inline bool isDestructive(AgentAPIMethod method) { return methodInfo(method).isDestructive; }
inline bool switchesProjectHost(AgentAPIMethod method) { return methodInfo(method).switchesProjectHost; }
inline std::string_view summary(AgentAPIMethod method) { return methodInfo(method).summary; }
// A write that changes no part of the document: the exports of audio and MIDI, which pass the
// write gate only so that what they write comes from the project as it was when asked.
bool leavesDocumentAlone(AgentAPIMethod method);

// Exact, case-sensitive match of a wire name; nothing for any other text (also "authenticate",
// which the server handles before any method).
std::optional<AgentAPIMethod> agentAPIMethodFromString(std::string_view wireName);

}  // namespace qarn
