/*
 * Follows one string member through growing text in two ways. scanStructure watches for the text
 * to become one balanced object, which read then parses once; until that yields a value,
 * firstQuoted answers from a plain search for the quoted key. An early answer can therefore change
 * when the object closes, for example from a nested member's value to that of the object's own
 * member.
 */
#include "ai/chat/AIStreamedStringMember.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/chat/AISessionStreamingDetail.h"

namespace qarn {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Keeping the quotes in the search key makes it match whole names: `"mode"` is not found inside
// `"submode"`.
AIStreamedStringMember::AIStreamedStringMember(std::string key) : key_("\"" + std::move(key) + "\"") {}

// The assignment returns every field to its initial value, the key included, so the key is set
// aside first. It already carries its quotes and is put back directly, as the constructor would
// add a second pair.
void AIStreamedStringMember::reset() {
    const std::string key = std::move(key_);
    *this = AIStreamedStringMember(std::string());
    key_ = key;
}

std::optional<std::string> AIStreamedStringMember::read(std::string_view text) {
    if (text.size() < scanned_) reset();
    scanStructure(text);
    if (!notObject_ && closedAt_ && !parsed_) {
        // Only a text whose braces balance at its end can parse as one object: parsed once.
        parsed_ = true;
        const Json object = Json::parse(text.begin(), text.end(), nullptr, false);
        if (!object.is_discarded() && object.is_object()) {
            const auto member = object.find(key_.substr(1, key_.size() - 2));
            if (member != object.end() && member->is_string()) objectValue_ = member->get<std::string>();
        }
    }
    // notObject_ is tested again because a later report may bring more text after the closing
    // brace; the parsed value then no longer counts and the search answers instead.
    if (!notObject_ && closedAt_ && objectValue_) return objectValue_;
    return firstQuoted(text);
}

void AIStreamedStringMember::scanStructure(std::string_view text) {
    for (size_t i = scanned_; i < text.size() && !notObject_; ++i) {
        const char c = text[i];
        if (closedAt_) {
            if (!isJsonSpace(c)) notObject_ = true;
            continue;
        }
        if (!started_) {
            if (isJsonSpace(c)) continue;
            if (c != '{') {
                notObject_ = true;
                continue;
            }
            started_ = true;
        }
        if (inString_) {
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') inString_ = false;
            continue;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            // Braces and brackets share one count, so `{]` also comes back to zero; the parse in
            // read rejects it.
            ++depth_;
        } else if (c == '}' || c == ']') {
            if (--depth_ == 0) closedAt_ = i;
        }
    }
    scanned_ = text.size();
}

std::optional<std::string> AIStreamedStringMember::firstQuoted(std::string_view text) {
    namespace d = ai_streaming_detail;
    while (!quoted_) {
        switch (phase_) {
            case Phase::seeking: {
                const size_t found = text.find(key_, from_);
                // With the 7-byte key `"track"` and 20 bytes of text, the next search starts at
                // 14, the first place where a cut-off key could begin.
                if (found == std::string_view::npos) {
                    // A key cut at the end may still complete: look again from where it could start.
                    if (text.size() >= key_.size()) from_ = std::max(from_, text.size() - key_.size() + 1);
                    return std::nullopt;
                }
                keyAt_ = found;
                at_ = found + key_.size();
                phase_ = Phase::colon;
                break;
            }
            case Phase::colon:
            case Phase::open: {
                while (at_ < text.size() && d::isSpace(text[at_])) ++at_;
                // The phase and at_ stay as they are, so the next report goes on from this point.
                if (at_ >= text.size()) return std::nullopt;
                const char wanted = phase_ == Phase::colon ? ':' : '"';
                // The match may be a value rather than a key: in `{"name":"track","track":"Bass"}`
                // a comma follows the first one, and the search goes on one byte after its start.
                if (text[at_] != wanted) {
                    from_ = keyAt_ + 1;
                    phase_ = Phase::seeking;
                    break;
                }
                if (phase_ == Phase::colon) {
                    ++at_;
                    phase_ = Phase::open;
                } else {
                    open_ = at_;
                    at_ = open_ + 1;
                    phase_ = Phase::value;
                }
                break;
            }
            case Phase::value: {
                const size_t close = text.find('"', at_);
                if (close == std::string_view::npos) {
                    at_ = text.size();
                    return std::nullopt;
                }
                if (close == open_ + 1) {
                    // An empty value is no reference; a later appearance of the key may be.
                    from_ = keyAt_ + 1;
                    phase_ = Phase::seeking;
                    break;
                }
                // Setting this ends the loop, and later reads answer the same value until a reset.
                quoted_ = std::string(d::trimmed(text.substr(open_ + 1, close - open_ - 1), " \t\n\r\""));
                break;
            }
        }
    }
    return quoted_;
}

}  // namespace qarn
