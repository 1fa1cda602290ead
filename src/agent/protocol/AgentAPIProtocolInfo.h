#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace qarn::AgentAPIProtocolInfo {

inline constexpr std::string_view identifier = "agent-api-v1";
inline constexpr int majorVersion = 1;
inline constexpr std::string_view transport = "unix-socket";
inline constexpr std::string_view framing = "ndjson";
inline constexpr std::string_view socketFileName = "agent.sock";

inline constexpr int64_t maxRequestBytes = 8388608;            // 8 MiB, one request line
inline constexpr int64_t maxMIDIFileBytes = 16777216;          // 16 MiB
inline constexpr int64_t maxAudioFileBytes = 536870912;        // 512 MiB
inline constexpr int64_t maxProjectPackageBytes = 2147483648;  // 2 GiB
inline constexpr int64_t maxProjectBackupBytes = 67108864;     // 64 MiB
inline constexpr int auditCapacity = 200;
inline constexpr int maxEffectChainSlots = 16;
inline constexpr int maxTrackVersions = 20;
inline constexpr int maxCCEventsPerCall = 20000;
inline constexpr int maxAutomationAnchors = 20;
inline constexpr int defaultNotesListLimit = 500;
inline constexpr int maxNotesListLimit = 5000;
inline constexpr int maxConcurrentConnections = 8;
// Seconds of silence after which the host closes a connection that has not authenticated; one that
// has stays open until its client closes it.
inline constexpr int unauthenticatedIdleSeconds = 30;

inline constexpr std::array<std::string_view, 4> automationLaneNames = {"volume", "pan", "effectParam", "effectMix"};

inline constexpr std::array<std::string_view, 13> builtinEffectTypeNames = {
    "Gain",       "EQ",     "Compressor", "Limiter", "OptoCompressor", "Reverb",     "Delay",
    "Distortion", "Chorus", "Flanger",    "Phaser",  "Tremolo",        "StereoWiden"};

// Lower-case extensions, compared exactly.
const std::set<std::string, std::less<>>& midiFileExtensions();
const std::set<std::string, std::less<>>& audioFileExtensions();

}  // namespace qarn::AgentAPIProtocolInfo
