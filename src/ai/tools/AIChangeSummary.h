#pragma once
// A turn's change list from the commands it applied: created and removed tracks, the note lines of
// each track, range edits, then one line for every other command. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/tools/AIChangeItem.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn::AIChangeSummary {

using TrackNames = std::map<std::string, std::string>;
using EditTags = std::map<int64_t, std::string>;

// What an edit's "track" reference named when the edit ran: the entries of the track-name map whose
// key or label is the reference, the bus of that name, and the track it resolved to. The list is
// drawn after the turn, when a number or identifier may name another track, or none.
struct Naming {
    TrackNames trackNames;
    std::vector<std::string> busNames;
    std::optional<std::string> trackID;
    // A streamed call's track, bound at its first write, as a reference names it when the call ran:
    // its own text may name another track by then. Shown in place of the edit's reference.
    std::optional<std::string> reference;
    // The name of that track when the agent or user deleted it before the call ran: nothing of
    // the call was written.
    std::optional<std::string> deletedTrack;

    bool operator==(const Naming&) const = default;
};
// The names of `edit`'s reference among the given ones, and the label of the track the caller
// resolved it to (a reference by name is labelled as that track).
Naming namingFor(const Json& edit, const TrackNames& trackNames, const std::vector<std::string>& busNames,
                 const std::optional<std::string>& trackID = std::nullopt);
// By edit position. An edit without an entry is named with the names given beside the list.
using EditNamings = std::map<int64_t, Naming>;

// Each edit is the command's arguments with its name under "action".
std::vector<AIChangeItem> buildItems(const std::vector<Json>& edits, const TrackNames& trackNames,
                                     const std::vector<std::string>& busNames,
                                     const std::vector<TimeSignatureSlot>& timeSignatures, const EditTags& editTags,
                                     const EditNamings& editNamings = {});
// The lines of buildItems without time signatures, joined by "\n".
std::string build(const std::vector<Json>& edits, const TrackNames& trackNames,
                  const std::vector<std::string>& busNames, const EditTags& editTags,
                  const EditNamings& editNamings = {});

// The texts that name tracks, chains and chord spans. A value that is absent is nullptr.
std::optional<std::string> trackRefValue(const Json* value);
std::string trackLabel(const Json* value, const TrackNames& trackNames);
std::optional<std::string> trackLocation(const Json* value, const TrackNames& trackNames);
std::string chainTarget(const Json* value, const TrackNames& trackNames, const std::vector<std::string>& busNames);
std::pair<std::string, std::optional<std::pair<int64_t, int64_t>>> chordBarRange(const Json& chords);
AIChangeItem globalItem(const std::string& action, const Json& edit, const TrackNames& trackNames,
                        const std::vector<std::string>& busNames);

}  // namespace qarn::AIChangeSummary
