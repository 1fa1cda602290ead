/*
 * Adds a batch of notes from one request to a track. The whole batch is read and checked before
 * the arranger is called, so a single bad element rejects the request with nothing edited. What
 * the arranger itself refuses is not thrown here but reported in the "error" field of a normal
 * answer.
 */
#include <algorithm>
#include <limits>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"

namespace qarn {

namespace agent_note_detail {

using Value = AgentJSONValue;

// The message in addNotes spells this number out, so change both together.
constexpr size_t maxNotesPerRequest = 20000;
constexpr int64_t defaultDuration = 480;
constexpr int64_t defaultVelocity = 80;

// Cuts only at the top: 5000000000 becomes 4294967295. A negative value would wrap to a large one,
// so callers must rule it out first, as readNoteInput does for tick and duration.
uint32_t cutToTickRange(int64_t value) {
    return static_cast<uint32_t>(std::min<int64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// Throws at the first fault found, naming the field by its place in the request, such as
// "notes[3].tick". The range checks must stay ahead of the narrowing conversions at the end.
NoteEditor::NoteInput readNoteInput(const Value& element, size_t index,
                                    const std::vector<TimeSignatureSlot>& timeSignatures) {
    const std::string at = "notes[" + std::to_string(index) + "]";
    if (!element.objectValue()) throw AgentAPIError::invalidParams(at + " must be an object.", at);
    const AgentParams note{element, at};
    // Required: their own messages say what is wrong with them. A value of another kind is as
    // wrong as a missing one, and both name the key.
    const auto integer = [&](std::string_view key, const std::string& message) -> int64_t {
        const std::string field = at + "." + std::string(key);
        const Value* value = note.member(key);
        const auto number = value ? AgentParams::integer(*value) : std::nullopt;
        if (!number) throw AgentAPIError::invalidParams(message, field);
        return *number;
    };
    const std::string tickMessage = at + ".tick must be a non-negative integer.";
    const int64_t tick = integer("tick", tickMessage);
    if (tick < 0) throw AgentAPIError::invalidParams(tickMessage, at + ".tick");
    const std::string pitchMessage = at + ".note must be 0\u2026127.";
    const int64_t pitch = integer("note", pitchMessage);
    if (pitch < 0 || pitch > 127) throw AgentAPIError::invalidParams(pitchMessage, at + ".note");
    const int64_t duration = aliasInt(note, {"duration", "dur"}).value_or(defaultDuration);
    if (duration < 1) throw AgentAPIError::invalidParams(at + ".duration must be >= 1.", at + ".duration");
    // The start and the end of the note are both checked, and a bad end is reported against the
    // duration. The sum is formed in double because adding two large int64_t values could
    // overflow.
    AgentCommandExecutor::checkPositionTick(static_cast<double>(tick), timeSignatures, at + ".tick");
    AgentCommandExecutor::checkPositionTick(static_cast<double>(tick) + static_cast<double>(duration), timeSignatures,
                                            at + ".duration");
    // Zero is accepted here, unlike for duration, which must be at least 1.
    const int64_t velocity = aliasInt(note, {"velocity", "vel"}).value_or(defaultVelocity);
    if (velocity < 0 || velocity > 127)
        throw AgentAPIError::invalidParams(at + ".velocity must be 0\u2026127.", at + ".velocity");
    const Value* lyricsValue = note.given("lyrics", Value::Kind::string);
    // Pitch and velocity are known to lie in 0 to 127 by now, so the casts to uint8_t lose
    // nothing.
    return NoteEditor::NoteInput(cutToTickRange(tick), cutToTickRange(duration), static_cast<uint8_t>(pitch),
                                 static_cast<uint8_t>(velocity),
                                 lyricsValue ? lyricsValue->stringValue() : std::nullopt);
}

}  // namespace agent_note_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::addNotes(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_note_detail;
    const std::string trackID = params.string("track");
    // Checked before the notes, so an unknown track is reported even when the list is malformed
    // too.
    if (!arranger_->trackIndex(trackID)) throw AgentAPIError::notFound("Unknown track id '" + trackID + "'.");
    const Value* notesValue = params.member("notes");
    // Null stands for both a missing key and a value that is not an array; one message covers the
    // two.
    const Value::Array* elements = notesValue ? notesValue->arrayValue() : nullptr;
    if (!elements) throw AgentAPIError::invalidParams("'notes' must be an array.", "notes");
    // Tested before memory is reserved or an element is read, so an oversized request costs
    // little. Exactly 20000 items pass.
    if (elements->size() > d::maxNotesPerRequest)
        throw AgentAPIError::invalidParams("'notes' exceeds 20000 items in one request.", "notes");
    std::vector<NoteEditor::NoteInput> inputs;
    inputs.reserve(elements->size());
    // Copied once, so every element is checked against the same signatures.
    const auto signatures = arranger_->arrangement().timeSignatures;
    for (size_t i = 0; i < elements->size(); ++i) inputs.push_back(d::readNoteInput((*elements)[i], i, signatures));

    // The arranger refuses only an empty list here (the track exists). Asking its undo-less form
    // for that refusal keeps the history free of a step that changed nothing.
    const NoteEditor::EditResult result = inputs.empty() ? arranger_->addNotesPreview(trackID, inputs)
                                                         : arranger_->addNotes(trackID, inputs);
    // "requested" and "changed" come from the arranger's result, not from the input count. "error"
    // is null when the arranger gave no message.
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"requested", Value::int_(result.requested)},
                           {"changed", Value::int_(result.changed)},
                           {"created_blocks", Value::int_(result.createdBlocks)},
                           {"removed_blocks", Value::int_(result.removedBlocks)},
                           {"error", result.errorMessage ? Value::string(*result.errorMessage) : Value::null()}}),
            "track:" + trackID};
}

}  // namespace qarn
