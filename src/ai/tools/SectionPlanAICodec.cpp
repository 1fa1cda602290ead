/*
 * Converts a plan tree to JSON and back. Encoding walks the tree with an explicit stack of node
 * and output pairs, while decoding recurses under a depth limit and passes one counter of dropped
 * elements through the whole descent.
 */
#include "ai/tools/SectionPlanAICodec.h"

#include <nlohmann/json.hpp>

namespace qarn::SectionPlanAICodec {

namespace {

// Iterative both ways: a tree as deep as the encoder's input allows, or as the decoder's cap,
// costs heap, not stack.
struct EncodeFrame {
    const SectionPlanNode* node;
    Json* out;
};

// A refused element adds one to the counter whatever lies beneath it, since its children are not
// visited. A missing or non-string text keeps the node with its default text.
std::optional<SectionPlanNode> decodeNode(const Json* value, int depth, int64_t& skipped) {
    if (!value || !value->is_object() || depth > maxDepth) {
        ++skipped;
        return std::nullopt;
    }
    SectionPlanNode node;
    auto text = value->find("text");
    if (text != value->end() && text->is_string()) node.text = text->get<std::string>();
    auto children = value->find("children");
    if (children != value->end() && children->is_array()) {
        for (const Json& element : *children) {
            if (std::optional<SectionPlanNode> child = decodeNode(&element, depth + 1, skipped))
                node.children.push_back(std::move(*child));
        }
    }
    return node;
}

}  // namespace

Json encode(const SectionPlanNode& root) {
    Json out;
    std::vector<EncodeFrame> stack{{&root, &out}};
    while (!stack.empty()) {
        EncodeFrame frame = stack.back();
        stack.pop_back();
        *frame.out = Json::object();
        (*frame.out)["text"] = frame.node->text;
        if (frame.node->children.empty()) continue;
        Json& children = (*frame.out)["children"];
        children = Json::array();
        // The array gets its full length before any element's address is taken; growing it later
        // could move the elements and leave stacked pointers dangling.
        for (size_t i = 0; i < frame.node->children.size(); ++i) children.push_back(nullptr);
        for (size_t i = 0; i < frame.node->children.size(); ++i)
            stack.push_back({&frame.node->children[i], &children[i]});
    }
    return out;
}

std::optional<DecodeResult> decode(const Json* value) {
    int64_t skipped = 0;
    std::optional<SectionPlanNode> root = decodeNode(value, 1, skipped);
    // A root with empty text but at least one surviving child is still accepted.
    if (!root || (root->text.empty() && root->children.empty())) return std::nullopt;
    return DecodeResult{std::move(*root), skipped};
}

std::optional<DecodeResult> decode(const Json& value) { return decode(&value); }

}  // namespace qarn::SectionPlanAICodec
