// The getInfo information queries: the dispatcher and the answers of every key.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "ai/tools/ContextText.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "ai/tools/SectionPlanAICodec.h"
#include "edit/ArrangementQuery.h"
#include "edit/CCControllerCatalog.h"
#include "edit/NoteQuery.h"
#include "library/SoundLibraryStore.h"
#include "library/SoundResolver.h"
#include "library/TrackSoundResolver.h"
#include "model/catalogue/InstrumentName.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn::MusicalContextBuilder {

using namespace context_text;

namespace {

constexpr int64_t noteListingLimit = 2000;
// A search returns at most soundSearchLimit sounds; without a search text the first
// soundListLength sounds of the library are listed.
constexpr size_t soundSearchLimit = 20;
constexpr size_t soundListLength = 40;
constexpr const char* trackListError = "未知 trackList 参数（可用 N / master / all）";

// There is always at least one segment, even for an empty text, so the caller may take the first
// without a check. "notes:2:4-8" gives "notes", "2" and "4-8"; "trackList:" gives a second segment
// that is empty, which is not the same as having none.
std::vector<std::string> segmentsOf(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', start)) {
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The place in this list plus one is the track number the answers use. The pointers lead into
// a.tracks and hold only while the arrangement is left unchanged.
std::vector<const Track*> topLevelOf(const Arrangement& a) {
    std::vector<const Track*> out;
    for (size_t index : ArrangementQuery::numberedTracks(a.tracks)) out.push_back(&a.tracks[index]);
    return out;
}

// Compares exactly, so the caller has to pass text that is already lower-case.
bool isMasterAlias(const std::string& lower) {
    return lower == "master" || lower == "主总线" || lower == "主输出" || lower == "0.0.0.0";
}

// An empty chain gives null, not an empty array. "index" counts from 0, unlike the track numbers,
// which count from 1.
Json effectEntries(const std::vector<EffectSlot>& chain) {
    if (chain.empty()) return nullptr;
    Json entries = Json::array();
    for (size_t i = 0; i < chain.size(); ++i) {
        const EffectSlot& slot = chain[i];
        Json params = Json::object();
        for (const auto& [key, value] : slot.params) params[key] = real32(value);
        // A slot without a built-in type is listed as "retired" instead of being skipped, so the
        // indices of the slots after it still match the chain.
        std::optional<EffectType> type = slot.builtinType();
        entries.push_back({{"index", i},
                           {"type", type ? std::string(toString(*type)) : std::string("retired")},
                           {"name", slot.displayName()},
                           {"on", slot.isEnabled},
                           {"mix", real32(slot.mix)},
                           {"params", std::move(params)}});
    }
    return entries;
}

// The detailed form, used when one track is asked for, names its number "index" and spells out the
// effect chain; the list form names it "n" and gives only the number of effects.
Json midiTrackEntry(const Track& t, const Arrangement& a, const std::string& position, bool detailed) {
    Json entry = {{detailed ? "index" : "n", position},
                  {"inst", soundName(t)},
                  {"on", t.isEnabled},
                  {"bars", real(realBar(t.maxEndTick(), a.timeSignatures))}};
    if (detailed) entry["fx"] = effectEntries(t.effects);
    else entry["fx"] = t.effects.size();
    if (t.isAggregate) entry["layers"] = layerEntries(t, a.tracks);
    return entry;
}

// The detailed form changes only the name of the number's field; the rest is the same in both.
Json audioTrackEntry(const AudioTrackItem& t, const std::string& position, bool detailed) {
    return {{detailed ? "index" : "n", position},
            {"audio", true},
            {"name", t.name},
            {"on", t.isEnabled},
            {"clips", t.clips.size()}};
}

// A section number from 1 to the count, as a 0-based position.
std::optional<size_t> selectedSection(const std::optional<std::string>& param, const Arrangement& a) {
    if (!param || param->empty()) return std::nullopt;
    std::optional<int64_t> n = parseSignedDecimal(*param);
    // The lower bound is tested before the cast, because a negative number would turn into a huge
    // unsigned one. With four sections "3" gives position 2, while "0" and "5" give nothing.
    if (!n || *n < 1 || static_cast<uint64_t>(*n) > a.sections.size()) return std::nullopt;
    return static_cast<size_t>(*n - 1);
}

struct SectionSpan {
    double start = 0;
    double end = 0;
};

// Both ends are bar positions; callers subtract them to get the length.
SectionSpan spanOf(const SectionMarker& s, const BarClock& clock) {
    return {clock.bar(s.startTick), clock.bar(s.startTick + s.lengthTicks)};
}

// Compares a track's end with the section's start: a track ending exactly at that bar is not
// listed, one ending later is. The walk covers a.tracks as a whole, not only the numbered tracks.
Json activeTracks(const Arrangement& a, double startBar, const BarClock& clock) {
    Json names = Json::array();
    for (const Track& t : a.tracks)
        if (clock.bar(t.maxEndTick()) > startBar) names.push_back(soundName(t));
    return names;
}

// An unknown track is answered with an error object as ordinary result text, so the model can read
// what went wrong; an absent result is kept for queries that cannot be answered at all.
std::string trackNotFound(const std::string& param) { return serialized(Json{{"error", "轨道不存在：" + param}}); }

// Goes from the text to an identifier and from there to a position in a.tracks. That position is
// not the track number, because layers take up places in a.tracks too.
std::optional<size_t> trackIndexOf(const std::string& param, const Arrangement& a) {
    std::optional<std::string> id = ArrangementQuery::resolveTrackID(param, a.tracks);
    if (!id) return std::nullopt;
    return ArrangementQuery::trackIndex(*id, a.tracks);
}

// One end of a bar range: a real number, else open.
std::optional<double> barBound(const std::string& piece) {
    // An empty piece and one that is not a number both leave that end of the range open.
    if (piece.empty()) return std::nullopt;
    return parseDecimalReal(piece);
}

// Whole ticks from 0 to 2^32 - 1: the block start cut to a whole tick plus the event's offset.
int64_t absoluteTick(double blockStart, uint32_t offset) {
    // A block at 960.7 with offset 240 gives 1200, and one at -500 with offset 100 gives 0.
    double tick = std::trunc(blockStart) + double(offset);
    // Written as a negation so that NaN also ends as 0. Together with the cap below, it keeps the
    // cast within the range of int64_t.
    if (!(tick > 0)) return 0;
    return static_cast<int64_t>(std::min(tick, 4294967295.0));
}

}  // namespace

// The first segment selects the answer and the second becomes its parameter. queryNotes and
// queryCC also receive all the segments, because they read a third one, and queryCC a fourth.
std::optional<std::string> query(const std::string& queryString, const Arrangement& arrangement,
                                 const TrackValues& trackVolumes, const TrackValues& trackPans) {
    const Arrangement& a = arrangement;
    std::vector<std::string> parts = segmentsOf(queryString);
    const std::string& key = parts.front();
    std::optional<std::string> param;
    if (parts.size() > 1) param = parts[1];

    if (key == "key")
        return serialized(Json{{"key", a.keys.empty() ? std::string("C") : a.keys.front().key}, {"mode", a.mode}});
    if (key == "tempo") {
        if (a.tempos.size() >= 2) return serialized(Json{{"tempo", tempoChangeList(a.tempos, a.timeSignatures)}});
        return serialized(Json{{"tempo", firstTempo(a.tempos)}});
    }
    // Falls back to "4/4" when the arrangement yields no time signature, whereas the two contexts
    // leave the field out in that case.
    if (key == "timeSignature")
        return serialized(Json{{"timeSignature", timeSignatureValue(a.timeSignatures).value_or("4/4")}});
    if (key == "notes") return queryNotes(param, parts, a);
    if (key == "trackList") return queryTrackList(param, a);
    if (key == "trackGroup") return queryTrackGroup(param, a);
    if (key == "soundList") return querySoundList(param, a);
    if (key == "cc") return queryCC(param, parts, a);
    if (key == "sectionTracks") return querySectionTracks(param, a);
    if (key == "chordChanges") return queryChordChanges(param, a);
    if (key == "full") return build(a, trackVolumes, trackPans);
    return std::nullopt;
}

// The parameter is tried in a fixed order: absent, a name for the master bus, empty or "all", and
// finally a number. Anything that is not a number from 1 to the total gets the error text.
std::string queryTrackList(const std::optional<std::string>& param, const Arrangement& arrangement) {
    const Arrangement& a = arrangement;
    std::vector<const Track*> topLevel = topLevelOf(a);
    // MIDI and audio tracks share one run of numbers, the top-level MIDI tracks first.
    const size_t total = topLevel.size() + a.audioTracks.size();

    // Kept as a lambda because two cases below need the full list, while the master and
    // single-track answers do without building it.
    auto list = [&] {
        Json entries = Json::array();
        for (size_t i = 0; i < topLevel.size(); ++i)
            entries.push_back(midiTrackEntry(*topLevel[i], a, std::to_string(i + 1), false));
        for (size_t i = 0; i < a.audioTracks.size(); ++i)
            entries.push_back(audioTrackEntry(a.audioTracks[i], std::to_string(topLevel.size() + i + 1), false));
        return serialized(Json{{"trackList", std::move(entries)}});
    };
    if (!param) return list();

    const std::string lower = unicode::lowercased(*param);
    if (isMasterAlias(lower)) {
        return serialized(Json{{"master",
                                {{"volumeDb", real32(a.masterVolumeDb)},
                                 {"muted", a.masterMuted},
                                 {"effects", effectEntries(a.masterEffects)}}}});
    }
    if (param->empty() || lower == "all") return list();
    std::optional<int64_t> n = parseSignedDecimal(*param);
    if (!n || *n < 1 || static_cast<uint64_t>(*n) > total) return serialized(Json{{"error", trackListError}});
    const size_t position = static_cast<size_t>(*n);
    const std::string index = std::to_string(position);
    if (position <= topLevel.size())
        return serialized(Json{{"track", midiTrackEntry(*topLevel[position - 1], a, index, true)}});
    // With three top-level tracks, number 5 gives 5 - 3 - 1 = 1, the second audio track. The
    // checks above ensure the position is past the MIDI tracks and within the total, so the
    // subtraction cannot go below zero.
    return serialized(Json{{"track", audioTrackEntry(a.audioTracks[position - topLevel.size() - 1], index, true)}});
}

// Each top-level track's sound is looked up in the shared library, and the group derived from it
// is compared with the lower-cased parameter. A group without tracks gives an empty list, not an
// error.
std::optional<std::string> queryTrackGroup(const std::optional<std::string>& param, const Arrangement& arrangement) {
    if (!param) return std::nullopt;
    const std::string group = unicode::lowercased(*param);
    Json entries = Json::array();
    const SoundLibraryStore& library = SoundLibraryStore::shared();
    std::vector<const Track*> topLevel = topLevelOf(arrangement);
    for (size_t i = 0; i < topLevel.size(); ++i) {
        const Track& t = *topLevel[i];
        Sound sound = TrackSoundResolver::sound(t, library);
        std::optional<std::string> found = InstrumentName::semanticGroup(sound.name, sound.gmFallback, t.isDrumTrack);
        if (found && *found == group)
            entries.push_back({{"n", std::to_string(i + 1)}, {"inst", sound.name}, {"on", t.isEnabled}});
    }
    return serialized(Json{{"trackGroup", group}, {"tracks", std::move(entries)}});
}

// The arrangement is not used; the answer depends on the shared sound library alone.
std::string querySoundList(const std::optional<std::string>& param, const Arrangement&) {
    std::vector<Sound> all = SoundLibraryStore::shared().allSounds();
    std::vector<Sound> listed;
    const std::string search = param ? unicode::lowercased(*param) : std::string();
    if (!search.empty()) {
        listed = SoundResolver::resolve(search, all, soundSearchLimit);
    } else {
        // The smaller of the two sizes keeps the end iterator inside a library of fewer than forty
        // sounds.
        listed.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), soundListLength)));
    }
    Json lines = Json::array();
    for (const Sound& sound : listed) {
        std::string line = "「" + sound.name + "」";
        if (sound.origin == SoundOrigin::user) line += "(用户)";
        if (!sound.summary.empty()) line += " \u2014" + sound.summary;
        lines.push_back(std::move(line));
    }
    // "count" is the size of the whole library, not of the list, so the model can tell that there
    // are more sounds than it was shown.
    return serialized(Json{{"count", all.size()}, {"sounds", std::move(lines)}});
}

// A valid section number gives that section with its plan and tracks. No parameter, or one that
// selects no section, gives all sections, without plans.
std::string querySectionTracks(const std::optional<std::string>& param, const Arrangement& arrangement) {
    const Arrangement& a = arrangement;
    BarClock clock(a.timeSignatures);
    if (std::optional<size_t> selected = selectedSection(param, a)) {
        const SectionMarker& s = a.sections[*selected];
        SectionSpan span = spanOf(s, clock);
        return serialized(Json{{"section",
                                {{"name", s.name},
                                 {"start", real(span.start)},
                                 {"bars", real(span.end - span.start)},
                                 {"note", sectionNote(s, false)},
                                 {"plan", SectionPlanAICodec::encode(s.plan)}}},
                               {"tracksInSection", activeTracks(a, span.start, clock)}});
    }
    Json sections = Json::array();
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const SectionMarker& s = a.sections[i];
        SectionSpan span = spanOf(s, clock);
        sections.push_back({{"n", std::to_string(i + 1)},
                            {"name", s.name},
                            {"start", real(span.start)},
                            {"bars", real(span.end - span.start)},
                            {"note", sectionNote(s, false)},
                            {"activeTracks", activeTracks(a, span.start, clock)}});
    }
    return serialized(Json{{"sectionTracks", std::move(sections)}});
}

// A parameter that selects no section does not fail; it leaves the span unset and every chord is
// reported.
std::string queryChordChanges(const std::optional<std::string>& param, const Arrangement& arrangement) {
    const Arrangement& a = arrangement;
    BarClock clock(a.timeSignatures);
    std::optional<SectionSpan> span;
    if (std::optional<size_t> selected = selectedSection(param, a)) span = spanOf(a.sections[*selected], clock);

    struct Placed {
        const ChordSlot* slot;
        double bar;
    };
    // Each chord is stored with its bar, so the conversion from ticks is done once and serves both
    // the filter and the output.
    std::vector<Placed> placed;
    placed.reserve(a.chords.size());
    for (const ChordSlot& slot : a.chords) placed.push_back({&slot, clock.bar(slot.startTick)});
    // The order follows the start tick. NaN is ranked as minus infinity because the sort needs a
    // consistent ordering, and chords with equal starts keep their document order.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) {
        auto key = [](double t) { return std::isnan(t) ? -HUGE_VAL : t; };
        return key(x.slot->startTick) < key(y.slot->startTick);
    });
    Json changes = Json::array();
    for (const Placed& p : placed) {
        // The span includes its start but not its end: for bars 4 to 8 a chord at 4 is kept and
        // one at 8 belongs to what follows. A chord that began before the span is left out even if
        // it lasts into it. The negated form also drops a NaN bar.
        if (span && !(p.bar >= span->start && p.bar < span->end)) continue;
        changes.push_back({{"bar", real(p.bar)}, {"chord", p.slot->chord.displayName()}});
    }
    return serialized(Json{{"chordChanges", std::move(changes)}});
}

// Gives nothing only when the parameter is missing; a track that cannot be resolved, or that
// yields no listing, gets the error text.
std::optional<std::string> queryNotes(const std::optional<std::string>& param, const std::vector<std::string>& parts,
                                      const Arrangement& arrangement) {
    if (!param) return std::nullopt;
    std::optional<size_t> index = trackIndexOf(*param, arrangement);
    if (!index) return trackNotFound(*param);
    std::optional<double> fromBar, toBar;
    if (parts.size() >= 3) {
        const std::string& range = parts[2];
        // "4-8" gives 4 and 8, "4" leaves the end open, "-8" leaves the start open, and in "4-8-9"
        // everything from the second dash on is ignored. Because a dash always separates, a
        // negative bar cannot be written.
        size_t dash = range.find('-');
        fromBar = barBound(range.substr(0, dash));
        if (dash != std::string::npos) {
            size_t next = range.find('-', dash + 1);
            toBar = barBound(range.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1));
        }
    }
    std::optional<std::string> listing = NoteQuery::notesResult(static_cast<int64_t>(*index), arrangement, fromBar,
                                                                toBar, noteListingLimit);
    if (!listing) return trackNotFound(*param);
    return listing;
}

// Gathers the controller events of one track from all its blocks, then returns either the single
// events or a summary per controller. "cc:2:64:detail" lists every event of controller 64 on track
// 2; without the last segment the same events are summed up.
std::optional<std::string> queryCC(const std::optional<std::string>& param, const std::vector<std::string>& parts,
                                   const Arrangement& arrangement) {
    if (!param) return std::nullopt;
    std::optional<size_t> index = trackIndexOf(*param, arrangement);
    if (!index) return trackNotFound(*param);

    // A controller number 0 to 255; -1 takes every controller.
    int filter = -1;
    if (parts.size() >= 3) {
        std::optional<int64_t> n = parseSignedDecimal(parts[2]);
        // A number outside the range, or text that is not a number, leaves the filter at -1, so
        // the query covers every controller instead of failing.
        if (n && *n >= 0 && *n <= 255) filter = static_cast<int>(*n);
    }
    const bool detail = parts.size() >= 4 && parts[3] == "detail";

    struct Event {
        int64_t tick;
        int controller;
        int value;
    };
    std::vector<Event> events;
    for (const Block& block : arrangement.tracks[*index].blocks) {
        for (const MIDICCEvent& cc : block.ccEvents) {
            if (filter >= 0 && cc.controller != filter) continue;
            events.push_back({absoluteTick(block.startTick, cc.startTick), cc.controller, cc.value});
        }
    }
    // Blocks need not be stored in time order, so the events are sorted once collected. Events on
    // the same tick keep their block and event order.
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.tick < y.tick; });

    if (detail) {
        Json list = Json::array();
        for (const Event& e : events)
            list.push_back({{"tick", e.tick}, {"controller", e.controller}, {"value", e.value}});
        return serialized(Json{{"cc", std::move(list)}});
    }

    struct Group {
        int64_t count = 0;
        int64_t first = 0;
        int64_t last = 0;
    };
    // The map is ordered by its key, so the summary lists controllers in ascending order.
    std::map<int, Group> groups;
    for (const Event& e : events) {
        // A new group starts with a count of 0 and its first event as both ends; the lines below
        // then treat that event like any later one. Events at ticks 0, 960 and 1920 end as count
        // 3, first 0 and last 1920.
        auto [it, inserted] = groups.try_emplace(e.controller, Group{0, e.tick, e.tick});
        it->second.count++;
        it->second.first = std::min(it->second.first, e.tick);
        it->second.last = std::max(it->second.last, e.tick);
    }
    BarClock clock(arrangement.timeSignatures);
    // A tick whose bar has no whole-number form is written as "0", so the "bars" text keeps its
    // two ends.
    auto barText = [&](int64_t tick) {
        std::optional<int64_t> bar = integerBar(clock.bar(double(tick)));
        return bar ? std::to_string(*bar) : std::string("0");
    };
    Json summary = Json::array();
    for (const auto& [controller, group] : groups) {
        summary.push_back({{"controller", controller},
                           {"name", CCControllerCatalog::displayName(static_cast<uint8_t>(controller))},
                           {"count", group.count},
                           {"bars", barText(group.first) + "-" + barText(group.last)}});
    }
    // A track without matching events gives an empty summary, not an error.
    return serialized(Json{{"ccSummary", std::move(summary)}});
}

}  // namespace qarn::MusicalContextBuilder
