/*
 * Turns document values into the short text and JSON pieces that the model reads. Ticks become bar
 * numbers through one effective signature list, and numbers pass a finite and 64-bit check before
 * they are printed. Tempo and time signature lists both build ChangeItems and hand them to
 * changeList, which sorts them and prints the bars. Track names and layers are looked up in the
 * shared sound library, and trySerialized turns the finished JSON into text.
 */
#include "ai/tools/ContextText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "edit/ArrangementQuery.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/AppConstants.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn::context_text {

namespace {

// Counted in characters, not bytes; the ellipsis comes on top, so a cut note has 41.
constexpr size_t sectionNoteLength = 40;

// A total order for ticks: a tick that is not a number reads as bar 0, so it goes first.
double orderKey(double tick) { return std::isnan(tick) ? -std::numeric_limits<double>::infinity() : tick; }

}  // namespace

double realBar(double tick, const std::vector<TimeSignatureSlot>& signatures) {
    return AppConstants::tickToBar(tick, signatures, 480);
}

// The list is put in order once here, so a loop over many ticks does not repeat that work for each
// one.
BarClock::BarClock(const std::vector<TimeSignatureSlot>& signatures)
    : effective_(AppConstants::effectiveTimeSignatures(signatures)) {}

double BarClock::bar(double tick) const { return AppConstants::tickToBarOnEffective(tick, effective_, 480); }

std::optional<int64_t> truncated(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return int64FromWhole(std::trunc(value));
}

std::optional<int64_t> integerBar(double realBar) { return truncated(realBar); }

// JSON has no way to write NaN or infinity, hence the null.
Json real(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json real32(float value) { return std::isfinite(value) ? json::fromFloat(value) : Json(nullptr); }

std::string changeList(std::vector<ChangeItem> items, const std::vector<TimeSignatureSlot>& signatures) {
    // Comparing raw ticks would break the strict weak ordering that the sort requires as soon as
    // one of them is NaN; orderKey prevents that.
    std::stable_sort(items.begin(), items.end(),
                     [](const ChangeItem& a, const ChangeItem& b) { return orderKey(a.tick) < orderKey(b.tick); });
    BarClock clock(signatures);
    std::string out;
    for (const ChangeItem& item : items) {
        std::optional<int64_t> bar = integerBar(clock.bar(item.tick));
        // Skipped before the comma is added, so a dropped item leaves no empty place in the list.
        if (!bar) continue;
        if (!out.empty()) out += ',';
        out += item.value + "@bar" + std::to_string(*bar);
    }
    return out;
}

std::string tempoChangeList(const std::vector<TempoSlot>& tempos, const std::vector<TimeSignatureSlot>& signatures) {
    std::vector<ChangeItem> items;
    items.reserve(tempos.size());
    for (const TempoSlot& slot : tempos) {
        if (std::optional<int64_t> whole = truncated(slot.tempo)) items.push_back({std::to_string(*whole), slot.tick});
    }
    return changeList(std::move(items), signatures);
}

double firstTempo(const std::vector<TempoSlot>& tempos) {
    // This is the first slot as stored, whatever its tick. A finite tempo is returned unchanged,
    // zero and negative included.
    if (tempos.empty() || !std::isfinite(tempos.front().tempo)) return AppConstants::defaultTempo;
    return tempos.front().tempo;
}

std::string timeSignatureText(const TimeSignatureSlot& slot) {
    return std::to_string(slot.beatsPerBar) + "/" + std::to_string(slot.beatUnit);
}

// A single signature is printed without its bar, as "4/4". With a second slot of 3/4 at tick
// 15360, eight bars of 1920 ticks later, the text is "4/4@bar0,3/4@bar8".
std::optional<std::string> timeSignatureValue(const std::vector<TimeSignatureSlot>& signatures) {
    if (signatures.empty()) return std::nullopt;
    if (signatures.size() == 1) return timeSignatureText(signatures.front());
    std::vector<ChangeItem> items;
    items.reserve(signatures.size());
    for (const TimeSignatureSlot& slot : signatures) items.push_back({timeSignatureText(slot), slot.tick});
    return changeList(std::move(items), signatures);
}

std::string sectionNote(const SectionMarker& section, bool shortened) {
    std::string note = SectionPlanSummary::derive(section.plan);
    if (shortened && unicode::characterCount(note) > sectionNoteLength)
        return unicode::truncated(note, sectionNoteLength) + "\u2026";
    return note;
}

std::string soundName(const Track& track) { return TrackSoundResolver::name(track, SoundLibraryStore::shared()); }

// A custom name that is set but empty still wins over the sound's name.
std::string displayName(const Track& track) { return track.customName ? *track.customName : soundName(track); }

int64_t program(const Track& track) { return TrackSoundResolver::sound(track, SoundLibraryStore::shared()).gmFallback; }

Json layerEntries(const Track& aggregate, const TrackList& tracks) {
    Json layers = Json::array();
    for (const UUID& layerID : aggregate.layerIDs) {
        auto found = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == layerID; });
        // An identifier without a track is dropped, so the array can be shorter than layerIDs and
        // its positions need not match.
        if (found == tracks.end()) continue;
        std::string sound = soundName(*found);
        // Same rule as displayName, reusing the sound already looked up.
        std::string name = found->customName ? *found->customName : sound;
        Json layer = {{"name", name}, {"inst", sound}};
        // A layer is reached by its name; one whose name reaches another track or none says what does.
        if (std::string reference = ArrangementQuery::commandReference(*found, tracks); reference != name)
            layer["ref"] = std::move(reference);
        layers.push_back(std::move(layer));
    }
    return layers;
}

std::optional<std::string> trySerialized(const Json& value) {
    try {
        return json::write(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The fallback is valid JSON and looks like an empty object; a caller that must tell a failure
// apart uses trySerialized.
std::string serialized(const Json& value) { return trySerialized(value).value_or("{}"); }

}  // namespace qarn::context_text
