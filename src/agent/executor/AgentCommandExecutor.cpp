/*
 * Turns an agent's request (a method, JSON parameters and a client) into a call on the arranger's
 * document and answers with a JSON outcome or an exception. The parameter helpers check presence,
 * kind and range first, and their errors name the field at fault. The synchronous execute sets an
 * undo label and opens an edit scope, dispatch picks the method, and once the edit is closed the
 * undo fields of the answer are brought up to date. The overload with a completion hands thrown
 * errors over as results and takes the three rendering exports, which dispatch refuses. Two of the
 * reads go through a small cache that is emptied when its stamp changes.
 */
#include "agent/executor/AgentCommandExecutor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "agent/executor/AgentExecutorSupport.h"
#include "agent/executor/AgentPathPolicy.h"
#include "agent/protocol/AgentAPIToolTable.h"
#include "arranger/Arranger.h"
#include "library/SoundLibraryRevision.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "platform/MonotonicClock.h"
#include "platform/Unicode.h"
#include "presets/PresetLibrary.h"

namespace qarn {

// --- Parameters -------------------------------------------------------------------------------

namespace {

// The article is part of the text because wrongKind places it after "must be", as in "'velocity'
// must be a number."
std::string kindName(AgentJSONValue::Kind kind) {
    switch (kind) {
        case AgentJSONValue::Kind::bool_: return "a boolean";
        case AgentJSONValue::Kind::number: return "a number";
        case AgentJSONValue::Kind::string: return "a string";
        case AgentJSONValue::Kind::array: return "an array";
        case AgentJSONValue::Kind::object: return "an object";
        case AgentJSONValue::Kind::null: break;
    }
    return "null";
}

// The key as a request names it: "velocity", or "notes[0].velocity" inside a list.
std::string fieldName(std::string_view at, std::string_view key) {
    return at.empty() ? std::string(key) : std::string(at) + "." + std::string(key);
}

// Builds the error but leaves the throw to the caller. The full field name goes in twice: once
// inside the sentence and once on its own, so that a client can find the field without parsing the
// message.
AgentAPIError wrongKind(std::string_view at, std::string_view key, AgentJSONValue::Kind kind) {
    const std::string name = fieldName(at, key);
    return AgentAPIError::invalidParams("'" + name + "' must be " + kindName(kind) + ".", name);
}

}  // namespace

// Absent parameters and an explicit JSON null both pass, so a method without arguments can be
// called either way. A list, string, number or boolean in place of the object is refused here,
// before a key is looked up.
void AgentParams::requireObjectOrNothing() const {
    if (raw && !raw->isNull() && !raw->objectValue()) throw wrongKind(at, "params", AgentJSONValue::Kind::object);
}

// An explicit null counts as absent. The optional readers built on this therefore treat
// {"velocity": null} like {}, and the required ones report the parameter as missing.
const AgentJSONValue* AgentParams::member(std::string_view key) const {
    if (!raw) return nullptr;
    const AgentJSONValue* value = (*raw)[key];
    return value && !value->isNull() ? value : nullptr;
}

// Separates the two ways a value can be unusable: absent gives nullptr, so the caller may apply a
// default, while a present value of another kind throws. Nothing is converted, so the string "5"
// is not taken for the number 5.
const AgentJSONValue* AgentParams::given(std::string_view key, AgentJSONValue::Kind kind) const {
    const AgentJSONValue* value = member(key);
    if (!value) return nullptr;
    if (value->kind() != kind) throw wrongKind(at, key, kind);
    return value;
}

// For values already in hand, such as list elements. Unlike given, a wrong kind yields nullopt
// instead of an exception, and the caller decides what that means.
std::optional<double> AgentParams::number(const AgentJSONValue& value) {
    return value.kind() == AgentJSONValue::Kind::number ? value.doubleValue() : std::nullopt;
}

// Also nullopt for a number that intValue cannot deliver as an integer, so a caller cannot tell
// that case from a wrong kind by the result alone.
std::optional<int64_t> AgentParams::integer(const AgentJSONValue& value) {
    return value.kind() == AgentJSONValue::Kind::number ? value.intValue() : std::nullopt;
}

std::optional<bool> AgentParams::optionalBool(std::string_view key) const {
    const AgentJSONValue* value = given(key, AgentJSONValue::Kind::bool_);
    return value ? value->boolValue() : std::nullopt;
}

// A value of another kind is reported as missing, not as a wrong kind, because stringValue gives
// no text for it. The text is returned untrimmed, so a string of blanks passes here; name() is the
// stricter reader.
std::string AgentParams::string(std::string_view key) const {
    if (const auto* value = member(key)) {
        if (auto text = value->stringValue(); text && !text->empty()) return *text;
    }
    const std::string name(key);
    throw AgentAPIError::invalidParams("Missing required string parameter '" + name + "'.", name);
}

// Blank text counts as not given: "  " yields nullopt and "  Bass " yields "Bass". A value that is
// no string still throws, through given.
std::optional<std::string> AgentParams::optionalString(std::string_view key) const {
    const auto* value = given(key, AgentJSONValue::Kind::string);
    if (!value) return std::nullopt;
    std::string trimmed = unicode::trimmed(value->stringValue().value_or(""));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Adds the rules for stored names to optionalString: control characters are dropped, and a name
// made of nothing else counts as not given. A name that is too long is an error; it is not cut
// short.
std::optional<std::string> AgentParams::optionalName(std::string_view key) const {
    const auto given = optionalString(key);
    if (!given) return std::nullopt;
    std::string name = RecordName::withoutControls(*given);
    if (name.empty()) return std::nullopt;
    // Counted after the control characters are gone, so they do not use up the limit, and in
    // characters, not bytes, since size() would charge an accented letter in UTF-8 more than once.
    // A name of exactly maxCharacters passes.
    if (unicode::characterCount(name) > RecordName::maxCharacters) {
        const std::string field = fieldName(at, key);
        throw AgentAPIError::invalidParams(
            "'" + field + "' exceeds " + std::to_string(RecordName::maxCharacters) + " characters.", field);
    }
    return name;
}

// Two checks in a row give two different errors. string() reports a missing, null, non-string or
// empty value; what gets past it but shrinks to nothing in optionalName, such as "   ", ends in
// the "must not be empty" error below.
std::string AgentParams::name(std::string_view key) const {
    (void)string(key);
    if (auto given = optionalName(key)) return std::move(*given);
    const std::string field = fieldName(at, key);
    throw AgentAPIError::invalidParams("'" + field + "' must not be empty.", field);
}

// The order of the keys is their priority: the first one present and not null wins and later ones
// are not looked at. With the keys {a, b}, a request holding a string under a fails even if b
// holds a proper number.
std::optional<double> aliasDouble(const AgentParams& params, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        if (const auto* value = params.given(key, AgentJSONValue::Kind::number)) return value->doubleValue();
    }
    return std::nullopt;
}

// Same priority rule as aliasDouble, but a number without an integer value is an error here.
std::optional<int64_t> aliasInt(const AgentParams& params, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        const auto* value = params.given(key, AgentJSONValue::Kind::number);
        if (!value) continue;
        // Returning nullopt at this point would make an unusable number look like an absent one,
        // and the caller would quietly use its default. Hence the throw below, which names the
        // alias the client really sent.
        if (auto number = value->intValue()) return number;
        const std::string name = fieldName(params.at, key);
        throw AgentAPIError::invalidParams("'" + name + "' is out of range.", name);
    }
    return std::nullopt;
}

// The limit itself is accepted and only what lies above it is refused. There is no lower bound
// here, so negative positions pass and are left to the caller.
void AgentCommandExecutor::checkPositionBar(double bar, std::string_view field) {
    // Written as "return if within" on purpose of the comparison: NaN compares false with
    // everything, so it falls through to the error. Testing bar > maxPositionBar instead would let
    // NaN pass.
    if (bar <= maxPositionBar) return;
    const std::string name(field);
    throw AgentAPIError::invalidParams("'" + name + "' lies beyond bar " +
                                           std::to_string(static_cast<int64_t>(maxPositionBar)) +
                                           ", the furthest position a method takes.",
                                       name);
}

// Measures the limit in ticks under the given time signatures, because the tick at which a bar
// begins depends on the signatures before it.
void AgentCommandExecutor::checkPositionTick(double tick, const std::vector<TimeSignatureSlot>& timeSignatures,
                                             std::string_view field) {
    if (tick <= AppConstants::barToTick(maxPositionBar, timeSignatures)) return;
    // Infinity is above any finite limit, so this call is certain to throw; it is made only to get
    // the same message as for positions given in bars.
    checkPositionBar(INFINITY, field);
}

// --- The executor -----------------------------------------------------------------------------

AgentCommandExecutor::AgentCommandExecutor(std::shared_ptr<Arranger> arranger,
                                           std::shared_ptr<AgentPlaybackEngine> player,
                                           ProjectRootProvider projectRootProvider, Clock clock,
                                           MonotonicNow monotonicNow, TransportBridgeProvider transportBridge,
                                           std::shared_ptr<AgentProjectLifecycleHost> projectLifecycle,
                                           std::weak_ptr<SettingsStore> settingsStore,
                                           PresetLibraryProvider presetLibrary)
    : arranger_(std::move(arranger)), player_(std::move(player)), projectRootProvider_(std::move(projectRootProvider)),
      clock_(clock ? std::move(clock) : Clock([] { return Date::now(); })),
      monotonicNow_(monotonicNow ? std::move(monotonicNow) : MonotonicNow([] { return MonotonicClock::nowNanos(); })),
      transportBridge_(std::move(transportBridge)), projectLifecycle_(std::move(projectLifecycle)),
      settingsStore_(std::move(settingsStore)),
      presetLibrary_(presetLibrary ? std::move(presetLibrary)
                                   : PresetLibraryProvider([] { return std::make_shared<const PresetLibrary>(); })) {}

AgentCommandExecutor::Outcome AgentCommandExecutor::execute(AgentAPIMethod method,
                                                            const std::optional<AgentJSONValue>& params,
                                                            const AgentClient& client) {
    // Restores the caller's label however the method leaves, so a failed call never relabels
    // later user edits.
    struct LabelFrame {
        // The initializer copies the label into saved before the new one is assigned below. As
        // frame is declared before the two scopes, it is destroyed after them, so the method's
        // label is still in place while the edit is being closed.
        UndoStack& stack;
        std::optional<std::string> saved;
        ~LabelFrame() { stack.commandLabel = std::move(saved); }
    } frame{arranger_->undoStack(), arranger_->undoStack().commandLabel};
    arranger_->undoStack().commandLabel = std::string(toString(method));
    // An assistant reply may be open (waiting on the user): the agent's edits are not the reply's.
    Arranger::OutsideEditScope outside(*arranger_);
    Arranger::EditScope edit(*arranger_);
    const AgentParams checked{params};
    // Both checks come before dispatch, so a request with a wrong shape or a refused key ends
    // before its method has run.
    checked.requireObjectOrNothing();
    AgentAPIToolTable::checkParameterKeys(method, params);
    Outcome outcome = dispatch(method, checked, client);
    // Noted while the edit is still open, which is the state the method saw when it wrote its
    // answer. Closing the edit can change both values, and the comparison below detects that.
    const size_t depth = arranger_->undoStack().depth();
    const bool canRedo = arranger_->undoStack().canRedo();
    // Closed explicitly rather than at the end of the scope, since the final history must be
    // readable while the answer can still be changed.
    edit.finish();
    // The answer tells the history as the edit leaves it: without the step of an edit that
    // changed nothing.
    const AgentJSONValue::Object* fields = outcome.result.objectValue();
    // Example: the method reports undo_depth 5 with its step open, the step turns out empty and is
    // dropped, and the depth is now 4, so the answer is rewritten to 4. Answers without undo_depth
    // are left alone.
    if ((depth != arranger_->undoStack().depth() || canRedo != arranger_->undoStack().canRedo()) && fields &&
        fields->count("undo_depth")) {
        // A copy is needed because fields points into outcome.result, which is replaced two lines
        // further on.
        AgentJSONValue::Object answered = *fields;
        for (auto& [key, value] : undoStateFields()) answered.insert_or_assign(key, value);
        outcome.result = AgentJSONValue::object(std::move(answered));
        // Any text encoded earlier still holds the old undo values and must not be sent with the
        // new result.
        outcome.encodedResult.reset();
    }
    return outcome;
}

// Reports failures through the completion instead of throwing. Except for the three exports, the
// work is finished and the completion has been called by the time this returns.
void AgentCommandExecutor::execute(AgentAPIMethod method, const std::optional<AgentJSONValue>& params,
                                   const AgentClient& client, const AgentRequestCancellation& cancellation,
                                   Completion completion) {
    // The rendering exports answer from the main loop once their files are complete; they never
    // touch the undo stack, so no label is set for them.
    if (method == AgentAPIMethod::exportMix || method == AgentAPIMethod::exportStems ||
        method == AgentAPIMethod::exportAudioClip) {
        // An exception from the checks or from starting the export becomes the answer. An export
        // method must therefore either throw or take over the completion; doing both would answer
        // the request twice.
        try {
            const AgentParams checked{params};
            checked.requireObjectOrNothing();
            AgentAPIToolTable::checkParameterKeys(method, params);
            if (method == AgentAPIMethod::exportMix) exportMix(checked, client, cancellation, completion);
            else if (method == AgentAPIMethod::exportStems) exportStems(checked, client, cancellation, completion);
            else exportAudioClip(checked, client, cancellation, completion);
        } catch (...) {
            completion(std::current_exception());
        }
        return;
    }
    Result result;
    try {
        result = execute(method, params, client);
    } catch (...) {
        result = std::current_exception();
    }
    // Kept outside the try block, so that an exception thrown by the completion itself is not
    // caught and answered with a second call.
    completion(std::move(result));
}

// Expects checked parameters and the label and edit scope set up by execute. A method without a
// case ends in the "not available" error at the bottom.
AgentCommandExecutor::Outcome AgentCommandExecutor::dispatch(AgentAPIMethod method, const AgentParams& params,
                                                             const AgentClient& client) {
    using M = AgentAPIMethod;
    switch (method) {
        case M::ping: return ping();
        case M::getVersion: return getVersion();
        case M::getCapabilities: return getCapabilities(client);
        // This read takes no parameters, so its cache key is empty and the method alone tells its
        // entry apart.
        case M::queryState: return cachedRead(method, {}, [this] { return queryState(); });
        case M::getTransport: return getTransport();
        case M::listNotes: {
            // Parameters that cannot be written as text cannot be looked up either.
            std::string key;
            // The encoded parameters serve as the cache key: requests with the same text share an
            // answer. If encoding fails, the notes are read directly and nothing is cached.
            try {
                key = params.raw ? params.raw->encodedString() : std::string();
            } catch (const AgentJSONError&) {
                return listNotes(params);
            }
            // Capturing params by reference is sound because cachedRead runs the function before
            // it returns and does not store it.
            return cachedRead(method, key, [this, &params] { return listNotes(params); });
        }
        // Song structure, markers, exports, project files, snapshots, transport.
        case M::addSection: return addSection(params);
        case M::updateSection: return updateSection(params);
        case M::removeSection: return removeSection(params);
        case M::clearSections: return clearSections();
        case M::setChords: return setChords(params);
        case M::listMarkers: return listMarkers();
        case M::addMarker: return addMarker(params);
        case M::renameMarker: return renameMarker(params);
        case M::deleteMarker: return deleteMarker(params);
        case M::exportMidi: return exportMidi(params, client);
        case M::exportMix:
        case M::exportStems:
        case M::exportAudioClip:
            // Reached only when one of these methods comes through the synchronous execute; the
            // overload with a completion handles them before dispatch. It is a logic_error, not an
            // AgentAPIError, because the mistake lies with the calling code and not with the
            // request.
            throw std::logic_error(std::string(toString(method)) + " answers later: call execute with a completion.");
        case M::saveProjectAs: return saveProjectAs(params, client);
        case M::exportPackage: return exportPackage(params, client);
        case M::newProject: return newProject();
        case M::openProject: return openProject(params);
        case M::openPackage: return openPackage(params);
        case M::restoreBackup: return restoreBackup(params);
        case M::saveSnapshot: return saveSnapshot(params);
        case M::listSnapshots: return listSnapshots();
        case M::restoreSnapshot: return restoreSnapshot(params);
        case M::deleteSnapshot: return deleteSnapshot(params);
        case M::transport: return transport(params);
        case M::undo: return undo();
        case M::redo: return redo();
        case M::clearHistory: return clearHistory();
        case M::setLoop: return setLoop(params);
        case M::setMetronome: return setMetronome(params);
        case M::importMidi: return importMidi(params);
        case M::importAudio: return importAudio(params, client);
        // Track and note edits, track versions.
        case M::deleteTrack: return deleteTrack(params);
        case M::deleteTracks: return deleteTracks(params);
        case M::clearNotes: return clearNotes(params);
        case M::deleteNotes: return deleteNotes(params);
        case M::updateNotes: return updateNotes(params);
        case M::clearProject: return clearProject();
        case M::renameTrack: return renameTrack(params);
        case M::setBlockMute: return setBlockMute(params);
        case M::listTrackVersions: return listTrackVersions(params);
        case M::createTrackVersion: return createTrackVersion(params);
        case M::switchTrackVersion: return switchTrackVersion(params);
        case M::renameTrackVersion: return renameTrackVersion(params);
        case M::deleteTrackVersion: return deleteTrackVersion(params);
        // Track creation, instruments, notes, tempo, time signature and key.
        case M::createTrack: return createTrack(params);
        case M::setInstrument: return setInstrument(params);
        case M::convertTrackSound: return convertTrackSound(params);
        case M::renderVocal: return renderVocal(params);
        case M::addNotes: return addNotes(params);
        case M::setTempo: return setTempo(params);
        case M::setTimeSignature: return setTimeSignature(params);
        case M::setKey: return setKey(params);
        // Mixer, routing, buses and sends; effect and sound discovery.
        case M::setTrackMixer: return setTrackMixer(params);
        case M::setTrackOutput: return setTrackOutput(params);
        case M::addBus: return addBus(params);
        case M::removeBus: return removeBus(params);
        case M::setSend: return setSend(params);
        case M::removeSend: return removeSend(params);
        case M::listEffectTypes: return listEffectTypes(params);
        case M::listSounds: return listSounds(params);
        // Layered tracks, effect chains and track presets.
        case M::addLayer: return addLayer(params);
        case M::removeLayer: return removeLayer(params);
        case M::detachLayer: return detachLayer(params);
        case M::setLayerFilter: return setLayerFilter(params);
        case M::saveAggregatePreset: return saveAggregatePreset(params);
        case M::deleteAggregateTrack: return deleteAggregateTrack(params);
        case M::linkTracks: return linkTracks(params);
        case M::unlinkTracks: return unlinkTracks(params);
        case M::setEffectChain: return setEffectChain(params);
        case M::applyTrackPreset: return applyTrackPreset(params);
        // Controller data and automation.
        case M::writeCC: return writeCC(params);
        case M::writeAutomation: return writeAutomation(params);
        case M::deleteAutomation: return deleteAutomation(params);
        default: break;
    }
    throw AgentAPIError::unsupported("Method '" + std::string(toString(method)) + "' is not available in this host.");
}

// --- Cached reads -----------------------------------------------------------------------------

struct AgentCommandExecutor::ReadCache {
    // Everything a cached read depends on besides its parameters.
    struct Stamp {
        // The defaulted comparison covers all of these fields. A cached read that comes to depend
        // on something else needs a field for it here, or it would go on returning old answers
        // after that changes.
        uint64_t document = 0;
        size_t undoDepth = 0;
        bool canUndo = false;
        bool canRedo = false;
        std::optional<std::filesystem::path> root;
        uint64_t sounds = 0;
        int64_t stateGeneration = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        AgentAPIMethod method;
        std::string key;
        Outcome outcome;
    };
    // A few answers, so that readers taking turns with different parameters still meet their own.
    static constexpr size_t capacity = 4;

    // Counts the arranger's will-change signals, sent before every publication. (A read made
    // while a publication is being delivered, before the new document is stored, would be kept
    // as the new one's; reads run from the main loop, never from inside a publication.)
    uint64_t documentChanges = 0;
    // Held by the cache itself, so the watch lasts as long as the cache does.
    Subscription documentWatch;
    // Empty until the first read, and an empty optional differs from any real stamp, so that read
    // always takes the path that sets it.
    std::optional<Stamp> stamp;
    std::vector<Entry> entries;  // the latest last
};

// Returns a stored answer if nothing in the stamp has changed since, otherwise runs read and
// stores what it gives. If read throws, nothing is stored. Outcomes are handed out by value, so
// execute can rewrite its copy without touching the stored one.
AgentCommandExecutor::Outcome AgentCommandExecutor::cachedRead(AgentAPIMethod method, const std::string& key,
                                                               const std::function<Outcome()>& read) {
    // Created on first use, so an executor that never serves a cached read does not subscribe to
    // the arranger.
    if (!readCache_) {
        readCache_ = std::make_shared<ReadCache>();
        // A shared pointer in the callback would keep the cache alive through its own
        // subscription, and neither would be released. With a weak one, a signal arriving after
        // the cache is gone does nothing.
        std::weak_ptr<ReadCache> weak = readCache_;
        readCache_->documentWatch = arranger_->objectWillChange().subscribe([weak] {
            if (auto cache = weak.lock()) cache->documentChanges += 1;
        });
    }
    ReadCache& cache = *readCache_;
    const auto& stack = arranger_->undoStack();
    ReadCache::Stamp stamp{cache.documentChanges, stack.depth(),          stack.canUndo(), stack.canRedo(),
                           openProjectRoot(),     soundLibraryRevision(), stateGeneration};
    // One stamp covers all entries, so a change drops them together. Edits made by the user count
    // too, as the arranger signals them like any other.
    if (cache.stamp != stamp) {
        cache.entries.clear();
        cache.stamp = std::move(stamp);
    }
    for (const auto& entry : cache.entries)
        if (entry.method == method && entry.key == key) return entry.outcome;

    Outcome outcome = read();
    try {
        // The text is kept with the outcome, so later hits share it through the pointer and need
        // no second encoding.
        outcome.encodedResult = std::make_shared<const std::string>(outcome.result.encodedString());
    } catch (const AgentJSONError&) {
        return outcome;  // the pipeline reports what cannot be written
    }
    // Entries are in the order they were added, so the front one is the oldest. Making room first
    // keeps the list at capacity or below.
    if (cache.entries.size() == ReadCache::capacity) cache.entries.erase(cache.entries.begin());
    cache.entries.push_back({method, key, outcome});
    return outcome;
}

// --- Shared operations ------------------------------------------------------------------------

AgentJSONValue::Object AgentCommandExecutor::undoStateFields() const {
    // Used to correct answers in execute as well, which recognises them by the key undo_depth;
    // renaming that key here alone would switch the correction off.
    const auto& stack = arranger_->undoStack();
    return {{"undo_depth", AgentJSONValue::int_(static_cast<int64_t>(stack.depth()))},
            {"can_undo", AgentJSONValue::bool_(stack.canUndo())},
            {"can_redo", AgentJSONValue::bool_(stack.canRedo())}};
}

// A missing name and one that cleaning reduces to nothing both give the fallback. The fallback
// itself is returned as it is, uncleaned.
std::string AgentCommandExecutor::sanitizedName(const std::optional<std::string>& name, std::string_view fallback) {
    if (!name) return std::string(fallback);
    std::string cleaned = RecordName::cleaned(*name);
    return cleaned.empty() ? std::string(fallback) : cleaned;
}

// The length is the furthest end of any block or audio clip, not a sum: blocks at 0 with length
// 1920 and at 1920 with length 960 give tick 2880. The result may be a fraction of a bar, and is 0
// for an empty arrangement.
double AgentCommandExecutor::totalBars(const Arrangement& arrangement) {
    double maxTick = 0;
    for (const auto& track : arrangement.tracks)
        for (const auto& block : track.blocks) {
            const double end = block.startTick + block.lengthTicks;
            // One infinite end would otherwise become the maximum and hide the real ends of the
            // other blocks.
            if (std::isfinite(end)) maxTick = std::max(maxTick, end);
        }
    for (const auto& audio : arrangement.audioTracks)
        for (const auto& clip : audio.clips)
            maxTick = std::max(maxTick, agent_executor_detail::clipEndTick(clip, arrangement));
    if (!(maxTick > 0)) return 0;
    const double bars = AppConstants::tickToBar(maxTick, arrangement.timeSignatures);
    return std::isfinite(bars) ? bars : 0;
}

// Maps the reasons of the path policy to API errors. Any other exception becomes an I/O failure
// carrying its description, so callers can pass in whatever they caught.
AgentAPIError AgentCommandExecutor::pathError(const std::exception& error, std::string_view path) {
    const std::string p(path);
    if (const auto* failure = dynamic_cast<const AgentPathError*>(&error)) {
        using Kind = AgentPathError::Kind;
        switch (failure->kind()) {
            case Kind::unsupportedExtension:
                return AgentAPIError::invalidPath("Unsupported file extension '" + failure->extension() + "' for '" +
                                                  p + "'.");
            case Kind::tooLarge:
                // The limit is passed as a number too, so the client does not have to read it out
                // of the sentence.
                return AgentAPIError::fileTooLarge(
                    "File exceeds the " + std::to_string(failure->limit()) + "-byte limit for this operation.",
                    failure->limit());
            case Kind::notAbsolute: return AgentAPIError::invalidPath("Path must be absolute: '" + p + "'.");
            case Kind::empty: return AgentAPIError::invalidPath("Path is empty.");
            case Kind::notFound: return AgentAPIError::notFound("File not found: '" + p + "'.");
            case Kind::notRegularFile: return AgentAPIError::invalidPath("Not a regular file: '" + p + "'.");
            case Kind::symbolicLink: return AgentAPIError::invalidPath("Symbolic links are not accepted: '" + p + "'.");
            case Kind::parentMissing:
                return AgentAPIError::invalidPath("Parent directory does not exist: '" + p + "'.");
            case Kind::notWritable: return AgentAPIError::invalidPath("Directory is not writable: '" + p + "'.");
            case Kind::pathTooLong: return AgentAPIError::invalidPath("Path is too long.");
            // The raw text is not echoed: it holds the very control character refused.
            case Kind::controlCharacter: return AgentAPIError::invalidPath("Path contains a control character.");
        }
    }
    return AgentAPIError::ioFailure("Invalid path '" + p + "': " + describeError(error));
}

// Here the failure's own message is passed on, and the kind only selects the error category: a bad
// path, an I/O failure, or a state in which no project is open.
AgentAPIError AgentCommandExecutor::projectFileError(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const AgentProjectFileError*>(&error)) {
        using Kind = AgentProjectFileError::Kind;
        switch (failure->kind()) {
            case Kind::notADirectory: return AgentAPIError::invalidPath(failure->message());
            case Kind::openFailed:
            case Kind::writeFailed: return AgentAPIError::ioFailure(failure->message());
            case Kind::noProjectOpen: return AgentAPIError::appState(failure->message());
        }
    }
    return AgentAPIError::ioFailure("Project operation failed: " + describeError(error));
}

// The sources are asked in a fixed order: the transport bridge, the engine while it plays, the
// frozen position, the idle engine, and finally 0. The frozen position comes after a playing
// engine, since it would otherwise hide the moving playhead.
double AgentCommandExecutor::currentPlayheadTick() const {
    const Arrangement& arrangement = arranger_->arrangement();
    // Positions before the start and non-finite readings both become 0, so -0.5 and NaN give the
    // same answer. The frozen position does not pass through this.
    const auto atLeastZero = [](double tick) { return std::isfinite(tick) ? std::max(tick, 0.0) : 0.0; };
    if (transportBridge_) {
        if (const auto bridge = transportBridge_())
            return atLeastZero(AppConstants::barToTick(bridge->playheadBar(), arrangement.timeSignatures));
    }
    const auto engineTick = [&] {
        // The engine counts seconds, so the conversion goes through the tempos, while the bridge
        // counts bars and needs the time signatures.
        return atLeastZero(AppConstants::secToTick(player_->currentSecond(), arrangement.tempos));
    };
    if (player_ && player_->isPlaying()) return engineTick();
    if (frozenPlayheadTick) return *frozenPlayheadTick;
    if (player_) return engineTick();
    return 0;
}

// Rounds to four decimals: 1.23456 becomes 12345.6, then 12346, then 1.2346. For a huge value such
// as 1e305 the multiplication overflows to infinity, and the value is returned unrounded.
double AgentCommandExecutor::rounded4(double value) {
    if (!std::isfinite(value)) return value;
    const double scaled = std::round(value * 10000.0) / 10000.0;
    return std::isfinite(scaled) ? scaled : value;
}

// Example in 4/4 throughout: a bar has 1920 ticks and a beat 480. Tick 2500 lies in bar index 1,
// 580 ticks into it, so the answer says bar 2, beat 2 and tick_in_beat 100.
AgentJSONValue::Object AgentCommandExecutor::positionFields(double tick, const Arrangement& arrangement) {
    const auto& signatures = arrangement.timeSignatures;
    const double position = AppConstants::tickToBar(tick, signatures);
    const double barIndex = std::isfinite(position) ? std::floor(position) : 0;
    const TimeSignatureSlot signature = arrangement.timeSignatureAtTick(AppConstants::barToTick(position, signatures));
    const double beats = static_cast<double>(signature.beatsPerBar);
    // Counts 480 ticks to a quarter note, so 6/8 gives 6 * 480 * 4 / 8 = 1440 ticks a bar and 240
    // a beat. A beat unit below 1 is treated as a quarter, which avoids dividing by zero.
    const double barLength = signature.beatUnit < 1 ? beats * 480
                                                    : beats * 480 * 4 / static_cast<double>(signature.beatUnit);
    const double ticksPerBeat = barLength / std::max(beats, 1.0);
    // The bar start comes from a conversion to bars and back, and rounding may place it slightly
    // after the tick; the lower bound keeps the offset from going negative.
    const double intoBar = std::max(tick - AppConstants::barToTick(barIndex, signatures), 0.0);
    // With zero beats per bar the beat length is 0, and the test keeps the division from producing
    // NaN or infinity.
    const double beat = ticksPerBeat > 0 ? std::trunc(intoBar / ticksPerBeat) : 0;
    const auto finite = [](double value) {
        return std::isfinite(value) ? AgentJSONValue::number(value) : AgentJSONValue::null();
    };
    // The fields bar and beat count from 1 as musicians do, while bar_index and bar_position count
    // from 0. A playhead or tempo that is not finite is written as null.
    return {{"playhead_ticks", finite(rounded4(tick))},
            {"bar", AgentJSONValue::number(barIndex + 1)},
            {"bar_index", AgentJSONValue::number(barIndex)},
            {"beat", AgentJSONValue::number(beat + 1)},
            {"tick_in_beat", AgentJSONValue::number(rounded4(intoBar - ticksPerBeat * beat))},
            {"bar_position", AgentJSONValue::number(rounded4(position))},
            {"tempo", finite(arrangement.tempoAtTick(AppConstants::barToTick(position, signatures)))},
            {"time_signature",
             AgentJSONValue::string(std::to_string(signature.beatsPerBar) + "/" + std::to_string(signature.beatUnit))}};
}

}  // namespace qarn
