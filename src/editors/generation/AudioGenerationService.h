#pragma once
// The back end of the assistant's audio tools: "addAudioTrack" adds an empty audio track, and
// "generateAudio" synthesises a bar range (drums, a synthesiser line, FM or a plucked sound) and
// places it on an audio track bar by bar, one WAV file and one clip per bar, with a short pause
// between bars. Commands, jobs and placement run on the main thread; math synthesis runs on a
// worker. The count of running jobs lets the assistant's turn wait for them before it closes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/CancellationToken.h"

namespace qarn {

class AICommand;
class Arranger;

namespace AudioGenerationService {

// Posted on the default notification centre, user info {"message": text}, when bars of a job
// could not be written.
inline constexpr const char* audioGenerationFailed = "audioGenerationFailed";
// The folder under the application-support root holding every generated bar, for all projects.
inline constexpr const char* generatedAudioFolderName = "GeneratedAudio";
inline constexpr double sampleRate = 44100;
// A job asks for no more than this, so its whole buffer stays small enough to hold in memory.
inline constexpr int64_t maxBars = 256;
inline constexpr double maxSeconds = 600;
inline constexpr double barPauseSec = 0.04;
inline constexpr double drainPollSec = 0.025;

// Main thread. Adds the track (an undoable edit) and answers with its name and track number.
std::string addAudioTrack(Arranger& arranger, const std::optional<std::string>& name, std::optional<bool> mono);

// Main thread. Checks the command and, when it is usable, starts a job and answers at once; the
// answer to an unusable command begins with "错误：". The job holds the arranger until it ends.
std::string generateAudio(const std::shared_ptr<Arranger>& arranger, const AICommand& command);
// For callers that hold the arranger by reference (the chat session): it must outlive the jobs,
// as the open project's arranger does.
std::string generateAudio(Arranger& arranger, const AICommand& command);

// Main thread. Cuts `samples` into bars of the captured maps, writes each to a new WAV file in
// the generated-audio folder and appends it as a clip to the track, pausing between bars on the
// main loop; failed writes are reported once at the end. `cancel`, looked at once per bar, stops
// the run quietly. `done` runs on the main loop when the run ends (also when cancelled).
void appendGeneratedChunks(std::shared_ptr<Arranger> arranger, std::vector<float> samples, std::string trackID,
                           int64_t startBar, int64_t bars, std::vector<TempoSlot> tempoSlots,
                           std::vector<TimeSignatureSlot> timeSignatures, double sampleRate,
                           std::function<void()> done = {}, CancellationToken cancel = CancellationToken());

// Creates the folder when missing (a failure shows later, as failed writes).
std::filesystem::path generatedAudioDirectory();
void postGenerationFailure(const std::string& message);

// Jobs started and not yet finished.
int64_t pendingCount();
// Forgets jobs a test left behind (their main-loop work dropped with the loop).
void resetForTesting();

// Waits until no job runs or `timeoutSec` has passed, then calls `done` on the main loop; the
// main loop keeps serving (the jobs run there) meanwhile. Logs when jobs are still running.
void drainGenerations(double timeoutSec, std::function<void()> done);
// The same, returning when it is over: on the main thread it runs the main loop while it waits;
// on another thread it waits for the main loop's answer.
void drainGenerations(double timeoutSec);

}  // namespace AudioGenerationService

}  // namespace qarn
