/*
 * Edits, stores and summarizes section plans, which are trees of text nodes, and places section
 * and timeline markers. Plan edits leave the original untouched: each returns a copy changed at
 * the node a path of child identifiers leads to, with the empty path meaning the root. Section
 * markers keep their position in ticks and convert to and from bars through the time signatures
 * they are given. Summaries walk the tree and join the first sentence of each node.
 */
#include "model/document/SectionMarker.h"

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

using Edit = std::function<void(SectionPlanNode&)>;

// Copies the node, then descends one path element per call, replacing the matching child with its
// edited copy. A path that matches no child gives back an unchanged copy, with the edit never run.
SectionPlanNode transform(const SectionPlanNode& node, const std::vector<UUID>& path, size_t index, const Edit& edit) {
    SectionPlanNode copy = node;
    if (index == path.size()) {
        edit(copy);
        return copy;
    }
    for (auto& child : copy.children) {
        if (child.id == path[index]) {
            child = transform(child, path, index + 1, edit);
            break;
        }
    }
    return copy;
}

// Depth counts from 1 at the root, so a plan of exactly maxDepth levels is accepted and one more
// level throws. The check runs before the children are read, which bounds the recursion on nested
// input.
SectionPlanNode readNode(const JsonReader& r, int depth) {
    if (depth > SectionPlanNode::maxDepth)
        throw JsonError(r.path(),
                        "section plan nested deeper than " + std::to_string(SectionPlanNode::maxDepth) + " levels");
    SectionPlanNode node;
    node.id = record::idOrNew(r);
    node.text = r.get<std::string>("text", "");
    node.children = r.objects("children", [depth](const JsonReader& child) { return readNode(child, depth + 1); });
    return node;
}

// The first sentence of a text: up to and including the first sentence-ending character.
std::string firstSentence(const std::string& text) {
    static const char* enders[] = {"\u3002", "\uFF01", "\uFF1F", "\uFF1B", "\n"};
    size_t cut = std::string::npos;
    // The earliest ender in the text wins, whatever its place in the list. Adding its length in
    // bytes keeps a multi-byte mark whole at the cut.
    for (const char* ender : enders) {
        size_t at = text.find(ender);
        if (at != std::string::npos) cut = std::min(cut, at + std::char_traits<char>::length(ender));
    }
    return cut == std::string::npos ? text : text.substr(0, cut);
}

// Visits a node before its children, so sentences come in reading order; nodes whose first
// sentence is blank add nothing.
void collectSentences(const SectionPlanNode& node, std::vector<std::string>& out) {
    std::string sentence = unicode::trimmed(firstSentence(node.text));
    if (!sentence.empty()) out.push_back(std::move(sentence));
    for (const auto& child : node.children) collectSentences(child, out);
}

}  // namespace

// Returns a pointer into this tree, valid only while the tree lives and its child lists are not
// changed; null when a path element matches no child.
const SectionPlanNode* SectionPlanNode::subtree(const std::vector<UUID>& path) const {
    const SectionPlanNode* current = this;
    for (const auto& id : path) {
        const SectionPlanNode* next = nullptr;
        for (const auto& child : current->children)
            if (child.id == id) {
                next = &child;
                break;
            }
        if (!next) return nullptr;
        current = next;
    }
    return current;
}

SectionPlanNode SectionPlanNode::updatingText(const std::string& newText, const std::vector<UUID>& path) const {
    return transform(*this, path, 0, [&](SectionPlanNode& n) { n.text = newText; });
}

SectionPlanNode SectionPlanNode::addingChild(const std::string& childText, const std::vector<UUID>& path) const {
    return transform(*this, path, 0,
                     [&](SectionPlanNode& n) { n.children.push_back(SectionPlanNode(UUID::random(), childText)); });
}

SectionPlanNode SectionPlanNode::removing(const std::vector<UUID>& path) const {
    // The root has no parent to be removed from, and taking the last element of an empty path
    // would be undefined.
    if (path.empty()) return *this;
    std::vector<UUID> parent(path.begin(), path.end() - 1);
    UUID target = path.back();
    // The edit is applied to the parent, since a node cannot erase itself from the list that holds
    // it.
    return transform(*this, parent, 0, [&](SectionPlanNode& n) {
        std::erase_if(n.children, [&](const SectionPlanNode& c) { return c.id == target; });
    });
}

Json SectionPlanNode::toJson() const {
    Json list = Json::array();
    for (const auto& child : children) list.push_back(child.toJson());
    Json j = {{"id", id.string()}, {"text", text}};
    j["children"] = std::move(list);
    return j;
}

SectionPlanNode SectionPlanNode::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return readNode(r, 1);
}

SectionMarker SectionMarker::placedByBars(double startBar, double lengthBars,
                                          const std::vector<TimeSignatureSlot>& signatures, std::string name,
                                          SectionPlanNode plan, int64_t colorIndex) {
    double start = AppConstants::barToTick(startBar, signatures);
    // The end is converted from its own bar position, so a time signature change inside the
    // section counts towards its length.
    double end = AppConstants::barToTick(startBar + lengthBars, signatures);
    // A zero or negative length still yields a section one tick long.
    return SectionMarker(UUID::random(), start, end - start > 1 ? end - start : 1, std::move(name), std::move(plan),
                         colorIndex);
}

double SectionMarker::startBar(const std::vector<TimeSignatureSlot>& s) const {
    return AppConstants::tickToBar(startTick, s);
}
double SectionMarker::endBar(const std::vector<TimeSignatureSlot>& s) const {
    return AppConstants::tickToBar(endTick(), s);
}
// Subtracts two converted positions because the ticks in a bar depend on the signatures in force.
double SectionMarker::lengthBars(const std::vector<TimeSignatureSlot>& s) const { return endBar(s) - startBar(s); }

Json SectionMarker::toJson() const {
    return {{"id", id.string()}, {"startTick", startTick}, {"lengthTicks", lengthTicks},
            {"name", name},      {"plan", plan.toJson()},  {"colorIndex", colorIndex}};
}

// Passes a fallback for each plain field, whereas TimelineMarker::fromJson demands its tick and
// name.
SectionMarker SectionMarker::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    SectionMarker s;
    s.id = record::idOrNew(r);
    s.startTick = r.get<double>("startTick", 0);
    s.lengthTicks = r.get<double>("lengthTicks", 15360);
    s.name = r.get<std::string>("name", "段1");
    s.plan = record::valueOr<SectionPlanNode>(r, "plan", SectionPlanNode());
    s.colorIndex = r.get<int64_t>("colorIndex", 0);
    return s;
}

// Negative and NaN ticks become 0 here; fromJson assigns the field directly and so bypasses this.
TimelineMarker::TimelineMarker(UUID id, double tick, std::string name)
    : id(id), tick(tick >= 0 ? tick : 0), name(std::move(name)) {}

Json TimelineMarker::toJson() const { return {{"id", id.string()}, {"tick", tick}, {"name", name}}; }

TimelineMarker TimelineMarker::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    TimelineMarker m;
    m.id = record::requireID(r);
    m.tick = r.require<double>("tick");  // stored as read, negative included
    m.name = r.require<std::string>("name");
    return m;
}

std::string SectionPlanSummary::derive(const SectionPlanNode& plan) {
    std::vector<std::string> sentences;
    collectSentences(plan, sentences);
    std::string joined;
    for (size_t i = 0; i < sentences.size(); ++i) {
        if (i) joined += "\uFF1B";
        joined += sentences[i];
    }
    // The limit is measured in characters, not bytes, and a text exactly at the limit is kept
    // whole. The ellipsis is added after the cut, so a shortened summary can exceed maxLength by
    // one.
    if (unicode::characterCount(joined) <= maxLength) return joined;
    return unicode::truncated(joined, maxLength) + "\u2026";
}

// Counts the node itself and all its descendants, so a plan without children gives 1.
int SectionPlanSummary::nodeCount(const SectionPlanNode& plan) {
    int count = 1;
    for (const auto& child : plan.children) count += nodeCount(child);
    return count;
}

// Snaps a drag to whole bars, with halves going away from zero: at a bar width of 100, 140 gives
// 1, 150 gives 2 and -150 gives -2. The width must not be zero, as the quotient is not checked.
double SectionGestureMath::deltaBars(double dx, double barWidth) { return std::round(dx / barWidth); }

}  // namespace qarn
