#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentExecutorSupport.h"
#include "agent/executor/AgentExportSupport.h"
#include "agent/executor/AgentMethodSupport.h"
#include "agent/executor/AgentPathPolicy.h"
#include "agent/executor/AgentPlacement.h"
#include "agent/executor/AgentStagedWAV.h"
#include "agent/executor/AgentStreamedExport.h"
#include "agent/server/AgentRequestPipeline.h"
#include "arranger/Arranger.h"
#include "audio/mix/ExportRegion.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "audio/sources/PitchAnalysisStore.h"
#include "foundation/AudioFileFace.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "platform/CancellationToken.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/NetworkError.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "storage/AssetResolver.h"

namespace qarn {

namespace fs = std::filesystem;

namespace agent_export_detail {

double wavSampleRate(const AgentParams& params) {
    const AgentJSONValue* value = params.given("sample_rate", AgentJSONValue::Kind::number);
    if (!value) return 44100;
    if (value->kind() == AgentJSONValue::Kind::number) {
        const double rate = value->doubleValue().value_or(NAN);
        if (rate >= 22050 && rate <= 192000) return rate;
    }
    throw AgentAPIError::invalidParams("'sample_rate' must be between 22_050 and 192_000 Hz.", "sample_rate");
}

int wavBitDepth(const AgentParams& params) {
    const int64_t depth = aliasInt(params, {"bit_depth"}).value_or(32);
    if (depth != 16 && depth != 24 && depth != 32)
        throw AgentAPIError::invalidParams("'bit_depth' must be 16, 24 or 32.", "bit_depth");
    return static_cast<int>(depth);
}

fs::path exportTemporaryPath(const fs::path& destination) {
    return destination.parent_path() / (std::string(stagedExportPrefix) + UUID::random().string() + ".wav");
}

void asWriteFailure(std::string_view failurePrefix, const std::function<void()>& step) {
    try {
        step();
    } catch (const CancelledError&) {
        throw;
    } catch (const AgentAPIError&) {
        throw;
    } catch (const std::exception& error) {
        throw AgentAPIError::ioFailure(std::string(failurePrefix) + describeError(error));
    }
}

}  // namespace agent_export_detail

namespace {

namespace d = agent_export_detail;
using Value = AgentJSONValue;

// Positions of a render are signed 64-bit ticks and frames.
constexpr double renderPositionLimit = 9223372036854775808.0;

AgentAPIError rangeRefusal() {
    return AgentAPIError::invalidParams("'range' must be [start_bar, end_bar] with end > start.", "range");
}

// A WAV export's destination and format: the path, the destructive permission, the rate and the
// depth, checked in that order.
struct WAVDestination {
    AgentValidatedPath target;
    double sampleRate = 44100;
    int bitDepth = 32;
};

WAVDestination checkedWAVDestination(const AgentParams& params, const AgentClient& client) {
    const std::string given = params.string("path");
    AgentValidatedPath target = agent_executor_detail::checkedAgentPath(
        given, [&] { return AgentPathPolicy::validateOutput(given, "wav"); });
    if (target.existed && !client.allowsDestructive) throw AgentAPIError::destructiveDenied();
    const double sampleRate = d::wavSampleRate(params);
    return {std::move(target), sampleRate, d::wavBitDepth(params)};
}

// What the agent hears when a file appeared at a name it may not replace while the export rendered:
// `prefix`, the name, then what became of the export's file (`kept`, followed by where it is).
AgentAPIError nameTakenRefusal(const d::NameTakenError& taken, const std::string& prefix, const std::string& kept) {
    return AgentAPIError::ioFailure(
        prefix + taken.destination().string() +
        " was written by someone else while the export rendered, and this request may not replace it. " + kept +
        (taken.beside().empty() ? " could not be kept." : " is kept beside it as " + taken.beside().string() + "."));
}

// Places `staged`, answering as the method does when it cannot.
void placeStaged(d::StagedWAV& staged) {
    d::asWriteFailure("Cannot write WAV: ", [&] {
        try {
            staged.place();
        } catch (const d::NameTakenError& taken) {
            throw nameTakenRefusal(taken, "Cannot write WAV: ", "The export");
        }
    });
}

// Runs `body` and hands its outcome, or what it threw, to `completion`.
template <class Body> void completeWith(const AgentCommandExecuting::Completion& completion, Body&& body) {
    AgentCommandExecuting::Result result;
    try {
        result = body();
    } catch (...) {
        result = std::current_exception();
    }
    completion(std::move(result));
}

// Before an export's render begins: the host giving up on it, or its client having gone, ends it.
void endUnbegunExport(const AgentRequestCancellation& ending) {
    if (ending.cancellation.isCancelled()) throw CancelledError();
    if (ending.clientGone.isCancelled())
        throw AgentAPIError::appState("The client had gone before the export began; nothing was written.");
}

// `completion`, once the export's render has begun: should its client go before the end, the log
// says that the export goes on and where its files will be (`destination`).
AgentCommandExecuting::Completion sayingWhenClientGoes(const CancellationToken& clientGone, std::string_view method,
                                                       const std::string& destination,
                                                       AgentCommandExecuting::Completion completion) {
    auto note = std::make_shared<CancellationToken::Registration>(
        clientGone.onCancel([line = "[AgentExport] " + std::string(method) + " goes on though its client has gone; " +
                                    destination + "."] { Logger::info(line); }));
    return [note, completion = std::move(completion)](AgentCommandExecuting::Result result) {
        note->remove();
        completion(std::move(result));
    };
}

// What export_stems carries from one render to the next. Each stem is written off the main loop
// into a file of the folder that has no name yet; all are placed once all are written, so an
// export that does not finish leaves the folder as it found it.
struct StemExportRun {
    MixdownRequest base;
    std::vector<std::string> midiTrackIDs;
    std::vector<AgentStemTarget> targets;
    std::vector<fs::path> files;
    // Whether each file's name held a file when asked: the only names the export may replace.
    std::vector<bool> replaceable;
    fs::path directory;
    double sampleRate = 44100;
    int bitDepth = 32;
    AgentCommandExecuting::Completion completion;
    // Every render and write of the export: cancelled once the caller has given up on it, and
    // when one of them fails, so the others stop early.
    CancellationToken cancellation;
    // The folder, when the export made it; declared before the stems, so it goes after them.
    std::unique_ptr<d::MadeExportFolder> madeFolder;
    // The written stems, in target order, and the files of the stems under way.
    std::vector<std::unique_ptr<d::StagedWAV>> staged;
    std::vector<std::shared_ptr<d::StreamedWAVExport>> streams;
    // Renders and writes under way; the next step waits until none is.
    int pending = 0;
    // The render that came back and is not yet being written.
    std::optional<std::pair<size_t, MixdownRenderer::Outcome>> rendered;
    // The failure the export ends with once nothing runs any more.
    std::exception_ptr failure;
};

// The base request with only `target` soloed. What is silent for the whole render is left out of
// it: no other track's effects become processors, no other plug-in instrument is made, and no
// other channel's clips are copied. The MIDI material of every track stays, as it sets the length.
MixdownRequest soloedRequest(const StemExportRun& run, const std::string& target) {
    MixdownRequest request = run.base;
    for (const std::string& id : run.midiTrackIDs) {
        request.trackSolos[id] = id == target;
        if (id != target) request.trackEffects.erase(id);
    }
    std::erase_if(request.audioTracks, [&](const AudioTrackItem& item) { return item.id.string() != target; });
    for (AudioTrackItem& item : request.audioTracks) item.isSolo = true;
    std::erase_if(request.vocalSynthTracks, [&](const Track& track) { return track.id.string() != target; });
    for (Track& track : request.vocalSynthTracks) track.isSolo = true;
    return request;
}

// The soloed request with its plug-in instruments made (main thread).
MixdownRequest stemRequest(const StemExportRun& run, const std::string& target) {
    MixdownRequest request = soloedRequest(run, target);
    MixdownRequest instrument;
    if (const auto sound = run.base.trackSoundIDs.find(target); sound != run.base.trackSoundIDs.end())
        instrument.trackSoundIDs.insert(*sound);
    if (const auto state = run.base.trackInstrumentStates.find(target); state != run.base.trackInstrumentStates.end())
        instrument.trackInstrumentStates.insert(*state);
    request.extInstrumentBackends = MixdownRenderer::prefetchExtInstruments(instrument, run.sampleRate);
    return request;
}

void advanceStems(const std::shared_ptr<StemExportRun>& run);

void failStems(StemExportRun& run, std::exception_ptr failure) {
    if (!run.failure) run.failure = std::move(failure);
    run.cancellation.cancel();
}

// Each stem is written while it renders; its file is completed while the next one renders.
void renderStem(const std::shared_ptr<StemExportRun>& run, size_t index) {
    std::shared_ptr<d::StreamedWAVExport> stream;
    d::asWriteFailure("Cannot write stem WAV: ", [&] {
        stream = d::StreamedWAVExport::start(run->files[index], run->sampleRate, run->bitDepth, 0,
                                             std::numeric_limits<std::int64_t>::max(), run->cancellation, false);
    });
    run->streams[index] = stream;
    MixdownRenderer::renderStreamedAsync(
        stemRequest(*run, run->targets[index].id), [stream](std::int64_t frames) { stream->begin(frames); },
        [stream](const float* left, const float* right, std::int64_t frames) { stream->push(left, right, frames); },
        [run, index](MixdownRenderer::Outcome outcome) {
            --run->pending;
            run->rendered.emplace(index, std::move(outcome));
            advanceStems(run);
        },
        run->cancellation);
    ++run->pending;
}

void writeStem(const std::shared_ptr<StemExportRun>& run, size_t index) {
    ++run->pending;
    auto staged = std::make_shared<std::unique_ptr<d::StagedWAV>>();
    d::runOffMainLoop(
        [staged, stream = std::exchange(run->streams[index], nullptr)]() mutable {
            const std::shared_ptr<d::StreamedWAVExport> written = std::move(stream);
            d::asWriteFailure("Cannot write stem WAV: ", [&] { *staged = written->complete(); });
        },
        [run, index, staged](std::exception_ptr failure) {
            --run->pending;
            if (failure) failStems(*run, std::move(failure));
            else {
                run->staged[index] = std::move(*staged);
                run->staged[index]->allowReplacing(run->replaceable[index]);
            }
            advanceStems(run);
        });
}

// Places every stem, into the folder `lock` holds; the answer. It lists each stem with the bytes
// the placement found at its name.
AgentCommandExecuting::Outcome finishStems(StemExportRun& run, const d::PlacementFolderLock& lock) {
    std::vector<std::int64_t> bytes;
    try {
        d::asWriteFailure("Cannot write stem WAV: ", [&] {
            try {
                d::placeAll(run.staged, &lock);
            } catch (const d::NameTakenError& taken) {
                throw nameTakenRefusal(taken, "Cannot write stem WAV: ", "No stem was placed; the stem for that name");
            } catch (const d::PlacementRecordError& error) {
                // The stems are written; what keeps them from their names is the folder of records.
                throw AgentAPIError::ioFailure("Cannot place the stems into " + run.directory.string() +
                                               ": the folder " + error.folder().string() +
                                               ", where an export notes the files it replaces, cannot be written (" +
                                               error.code().message() + ").");
            }
        });
        for (const auto& file : run.staged) bytes.push_back(static_cast<std::int64_t>(file->size()));
    } catch (...) {
        run.staged.clear();
        run.madeFolder.reset();
        throw;
    }
    run.staged.clear();
    if (run.madeFolder) run.madeFolder->keep();
    Value::Array entries;
    for (size_t i = 0; i < run.targets.size(); ++i) {
        const AgentStemTarget& stem = run.targets[i];
        entries.push_back(Value::object({{"track_id", Value::string(stem.id)},
                                         {"id", Value::string(stem.id)},
                                         {"name", Value::string(stem.name)},
                                         {"kind", Value::string(stem.kind)},
                                         {"path", Value::string(run.files[i].string())},
                                         {"bytes", Value::int_(bytes[i])}}));
    }
    const std::string directory = run.directory.string();
    return {Value::object({{"directory", Value::string(directory)},
                           {"count", Value::int_(static_cast<int64_t>(entries.size()))},
                           {"sample_rate", Value::number(run.sampleRate)},
                           {"bit_depth", Value::int_(run.bitDepth)},
                           {"stems", Value::array(std::move(entries))}}),
            "dir:" + directory};
}

// Off the main loop: the folder, taken from other placements into it (another host's included) and
// from any other program's lock on it, for a while at most.
std::unique_ptr<d::PlacementFolderLock> claimStemFolder(const fs::path& directory,
                                                        const CancellationToken& cancellation) {
    try {
        return std::make_unique<d::PlacementFolderLock>(directory, cancellation);
    } catch (const d::PlacementFolderBusyError& busy) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%g", busy.waited());
        throw AgentAPIError::ioFailure("Cannot place the stems into " + directory.string() +
                                       ": another export or program has held that folder locked for " + waited +
                                       " seconds. Try again once it has finished.");
    } catch (const CancelledError&) {
        if (d::placementLockWaitsEnded()) throw AgentAPIError::appState(AgentRequestPipeline::cancelledMessage);
        throw;
    }
}

// Once every stem is written: off the main loop, each stem is read for its identity and the folder
// is claimed, then the stems are placed.
void placeStems(const std::shared_ptr<StemExportRun>& run) {
    ++run->pending;
    auto lock = std::make_shared<std::unique_ptr<d::PlacementFolderLock>>();
    d::runOffMainLoop(
        [lock, staged = &run->staged, directory = run->directory, cancellation = run->cancellation] {
            d::asWriteFailure("Cannot write stem WAV: ", [&] {
                for (const auto& file : *staged) file->identify();
            });
            *lock = claimStemFolder(directory, cancellation);
        },
        [run, lock](std::exception_ptr failure) {
            --run->pending;
            if (failure) failStems(*run, std::move(failure));
            else if (run->cancellation.isCancelled()) failStems(*run, std::make_exception_ptr(CancelledError()));
            if (run->failure) {
                advanceStems(run);
                return;
            }
            completeWith(run->completion, [&]() -> AgentCommandExecuting::Result { return finishStems(*run, **lock); });
        });
}

// Main loop, whenever a render or a write has ended. Stem k's file is completed while stem k + 1
// renders; the next step starts once both have ended, so at most two stems are under way.
// The export answers only once nothing of it runs any more.
void advanceStems(const std::shared_ptr<StemExportRun>& run) {
    if (run->pending > 0) return;
    std::optional<std::pair<size_t, MixdownRenderer::Outcome>> rendered = std::exchange(run->rendered, std::nullopt);
    if (!run->failure && run->cancellation.isCancelled()) run->failure = std::make_exception_ptr(CancelledError());
    if (!run->failure && rendered) {
        if (const auto* error = std::get_if<std::exception_ptr>(&rendered->second)) run->failure = *error;
    }
    if (run->failure) {
        // Nothing written is placed: the written files go, and the folder when the export made it.
        run->streams.clear();
        run->staged.clear();
        run->madeFolder.reset();
        run->completion(run->failure);
        return;
    }
    if (!rendered) {
        placeStems(run);
        return;
    }
    const size_t index = rendered->first;
    if (index + 1 < run->targets.size()) {
        try {
            renderStem(run, index + 1);
        } catch (...) {
            // The write below hears the cancellation and ends the export with this failure.
            failStems(*run, std::current_exception());
        }
    }
    writeStem(run, index);
}

}  // namespace

// --- export_mix -------------------------------------------------------------------------------

void AgentCommandExecutor::exportMix(const AgentParams& params, const AgentClient& client,
                                     const AgentRequestCancellation& ending, Completion completion) {
    const CancellationToken& cancellation = ending.cancellation;
    const WAVDestination destination = checkedWAVDestination(params, client);
    const AgentValidatedPath& target = destination.target;
    const double sampleRate = destination.sampleRate;
    const int bitDepth = destination.bitDepth;
    const Arrangement& arrangement = arranger_->arrangement();
    const std::optional<std::pair<double, double>> bars = d::barRange(params);
    if (bars) {
        for (const double bar : {bars->first, bars->second}) {
            const double tick = AppConstants::barToTick(bar, arrangement.timeSignatures);
            const double frame = AppConstants::tickToSec(tick, arrangement.tempos) * sampleRate;
            if (!(tick < renderPositionLimit && frame < renderPositionLimit)) throw rangeRefusal();
        }
    }
    if (!(totalBars(arrangement) > 0)) throw AgentAPIError::appState("Nothing to export: the arrangement is empty.");

    MixdownRequest request = arranger_->makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f,
                                                           openProjectRoot());
    request.sampleRate = sampleRate;
    request.respectSolo = true;
    request.extInstrumentBackends = MixdownRenderer::prefetchExtInstruments(request, sampleRate);

    // The file is written while the mix renders, holding the frames MixdownResult::slice keeps of a
    // range; the export ceiling's gain, known once the last frame is in, is applied to it on disk.
    std::int64_t firstFrame = 0;
    std::int64_t endFrame = std::numeric_limits<std::int64_t>::max();
    if (bars) {
        const ExportRegion region{bars->first, bars->second};
        const auto span = MixdownResult::frameSpan(region.startSec(request.tempoSlots, request.timeSignatures),
                                                   region.endSec(request.tempoSlots, request.timeSignatures),
                                                   sampleRate);
        // A span no frame index can hold keeps no frame: the render fails before it starts.
        if (span && span->second > 0 && span->second < renderPositionLimit) {
            firstFrame = span->first > 0 ? static_cast<std::int64_t>(span->first) : 0;
            endFrame = static_cast<std::int64_t>(span->second);
        } else {
            endFrame = 0;
        }
    }
    endUnbegunExport(ending);
    completion = sayingWhenClientGoes(ending.clientGone, "export_mix", "its file will be at " + target.url.string(),
                                      std::move(completion));
    std::shared_ptr<d::StreamedWAVExport> stream;
    d::asWriteFailure("Cannot write WAV: ", [&] {
        stream = d::StreamedWAVExport::start(target.url, sampleRate, bitDepth, firstFrame, endFrame, cancellation);
    });

    auto finish = [completion = std::move(completion), path = target.url, existed = target.existed, sampleRate,
                   bitDepth, bars, stream, cancellation](MixdownRenderer::Outcome outcome) mutable {
        if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
            completion(*failure);
            return;
        }
        // Given up on after the render ended: the file is not made the destination.
        if (cancellation.isCancelled()) {
            completion(std::make_exception_ptr(CancelledError()));
            return;
        }
        auto staged = std::make_shared<std::unique_ptr<d::StagedWAV>>();
        // The file is completed off the main loop, which goes on serving (a quit's drain among
        // others); it becomes the destination back on the main loop, unless given up on by then.
        d::runOffMainLoop(
            [staged, stream = std::move(stream)]() mutable {
                // The stream's thread ends here, with the file complete or not.
                const std::shared_ptr<d::StreamedWAVExport> written = std::move(stream);
                d::asWriteFailure("Cannot write WAV: ", [&] { *staged = written->complete(); });
            },
            [completion = std::move(completion), staged, path, existed, sampleRate, bitDepth, bars,
             cancellation](std::exception_ptr failure) {
                completeWith(completion, [&]() -> Result {
                    if (failure) std::rethrow_exception(failure);
                    if (cancellation.isCancelled()) throw CancelledError();
                    (*staged)->allowReplacing(existed);
                    placeStaged(**staged);
                    const Value range = bars ? Value::array({Value::number(bars->first), Value::number(bars->second)})
                                             : Value::null();
                    return Outcome{Value::object({{"path", Value::string(path.string())},
                                                  {"bytes", Value::int_(d::fileBytes(path))},
                                                  {"sample_rate", Value::number(sampleRate)},
                                                  {"bit_depth", Value::int_(bitDepth)},
                                                  {"range", range}}),
                                   "file:" + path.string()};
                });
            });
    };
    MixdownRenderer::renderStreamedAsync(
        request, [stream](std::int64_t frames) { stream->begin(frames); },
        [stream](const float* left, const float* right, std::int64_t frames) { stream->push(left, right, frames); },
        std::move(finish), cancellation);
}

// --- export_stems -----------------------------------------------------------------------------

std::vector<AgentStemTarget> AgentCommandExecutor::stemTargets(const Arrangement& arrangement) {
    std::vector<AgentStemTarget> targets;
    const SoundLibraryStore& library = SoundLibraryStore::shared();
    for (const Track& track : arrangement.tracks) {
        if (track.isAggregate) continue;
        const std::string kind = track.aggregateID ? "layer" : track.isVocalSynth ? "vocal" : "midi";
        targets.push_back(
            {track.id.string(), track.customName ? *track.customName : TrackSoundResolver::name(track, library), kind});
    }
    for (const AudioTrackItem& item : arrangement.audioTracks)
        targets.push_back({item.id.string(), item.name, "audio"});
    return targets;
}

std::string AgentCommandExecutor::stemFileName(std::string_view name) {
    // Separators, line breaks and every other control character; no invisible character (a
    // bidirectional control could make the name show another extension); at most 200 bytes, so
    // that the number and extension around it keep the file name within the file system's 255.
    const std::string separated = RecordName::replacingCodePoints(
        unicode::trimmed(name), "-", [](char32_t c) { return c == '/' || c == ':' || RecordName::becomesBlank(c); });
    const std::string part = unicode::trimmed(RecordName::withoutInvisibles(separated));
    if (part.empty()) return "Track";
    return std::string(unicode::prefixWithinBytes(unicode::truncated(part, 60), 200));
}

void AgentCommandExecutor::exportStems(const AgentParams& params, const AgentClient& client,
                                       const AgentRequestCancellation& ending, Completion completion) {
    const std::string given = params.string("directory");
    bool created = false;
    const fs::path directory = agent_executor_detail::checkedAgentPath(
        given, [&] { return AgentPathPolicy::validateDirectory(given, true, &created); });
    auto run = std::make_shared<StemExportRun>();
    // A refusal below, like an export that does not finish, leaves no folder it made.
    if (created) run->madeFolder = std::make_unique<d::MadeExportFolder>(directory);
    run->directory = directory;
    run->sampleRate = d::wavSampleRate(params);
    run->bitDepth = d::wavBitDepth(params);
    // Every stem is the whole song: a range given would be dropped without a word.
    if (params.member("range"))
        throw AgentAPIError::invalidParams(
            "'range' is not taken by export_stems: every stem holds the whole song. Leave it out, or export a part "
            "of the mix with export_mix and its 'range'.",
            "range");
    const Arrangement& arrangement = arranger_->arrangement();
    run->targets = stemTargets(arrangement);
    if (run->targets.empty()) throw AgentAPIError::appState("Nothing to export: the arrangement has no tracks.");
    for (size_t i = 0; i < run->targets.size(); ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%02zu-", i + 1);
        run->files.push_back(directory / (number + stemFileName(run->targets[i].name) + ".wav"));
        std::error_code error;
        const bool existed = fs::exists(fs::symlink_status(run->files.back(), error));
        if (existed && !client.allowsDestructive) throw AgentAPIError::destructiveDenied();
        run->replaceable.push_back(existed);
    }
    for (const Track& track : arrangement.tracks) run->midiTrackIDs.push_back(track.id.string());
    run->base = arranger_->makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f, openProjectRoot());
    run->base.sampleRate = run->sampleRate;
    run->base.respectSolo = true;
    run->base.trackSolos.clear();
    for (MixBus& bus : run->base.buses) bus.isSolo = false;
    run->completion = std::move(completion);
    run->cancellation = ending.cancellation.child();
    run->staged.resize(run->targets.size());
    run->streams.resize(run->targets.size());
    // The whole export must fit before its first stem renders: the length of every stem is found
    // off the main loop (audio clips are read for it), then checked against the disk at once (which
    // is asked there too).
    auto requests = std::make_shared<std::vector<MixdownRequest>>();
    for (const AgentStemTarget& target : run->targets) requests->push_back(soloedRequest(*run, target.id));
    // Until the first stem renders, a client that has gone ends the export too.
    const AgentRequestCancellation unbegun{run->cancellation, ending.clientGone};
    d::runOffMainLoop(
        [requests, unbegun, directory = run->directory, bitDepth = run->bitDepth] {
            std::vector<std::int64_t> lengths;
            for (const MixdownRequest& request : *requests) {
                endUnbegunExport(unbegun);
                lengths.push_back(MixdownRenderer::contentTotalFrames(request));
            }
            d::refuseUnlessExportFits(directory, bitDepth, lengths, false);
        },
        [run, unbegun](std::exception_ptr failure) {
            try {
                if (failure) std::rethrow_exception(failure);
                endUnbegunExport(unbegun);
                run->completion = sayingWhenClientGoes(unbegun.clientGone, "export_stems",
                                                       "its stems will be in " + run->directory.string(),
                                                       std::move(run->completion));
                renderStem(run, 0);
            } catch (...) {
                run->madeFolder.reset();
                run->completion(std::current_exception());
            }
        });
}

// --- export_audio_clip ------------------------------------------------------------------------

void AgentCommandExecutor::exportAudioClip(const AgentParams& params, const AgentClient& client,
                                           const AgentRequestCancellation& ending, Completion completion) {
    const CancellationToken& cancellation = ending.cancellation;
    const std::string trackID = params.string("track");
    const WAVDestination destination = checkedWAVDestination(params, client);
    const AgentValidatedPath& target = destination.target;
    const double sampleRate = destination.sampleRate;
    const int bitDepth = destination.bitDepth;

    const Arrangement& arrangement = arranger_->arrangement();
    const AudioTrackItem* track = nullptr;
    for (const AudioTrackItem& item : arrangement.audioTracks)
        if (item.id.string() == trackID) track = &item;
    if (!track) throw AgentAPIError::notFound("Audio track not found: '" + trackID + "'.");
    const AudioClip* clip = nullptr;
    if (const std::optional<std::string> clipID = params.optionalString("clip")) {
        for (const AudioClip& candidate : track->clips)
            if (candidate.id.string() == *clipID) clip = &candidate;
        if (!clip) throw AgentAPIError::notFound("Clip '" + *clipID + "' not found on track '" + trackID + "'.");
    } else if (track->clips.size() == 1) {
        clip = &track->clips.front();
    } else if (track->clips.empty()) {
        throw AgentAPIError::notFound("Track '" + trackID + "' has no audio clips.");
    } else {
        Value::Array ids;
        for (const AudioClip& candidate : track->clips) ids.push_back(Value::string(candidate.id.string()));
        throw AgentAPIError(AgentAPIErrorCode::invalidParams, "Track has multiple clips; pass 'clip' explicitly.",
                            Value::object({{"reason", Value::string("invalid_params")},
                                           {"field", Value::string("clip")},
                                           {"clip_ids", Value::array(std::move(ids))}}));
    }

    const std::optional<fs::path> root = openProjectRoot();
    const AssetResolver::Resolved asset = AssetResolver::resolve(clip->asset(), root);
    if (!asset.isOK()) throw AgentAPIError::ioFailure("Clip asset cannot be resolved (missing or unregistered file).");
    std::error_code statusError;
    const fs::file_status status = fs::symlink_status(asset.url, statusError);
    if (statusError || !fs::is_regular_file(status))
        throw AgentAPIError::ioFailure("Clip asset is not a readable regular file: " + asset.url.filename().string());
    if (clip->pitchEdit && clip->pitchEdit->hasEdits() && !PitchAnalysisStore::load(clip->asset(), root))
        throw AgentAPIError(AgentAPIErrorCode::unsupported,
                            "This clip has pitch edits but no analysis data; export would silently drop the edits. "
                            "Use export_stems or re-analyze first.",
                            Value::object({{"reason", Value::string("unsupported_pitch_edit")},
                                           {"suggestion", Value::string("export_stems")}}));

    const double audibleSec = clip->audibleFileSec() / clip->playbackRate;
    if (!(audibleSec > 0)) throw AgentAPIError::appState("Clip audible region is empty.");
    if (audibleSec > 3600)
        throw AgentAPIError::invalidParams("Clip is longer than 60 minutes; export a shorter clip.", "clip");
    constexpr int64_t sizeLimit = 536870912;
    const auto samples = static_cast<int64_t>(sampleRate * audibleSec);
    if (samples * 2 * (bitDepth / 8) > sizeLimit)
        throw AgentAPIError::fileTooLarge(
            "Estimated WAV exceeds 512 MB; use a lower sample rate/bit depth or export a shorter clip.", sizeLimit);

    AudioClip placed = *clip;
    placed.startTick = 0;
    const auto barToSec = [&arrangement](double bar) {
        return AppConstants::tickToSec(AppConstants::barToTick(bar, arrangement.timeSignatures), arrangement.tempos);
    };
    AudioClipTimelineBuilder::Built built = AudioClipTimelineBuilder::build(
        track->id.string(), {placed}, root, sampleRate, arrangement.tempos, 0, arrangement.timeSignatures, barToSec,
        "agent-export-audio-clip");
    if (built.timeline.empty() || built.timeline.front().left.empty())
        throw AgentAPIError::ioFailure("Clip audio could not be decoded.");
    PCMSampleBuffer::Plane left = std::move(built.timeline.front().left);
    PCMSampleBuffer::Plane right = std::move(built.timeline.front().right);
    if (right.empty()) right = left;
    right.resize(left.size());
    const auto frames = static_cast<int64_t>(left.size());
    auto buffer = std::make_shared<PCMSampleBuffer>(
        std::vector<PCMSampleBuffer::Plane>{std::move(left), std::move(right)}, sampleRate);
    endUnbegunExport(ending);
    completion = sayingWhenClientGoes(ending.clientGone, "export_audio_clip",
                                      "its file will be at " + target.url.string(), std::move(completion));
    auto staged = std::make_shared<std::unique_ptr<d::StagedWAV>>();
    d::runOffMainLoop(
        [buffer, staged, path = target.url, bitDepth, cancellation] {
            d::asWriteFailure("Cannot write WAV: ",
                              [&] { *staged = d::StagedWAV::write(*buffer, path, bitDepth, cancellation); });
        },
        [completion = std::move(completion), staged, path = target.url, existed = target.existed, sampleRate, bitDepth,
         frames, clipID = clip->id.string(), trackID = track->id.string(), cancellation](std::exception_ptr failure) {
            completeWith(completion, [&]() -> Result {
                if (failure) std::rethrow_exception(failure);
                if (cancellation.isCancelled()) throw CancelledError();
                (*staged)->allowReplacing(existed);
                placeStaged(**staged);
                const double durationSec = rounded4(static_cast<double>(frames) / sampleRate);
                return Outcome{Value::object({{"path", Value::string(path.string())},
                                              {"bytes", Value::int_(d::fileBytes(path))},
                                              {"duration_sec", Value::number(durationSec)},
                                              {"sample_rate", Value::number(sampleRate)},
                                              {"bit_depth", Value::int_(bitDepth)},
                                              {"channels", Value::int_(2)},
                                              {"clip_id", Value::string(clipID)},
                                              {"track_id", Value::string(trackID)},
                                              {"audible_start_sec", Value::int_(0)},
                                              {"audible_end_sec", Value::number(durationSec)}}),
                               "file:" + path.string()};
            });
        });
}

}  // namespace qarn
