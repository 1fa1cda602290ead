/*
 * Stores skills as JSON and picks the one whose trigger fits a message best. A trigger is split
 * into keywords; message and keyword are brought to the same comparable form, and the longest
 * keyword found gives the score. The message is prepared once and then scored against the skills
 * in list order.
 */
#include "ai/tools/skills/AISkill.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn {

nlohmann::json AISkill::toJson() const {
    return Json{{"id", id}, {"name", name}, {"trigger", trigger}, {"instructions", instructions}, {"enabled", enabled}};
}

AISkill AISkill::fromJson(const nlohmann::json& json, const std::string& path) {
    const JsonReader reader(json, path);
    return AISkill(reader.require<std::string>("id"), reader.require<std::string>("name"),
                   reader.require<std::string>("trigger"), reader.require<std::string>("instructions"),
                   reader.get<bool>("enabled", true));
}

namespace AISkillMatch {

namespace {

bool isTriggerSeparator(char32_t c) {
    switch (c) {
        case U'\u3001':
        case U'\uFF0C':
        case U',':
        case U';':
        case U'\uFF1B':
        case U'\n':
        case U'\r':
        case U'\t':
        case U' ': return true;
        default: return false;
    }
}

// Lower case first, then the composed form, so that both sides of a comparison agree.
std::string comparable(std::string_view text) { return unicode::normalizedNFC(unicode::lowercased(text)); }

// Where each character of the text starts and ends, as byte offsets.
std::unordered_set<size_t> characterBoundaries(std::string_view text) {
    // The offsets hold for exactly this text. For "éa" in composed form they are 0, 2 and 3, so an
    // occurrence starting at byte 1 is rejected.
    std::unordered_set<size_t> boundaries{0, text.size()};
    for (std::string_view character : unicode::characters(text))
        boundaries.insert(static_cast<size_t>(character.data() - text.data()) + character.size());
    return boundaries;
}

bool containsAtBoundaries(std::string_view text, std::string_view needle,
                          const std::unordered_set<size_t>& boundaries) {
    // An empty needle would be found at offset 0 and match any message.
    if (needle.empty()) return false;
    // The search resumes one byte further on, so an occurrence inside a character does not hide a
    // later, properly aligned one.
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (boundaries.contains(at) && boundaries.contains(at + needle.size())) return true;
    }
    return false;
}

}  // namespace

// "pdf, word;;doc" splits into "pdf", "", " word"-like pieces and "doc"; after trimming and
// dropping the empty ones, "pdf", "word" and "doc" remain.
std::vector<std::string> keywords(std::string_view trigger) {
    std::vector<std::string> out;
    const auto take = [&](std::string_view piece) {
        std::string keyword = unicode::trimmedBlanks(piece);
        if (!keyword.empty()) out.push_back(std::move(keyword));
    };
    size_t start = 0;
    for (size_t i = 0; i < trigger.size();) {
        const unicode::DecodedCodePoint cp = unicode::decodeUTF8(trigger, i);
        // A step of length zero would loop forever.
        if (cp.length == 0) break;
        // Invalid bytes never separate; they stay in the piece around them.
        if (cp.valid && isTriggerSeparator(cp.value)) {
            take(trigger.substr(start, i - start));
            start = i + cp.length;
        }
        i += cp.length;
    }
    // The last keyword has no separator after it.
    take(trigger.substr(start));
    return out;
}

namespace {

// A message prepared once for the keywords of every skill.
struct PreparedMessage {
    std::string text;
    // Must stay declared after the text: members are initialised in that order, and the offsets
    // are computed from the finished text.
    std::unordered_set<size_t> boundaries;

    explicit PreparedMessage(std::string_view message)
        : text(comparable(message)), boundaries(characterBoundaries(text)) {}

    // The longest hit counts, not the sum: with "pdf" and "translate" both found the score is 9.
    // Length is in characters, so "翻译" scores 2 although it takes 6 bytes.
    size_t score(std::string_view trigger) const {
        size_t best = 0;
        for (const std::string& keyword : keywords(trigger)) {
            const std::string needle = comparable(keyword);
            if (containsAtBoundaries(text, needle, boundaries)) best = std::max(best, unicode::characterCount(needle));
        }
        return best;
    }
};

}  // namespace

size_t score(std::string_view message, std::string_view trigger) { return PreparedMessage(message).score(trigger); }

std::optional<AISkill> bestMatch(std::string_view message, const std::vector<AISkill>& skills) {
    if (message.empty()) return std::nullopt;
    const PreparedMessage prepared(message);
    const AISkill* best = nullptr;
    // Starting at 0 with a strict comparison keeps a skill without any hit from being chosen.
    size_t bestScore = 0;
    for (const AISkill& skill : skills) {
        if (!skill.enabled) continue;
        // Only a strictly higher score replaces the candidate: the earlier skill wins a tie.
        const size_t score = prepared.score(skill.trigger);
        if (score > bestScore) {
            best = &skill;
            bestScore = score;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace AISkillMatch
}  // namespace qarn
