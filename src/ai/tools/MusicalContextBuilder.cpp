/*
 * Turns an arrangement into the JSON text a language model reads, in a full and a compact form,
 * and assembles the system prompt. Both contexts convert ticks to bars through a BarClock made
 * from the time signatures, fill a Json object and serialise it at the end. The full one walks the
 * MIDI tracks, layers included, with note summaries and the caller's mix values; the compact one
 * numbers the top-level tracks and adds audio tracks, buses and the creative brief. The prompt
 * comes from a bundled resource, or from a short built-in text when that cannot be read.
 */
#include "ai/tools/MusicalContextBuilder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ai/tools/ContextText.h"
#include "ai/tools/EffectAISchema.h"
#include "edit/ArrangementQuery.h"
#include "foundation/KitResources.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn {

// Takes the place of {{SOUND_PRODUCT_MODEL}} in the bundled prompt. The extern declaration in the
// header gives this const external linkage; without it the name would be local to this source
// file.
const char* const SoundProductModelPrompt::section =
    "- 【音色产品模型】加轨默认走乐器：点名乐器（如「加一条贝斯」）时程序自动优选「主奏=该音色」的单乐器（组合类乐器"
    "不自动出场）；要裸音色轨传 \"plain\":true。聚合层三件：删一层=removeTrackLayer；散层（聚合轨散为单音色轨，音符/"
    "轨名不动）=convertTrackSound；换整套层=applyTrackPreset(target:\"selected\")。乐器聚合轨=默认形态不是多余轨——轨"
    "数按顶层轨算（层不占编号、嵌套在父轨 layers 里），禁止因层数把轨当多余删了重建；改某层音色用 setInstrument 按层"
    "名寻址。绕乐器用 plain 正道，禁止「建轨再改名冒充/删层凑裸轨」等绕行";

namespace MusicalContextBuilder {

using namespace context_text;

namespace {

std::string firstKey(const Arrangement& a) { return a.keys.empty() ? std::string("C") : a.keys.front().key; }

// A mixer value from the caller; one that is missing or not finite reads as the default.
double mixValue(const TrackValues& values, const std::string& id, double fallback) {
    auto found = values.find(id);
    if (found == values.end() || !std::isfinite(found->second)) return fallback;
    return json::fromFloat(found->second).get<double>();
}

// The pointers lead into a.chords, so they hold only while the arrangement lives unchanged. Chords
// with equal starts keep their document order.
std::vector<const ChordSlot*> chordsByStart(const Arrangement& a) {
    std::vector<const ChordSlot*> sorted;
    sorted.reserve(a.chords.size());
    for (const ChordSlot& slot : a.chords) sorted.push_back(&slot);
    std::stable_sort(sorted.begin(), sorted.end(), [](const ChordSlot* x, const ChordSlot* y) {
        // NaN compares false with everything, which would break the strict ordering the sort
        // requires, so it is ranked as minus infinity and such chords come first.
        auto key = [](double t) { return std::isnan(t) ? -HUGE_VAL : t; };
        return key(x->startTick) < key(y->startTick);
    });
    return sorted;
}

// The density array never grows past this many bars, whatever a damaged document says; notes
// beyond it are not counted.
constexpr double maxDensityBars = 100000;

Json integerOrNull(std::optional<int64_t> value) { return value ? Json(*value) : Json(nullptr); }

std::string sendAmountText(float amountDb) {
    if (amountDb <= -60) return "-\u221E";
    return unicode::formatFixed(amountDb, 1);
}

// MIDI tracks are searched before audio tracks; an identifier found in neither gives "?".
std::string feedName(const Arrangement& a, const std::string& id) {
    for (const Track& t : a.tracks)
        if (t.id.string() == id) return displayName(t);
    for (const AudioTrackItem& t : a.audioTracks)
        if (t.id.string() == id) return t.name;
    return "?";
}

// One source can add two entries, one for its output and one for a send. Only the first send to
// this bus is looked at. A send at -120 dB or below is left out, while one at -90 dB is listed
// with the amount shown as minus infinity.
void addFeeds(Json& feeds, const Arrangement& a, const std::string& busID, const std::string& sourceID,
              const std::optional<std::string>& outputBusID, const std::vector<BusSend>& sends) {
    if (outputBusID && *outputBusID == busID) feeds.push_back(feedName(a, sourceID) + "\u2192out");
    auto send = std::find_if(sends.begin(), sends.end(), [&](const BusSend& s) { return s.busID == busID; });
    if (send != sends.end() && send->amountDb > -120)
        feeds.push_back(feedName(a, sourceID) + "\u2192send" + sendAmountText(send->amountDb) + "dB");
}

Json busFeeds(const Arrangement& a, const std::string& busID) {
    Json feeds = Json::array();
    for (const Track& t : a.tracks) addFeeds(feeds, a, busID, t.id.string(), t.outputBusID, t.sends);
    for (const AudioTrackItem& t : a.audioTracks) addFeeds(feeds, a, busID, t.id.string(), t.outputBusID, t.sends);
    return feeds;
}

}  // namespace

// Works in two passes, because the number of density slots depends on the latest note end, which
// is known only after every note has been seen. A track without blocks and one whose blocks hold
// no notes give the same short answer.
Json buildNoteSummary(const Track& track, const Arrangement& arrangement) {
    const Json none = {{"hasMIDI", false}};
    if (track.blocks.empty()) return none;
    BarClock clock(arrangement.timeSignatures);
    int64_t count = 0;
    // The range starts inverted, so the first note sets both ends.
    int minNote = 127, maxNote = 0;
    double latestEnd = -HUGE_VAL;
    for (const Block& block : track.blocks) {
        for (const MIDINote& note : block.notes) {
            ++count;
            minNote = std::min<int>(minNote, note.note);
            maxNote = std::max<int>(maxNote, note.note);
            // Note ticks count from their block's start. They are widened to double before the
            // addition, so the sum cannot wrap around as an integer.
            latestEnd = std::max(latestEnd, block.startTick + double(note.startTick) + double(note.durationTicks));
        }
    }
    if (count == 0) return none;
    double bars = clock.bar(latestEnd);
    // One slot per bar up to the latest end; a length that is not a sane count gives one slot.
    double slots = std::ceil(bars);
    size_t length = 1;
    // The finite test and the cap come before the cast, since converting NaN or an out-of-range
    // double to size_t is undefined. A latest end at bar 2.5 gives three slots, one at bar 250000
    // gives 100000.
    if (std::isfinite(slots) && slots > 1) length = static_cast<size_t>(std::min(slots, maxDensityBars));
    std::vector<int64_t> density(length, 0);
    for (const Block& block : track.blocks) {
        for (const MIDINote& note : block.notes) {
            double startBar = std::floor(clock.bar(block.startTick + double(note.startTick)));
            // A note starting at bar 2.25 counts in slot 2. A note without length at the very end
            // can fall outside: with the end at bar 4.0 the slots are 0 to 3 and a start at 4 is
            // skipped. The slots may therefore add up to less than "count".
            if (startBar >= 0 && startBar < double(length)) ++density[static_cast<size_t>(startBar)];
        }
    }
    return {{"hasMIDI", true},    {"count", count},     {"minNote", minNote},
            {"maxNote", maxNote}, {"bars", real(bars)}, {"density", density}};
}

std::string build(const Arrangement& arrangement, const TrackValues& trackVolumes, const TrackValues& trackPans) {
    const Arrangement& a = arrangement;
    Json out = Json::object();
    out["mode"] = a.mode;
    out["totalBars"] = real(a.totalBars());
    // "tempo" and "key" change shape with the document: a list of changes from two entries on,
    // otherwise a single value.
    if (a.tempos.size() >= 2) out["tempo"] = tempoChangeList(a.tempos, a.timeSignatures);
    else out["tempo"] = firstTempo(a.tempos);
    if (a.keys.size() >= 2) {
        std::vector<ChangeItem> items;
        for (const KeySlot& slot : a.keys) items.push_back({slot.key, slot.tick});
        out["key"] = changeList(std::move(items), a.timeSignatures);
    } else {
        out["key"] = firstKey(a);
    }
    if (auto ts = timeSignatureValue(a.timeSignatures)) out["timeSignature"] = *ts;

    BarClock clock(a.timeSignatures);
    // Without sections both section fields are absent, whereas "chords" and "tracks" are present
    // even when empty.
    if (!a.sections.empty()) {
        Json sections = Json::array();
        for (size_t i = 0; i < a.sections.size(); ++i) {
            const SectionMarker& s = a.sections[i];
            // The length is the difference between the bar positions of both ends, so it follows
            // the metre in force there instead of assuming a fixed number of ticks per bar.
            double start = clock.bar(s.startTick);
            sections.push_back({{"index", i},
                                {"startBar", real(start)},
                                {"bars", real(clock.bar(s.startTick + s.lengthTicks) - start)},
                                {"name", s.name},
                                {"note", sectionNote(s, true)}});
        }
        out["sections"] = std::move(sections);
        out["sectionCount"] = a.sections.size();
    }

    Json chords = Json::array();
    for (const ChordSlot* slot : chordsByStart(a)) {
        double start = clock.bar(slot->startTick);
        chords.push_back({{"bar", real(start)},
                          {"len", real(clock.bar(slot->startTick + slot->lengthTicks) - start)},
                          {"chord", slot->chord.displayName()}});
    }
    out["chords"] = std::move(chords);

    Json tracks = Json::array();
    for (const Track& t : a.tracks) {
        std::string id = t.id.string();
        // The label is what a command's "track" takes for this track alone; a layer, which has no
        // number, also names the number of its track.
        Json entry = {{"label", ArrangementQuery::commandReference(t, a.tracks)},
                      {"name", displayName(t)},
                      {"prog", program(t)},
                      {"bars", real(clock.bar(t.maxEndTick()))},
                      {"notes", buildNoteSummary(t, a)},
                      {"vol", mixValue(trackVolumes, id, 1.0)},
                      {"pan", mixValue(trackPans, id, 64.0)}};
        // "layerOf" is added only when the parent resolves to a track number, so an aggregate
        // identifier that matches no numbered track leaves the field out.
        if (t.aggregateID)
            if (const auto parent = ArrangementQuery::trackNumber(t.aggregateID->string(), a.tracks))
                entry["layerOf"] = *parent;
        tracks.push_back(std::move(entry));
    }
    out["tracks"] = std::move(tracks);

    // A failed serialisation is logged and answered with an empty object, so the caller still gets
    // JSON it can parse.
    if (auto text = trySerialized(out)) return *text;
    Logger::error("[MusicalContext] JSON 序列化失败，请检查 context 中是否有非法类型（如 nil）");
    return "{}";
}

// Unlike the full context, this one gives only the first key and tempo and reduces effects and
// clips to counts. Buses, sections, chords and the brief are left out when there are none.
std::string buildLightweight(const Arrangement& arrangement) {
    const Arrangement& a = arrangement;
    Json out = Json::object();
    out["k"] = firstKey(a);
    out["m"] = a.mode;
    out["t"] = firstTempo(a.tempos);
    if (auto ts = timeSignatureValue(a.timeSignatures)) out["ts"] = *ts;

    Json tracks = Json::array();
    // The entries are positions in a.tracks, and a track's number is its place in this list plus
    // one. Layers have no entry of their own here; they appear under their aggregate's "layers".
    const std::vector<size_t> numbered = ArrangementQuery::numberedTracks(a.tracks);
    const size_t topLevel = numbered.size();
    for (size_t n = 0; n < numbered.size(); ++n) {
        const Track& t = a.tracks[numbered[n]];
        Json entry = {
            {"n", std::to_string(n + 1)}, {"inst", soundName(t)}, {"on", t.isEnabled}, {"fx", t.effects.size()}};
        if (t.isAggregate) entry["layers"] = layerEntries(t, a.tracks);
        tracks.push_back(std::move(entry));
    }
    // Audio tracks continue the numbering of the top-level tracks: with three of those, the first
    // audio track is "4". queryTrackList counts the same way, so a number read here can be used
    // there.
    for (size_t i = 0; i < a.audioTracks.size(); ++i) {
        const AudioTrackItem& t = a.audioTracks[i];
        tracks.push_back({{"n", std::to_string(topLevel + i + 1)},
                          {"audio", true},
                          {"name", t.name},
                          {"clips", t.clips.size()},
                          {"on", t.isEnabled}});
    }
    out["tracks"] = std::move(tracks);

    if (!a.buses.empty()) {
        Json buses = Json::array();
        for (const MixBus& bus : a.buses) {
            buses.push_back({{"name", bus.name},
                             {"m", bus.isMuted},
                             {"s", bus.isSolo},
                             {"fx", bus.effects.size()},
                             {"feeds", busFeeds(a, bus.id.string())}});
        }
        out["bus"] = std::move(buses);
    }

    BarClock clock(a.timeSignatures);
    if (!a.sections.empty()) {
        Json sections = Json::array();
        for (const SectionMarker& s : a.sections) {
            double start = clock.bar(s.startTick);
            // A position or length that has no whole-number form is written as null, so the field
            // itself is still there.
            sections.push_back({{"n", s.name},
                                {"bar", integerOrNull(integerBar(start))},
                                {"len", integerOrNull(truncated(clock.bar(s.startTick + s.lengthTicks) - start))},
                                {"note", sectionNote(s, true)}});
        }
        out["sec"] = std::move(sections);
    }

    if (!a.chords.empty()) {
        // back() needs a non-empty list, which the test above ensures. The sorted list is a
        // temporary, but the pointer leads into a.chords and stays valid. "bars" is where the
        // chord that starts last ends.
        const ChordSlot* last = chordsByStart(a).back();
        out["ch"] = {{"cnt", a.chords.size()},
                     {"bars", integerOrNull(integerBar(clock.bar(last->startTick + last->lengthTicks)))}};
    }

    if (a.creativeBrief && !a.creativeBrief->isEmpty()) {
        const CreativeBrief& b = *a.creativeBrief;
        out["brief"] = {{"vibe", b.vibe},
                        {"intent",
                         {{"rhythm", b.intent.rhythm},
                          {"melody", b.intent.melody},
                          {"harmony", b.intent.harmony},
                          {"layering", b.intent.layering}}},
                        {"narrative", b.narrative},
                        {"boundary", b.boundary},
                        {"mix", b.mix}};
    }
    return serialized(out);
}

// --- System prompt ------------------------------------------------------------------------------

namespace {

// Gives nothing when the resource is missing, cannot be opened or read, or is not valid UTF-8, so
// the caller has a single case to handle. Binary mode keeps the bytes as they are stored.
std::optional<std::string> bundledPromptBody() {
    std::optional<std::filesystem::path> url = KitResources::bundle().url("ai_system_prompt", "md");
    if (!url) return std::nullopt;
    std::ifstream in(*url, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !unicode::isValidUTF8(text)) return std::nullopt;
    return text;
}

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends. The placeholder must not be empty, since an empty one
// would match at every position.
void fillPlaceholder(std::string& text, std::string_view placeholder, std::string_view replacement) {
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + replacement.size()))
        text.replace(at, placeholder.size(), replacement);
}

}  // namespace

std::string systemPrompt() {
    std::string tail = "\n\n" + EffectAISchema::build();
    std::optional<std::string> body = bundledPromptBody();
    // The short prompt keeps the honesty rules and the effect table but has no sound product
    // section.
    if (!body)
        return std::string("你是 Qarn 的 AI 助手。") + honestyInfo +
               "用户用自然语言描述想要的编曲效果。\n...（详见 Resources/ai_system_prompt.md）" + tail;
    // The effect table is appended only after both placeholders are filled, so its text is never
    // searched for them.
    fillPlaceholder(*body, "{{HONESTY_INFO}}", honestyInfo);
    fillPlaceholder(*body, "{{SOUND_PRODUCT_MODEL}}", SoundProductModelPrompt::section);
    return *body + tail;
}

}  // namespace MusicalContextBuilder
}  // namespace qarn
