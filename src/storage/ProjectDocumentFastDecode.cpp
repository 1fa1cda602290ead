// The quick way to read a document file. The notes and controller events of the arrangement's
// blocks (nearly all of a large file) are decoded straight from the parsed text into records; the
// rest of the document is turned into a small tree and read by the records' own decoders. It
// either gives the very snapshot the tree decode gives, or gives up, and the caller reads the
// text the plain way, which also produces the error and its key path.
#include <simdjson.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FileBuffer.h"
#include "platform/HugePages.h"
#include "storage/ProjectDocumentFastDecode.h"

namespace qarn {

namespace project_fast_decode {

using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;

// Far below the tree parser's limit, so that a deeper document is left to it.
constexpr size_t maxDepth = 256;
// A parser keeps its buffers for the next document; those of a larger one are let go.
constexpr size_t keptParserCapacity = size_t(4) << 20;

struct BlockLists {
    size_t track = 0;
    size_t block = 0;
    std::optional<simdjson::dom::array> notes;
    std::optional<simdjson::dom::array> events;
};

// --- Scalars, by the rules of the JSON reader ------------------------------------------------

bool isNull(const std::optional<Element>& e) { return !e || e->type() == ElementType::NULL_VALUE; }

template <class T> bool readInteger(Element e, T& out) {
    switch (e.type()) {
        case ElementType::INT64: {
            int64_t i = 0;
            if (e.get_int64().get(i) != simdjson::SUCCESS || !std::in_range<T>(i)) return false;
            out = static_cast<T>(i);
            return true;
        }
        case ElementType::UINT64: {
            uint64_t u = 0;
            if (e.get_uint64().get(u) != simdjson::SUCCESS || !std::in_range<T>(u)) return false;
            out = static_cast<T>(u);
            return true;
        }
        case ElementType::DOUBLE: {
            double d = 0;
            if (e.get_double().get(d) != simdjson::SUCCESS) return false;
            if (!std::isfinite(d) || std::trunc(d) != d) return false;
            constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
            constexpr double highExclusive = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
            if (!(d >= low && d < highExclusive)) return false;
            out = static_cast<T>(d);
            return true;
        }
        default: return false;
    }
}

template <class T> bool requireInteger(const std::optional<Element>& e, T& out) {
    return !isNull(e) && readInteger(*e, out);
}

template <class T> bool optionalInteger(const std::optional<Element>& e, std::optional<T>& out) {
    if (isNull(e)) return true;
    T value{};
    if (!readInteger(*e, value)) return false;
    out = value;
    return true;
}

bool optionalText(const std::optional<Element>& e, std::optional<std::string>& out) {
    if (isNull(e)) return true;
    std::string_view text;
    if (e->get_string().get(text) != simdjson::SUCCESS) return false;
    out.emplace(text);
    return true;
}

bool lenientBool(const std::optional<Element>& e, bool& out) {
    if (isNull(e)) return true;
    return e->get_bool().get(out) == simdjson::SUCCESS;
}

// Identifiers must be present here: a record without one draws a random one, and that is left
// to the tree decode so that identifiers are drawn in the same order.
bool presentID(const std::optional<Element>& e, UUID& out) {
    if (isNull(e)) return false;
    std::string_view text;
    if (e->get_string().get(text) != simdjson::SUCCESS) return false;
    auto id = UUID::fromString(text);
    if (!id) return false;
    out = *id;
    return true;
}

// --- Records ------------------------------------------------------------------------------

// Members by name; a repeated key keeps its last value, as the tree parser does.
struct NoteMembers {
    std::optional<Element> id, note, velocity, startTick, durationTicks, lyrics, isMuted, lapIndex, lapGroupID;
};

bool decodeNote(Element e, MIDINote& out) {
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) return false;
    NoteMembers m;
    for (const auto field : object) {
        const std::string_view key = field.key;
        if (key == "id") m.id = field.value;
        else if (key == "note") m.note = field.value;
        else if (key == "velocity") m.velocity = field.value;
        else if (key == "startTick") m.startTick = field.value;
        else if (key == "durationTicks") m.durationTicks = field.value;
        else if (key == "lyrics") m.lyrics = field.value;
        else if (key == "isMuted") m.isMuted = field.value;
        else if (key == "lapIndex") m.lapIndex = field.value;
        else if (key == "lapGroupID") m.lapGroupID = field.value;
    }
    if (!presentID(m.id, out.id)) return false;
    return requireInteger(m.note, out.note) && requireInteger(m.velocity, out.velocity) &&
           requireInteger(m.startTick, out.startTick) && requireInteger(m.durationTicks, out.durationTicks) &&
           optionalText(m.lyrics, out.lyrics) && lenientBool(m.isMuted, out.isMuted) &&
           optionalInteger(m.lapIndex, out.lapIndex) && optionalText(m.lapGroupID, out.lapGroupID);
}

struct EventMembers {
    std::optional<Element> id, controller, value, startTick, lapIndex, lapGroupID;
};

bool decodeEvent(Element e, MIDICCEvent& out) {
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) return false;
    EventMembers m;
    for (const auto field : object) {
        const std::string_view key = field.key;
        if (key == "id") m.id = field.value;
        else if (key == "controller") m.controller = field.value;
        else if (key == "value") m.value = field.value;
        else if (key == "startTick") m.startTick = field.value;
        else if (key == "lapIndex") m.lapIndex = field.value;
        else if (key == "lapGroupID") m.lapGroupID = field.value;
    }
    if (!presentID(m.id, out.id)) return false;
    return requireInteger(m.controller, out.controller) && requireInteger(m.value, out.value) &&
           requireInteger(m.startTick, out.startTick) && optionalInteger(m.lapIndex, out.lapIndex) &&
           optionalText(m.lapGroupID, out.lapGroupID);
}

// Each record is decoded into a fresh one, which holds every member's default.
template <class T, class Decode> bool decodeList(simdjson::dom::array list, std::vector<T>& out, Decode decode) {
    out.reserve(list.size());
    for (const Element item : list) {
        out.emplace_back(UUID());
        if (!decode(item, out.back())) return false;
    }
    return true;
}

// --- The tree for everything else -----------------------------------------------------------

// Where in the document a value stands: only the arrangement's blocks have their lists taken out.
enum class Level { root, arrangement, track, block, other };

class TreeBuilder {
public:
    explicit TreeBuilder(std::vector<BlockLists>& lists) : lists_(lists) {}

    bool value(Element e, Json& out, Level level) {
        switch (e.type()) {
            case ElementType::OBJECT: {
                simdjson::dom::object members;
                if (e.get_object().get(members) != simdjson::SUCCESS) return false;
                return object(members, out, level);
            }
            case ElementType::ARRAY: {
                simdjson::dom::array list;
                if (e.get_array().get(list) != simdjson::SUCCESS) return false;
                out = Json::array();
                auto& items = *out.get_ptr<Json::array_t*>();
                items.reserve(list.size());
                for (const Element item : list) {
                    items.emplace_back();
                    if (!value(item, items.back(), Level::other)) return false;
                }
                return true;
            }
            case ElementType::INT64: {
                // The tree parser reads a number without a sign as unsigned.
                int64_t i = 0;
                if (e.get_int64().get(i) != simdjson::SUCCESS) return false;
                if (i >= 0) out = static_cast<uint64_t>(i);
                else out = i;
                return true;
            }
            case ElementType::UINT64: {
                uint64_t u = 0;
                if (e.get_uint64().get(u) != simdjson::SUCCESS) return false;
                out = u;
                return true;
            }
            case ElementType::DOUBLE: {
                double d = 0;
                if (e.get_double().get(d) != simdjson::SUCCESS) return false;
                out = d;
                return true;
            }
            case ElementType::STRING: {
                std::string_view text;
                if (e.get_string().get(text) != simdjson::SUCCESS) return false;
                out = std::string(text);
                return true;
            }
            case ElementType::BOOL: {
                bool b = false;
                if (e.get_bool().get(b) != simdjson::SUCCESS) return false;
                out = b;
                return true;
            }
            case ElementType::NULL_VALUE: out = nullptr; return true;
        }
        return false;
    }

private:
    bool object(simdjson::dom::object object, Json& out, Level level) {
        out = Json::object();
        auto& members = *out.get_ptr<Json::object_t*>();
        size_t count = 0;
        for (const auto field : object) {
            ++count;
            const std::string_view key = field.key;
            Json& member = members[std::string(key)];
            if (!member_(key, field.value, member, level)) return false;
        }
        // A repeated key: which of its values the lists taken out belong to is not worth tracking.
        return members.size() == count;
    }

    bool member_(std::string_view key, Element v, Json& out, Level level) {
        simdjson::dom::array list;
        const bool isArray = v.get_array().get(list) == simdjson::SUCCESS;
        if (level == Level::root && key == "arrangement") return value(v, out, Level::arrangement);
        if (level == Level::arrangement && key == "tracks" && isArray) {
            out = Json::array();
            auto& items = *out.get_ptr<Json::array_t*>();
            for (const Element item : list) {
                track_ = items.size();
                items.emplace_back();
                if (!value(item, items.back(), Level::track)) return false;
            }
            return true;
        }
        if (level == Level::track && key == "blocks" && isArray) {
            out = Json::array();
            auto& items = *out.get_ptr<Json::array_t*>();
            for (const Element item : list) {
                lists_.push_back({track_, items.size(), std::nullopt, std::nullopt});
                items.emplace_back();
                if (!value(item, items.back(), Level::block)) return false;
            }
            return true;
        }
        if (level == Level::block && isArray && (key == "notes" || key == "ccEvents")) {
            // Left empty in the tree; filled in once the rest has decoded.
            (key == "notes" ? lists_.back().notes : lists_.back().events) = list;
            out = Json::array();
            return true;
        }
        return value(v, out, Level::other);
    }

    std::vector<BlockLists>& lists_;
    size_t track_ = 0;
};

simdjson::dom::parser& reusableParser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

std::optional<ProjectDocument::Snapshot> decode(std::string_view bytes, bool padded,
                                                const std::function<void()>& release) {
    std::unique_ptr<simdjson::dom::parser> ownParser;
    simdjson::dom::parser* parser = &reusableParser();
    if (bytes.size() > keptParserCapacity) {
        ownParser = std::make_unique<simdjson::dom::parser>();
        parser = ownParser.get();
    }
    if (parser->capacity() < bytes.size() || parser->max_depth() != maxDepth) {
        if (parser->allocate(bytes.size(), maxDepth) != simdjson::SUCCESS) return std::nullopt;
        if (ownParser) {
            // Fresh buffers of a large document: the parse touches them from end to end.
            const size_t capacity = parser->capacity();
            adviseHugePages(parser->doc.tape.get(), capacity * sizeof(uint64_t));
            adviseHugePages(parser->doc.string_buf.get(), capacity / 3 * 5);
            adviseHugePages(parser->implementation->structural_indexes.get(), capacity * sizeof(uint32_t));
        }
    }
    Element root;
    if (parser->parse(bytes.data(), bytes.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    // The parsed form holds copies of the strings: the text is not read again.
    if (release) release();
    // The records and the tree decoded from here take somewhat less memory than the text; a large
    // document's fill the heap in huge pages rather than in thousands of small page faults.
    if (bytes.size() > keptParserCapacity) adviseHugePagesForHeapGrowth(bytes.size());

    std::vector<BlockLists> lists;
    Json tree;
    if (!TreeBuilder(lists).value(root, tree, Level::root)) return std::nullopt;

    std::vector<std::pair<std::vector<MIDINote>, std::vector<MIDICCEvent>>> decoded(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].notes && !decodeList(*lists[i].notes, decoded[i].first, decodeNote)) return std::nullopt;
        if (lists[i].events && !decodeList(*lists[i].events, decoded[i].second, decodeEvent)) return std::nullopt;
    }

    std::optional<ProjectDocument::Snapshot> snapshot;
    try {
        snapshot.emplace(ProjectDocument::Snapshot::fromJson(tree));
    } catch (...) {
        return std::nullopt;
    }
    tree = Json();
    auto& tracks = snapshot->arrangement.tracks;
    for (size_t i = 0; i < lists.size(); ++i) {
        const BlockLists& where = lists[i];
        if (where.track >= tracks.size() || where.block >= std::as_const(tracks)[where.track].blocks.size())
            return std::nullopt;
        Block& block = tracks[where.track].blocks[where.block];
        if (where.notes) block.notes = std::move(decoded[i].first);
        if (where.events) block.ccEvents = std::move(decoded[i].second);
    }
    return snapshot;
}

}  // namespace project_fast_decode

std::optional<ProjectDocument::Snapshot> ProjectDocument::Snapshot::decodeQuickly(std::string_view bytes,
                                                                                  size_t readable) {
    return project_fast_decode::decode(bytes, readable >= bytes.size() + simdjson::SIMDJSON_PADDING, {});
}

std::optional<ProjectDocument::Snapshot> ProjectDocument::Snapshot::decodeQuicklyReleasing(std::string& text) {
    return project_fast_decode::decode(text, text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING,
                                       [&text] { std::string().swap(text); });
}

std::optional<ProjectDocument::Snapshot> decodeProjectQuicklyReleasing(FileBuffer& bytes) {
    return project_fast_decode::decode(bytes.view(), bytes.readable() >= bytes.size() + simdjson::SIMDJSON_PADDING,
                                       [&bytes] { bytes.release(); });
}

}  // namespace qarn
