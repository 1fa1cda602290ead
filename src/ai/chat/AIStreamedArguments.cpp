/*
 * Scans a growing JSON object one byte at a time with a small state machine, so each byte is
 * looked at once across all reads. read moves through the phases, finishValue turns the slice of a
 * finished value into an entry of members_, and finished array objects queue up until takeElements
 * drains them. The kept offsets count from the start of the text, so each read needs the full text
 * grown at its end, not just the new piece. The broken phase is final: values stored earlier stay
 * readable, but the object never counts as closed.
 */
#include "ai/chat/AIStreamedArguments.h"

#include <nlohmann/json.hpp>

namespace qarn {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into `text`, so it must not outlive the string behind it.
std::string_view trimmedOf(std::string_view text, std::string_view characters) {
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

}  // namespace

AIStreamedArguments::AIStreamedArguments(std::string elementsKey) : elementsKey_(std::move(elementsKey)) {}

// While a repeated key's new value is still arriving, this answers the earlier value although
// complete already answers false. The pointer holds only until a later read finishes another
// occurrence of the key, which replaces or drops the value.
const Json* AIStreamedArguments::member(std::string_view key) const {
    const auto found = members_.find(key);
    if (found == members_.end()) return nullptr;
    return found->second.value.get();
}

std::optional<std::string> AIStreamedArguments::text(std::string_view key) const {
    const Json* value = member(key);
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = trimmedOf(value->get_ref<const std::string&>(), " \t\n\r\"");
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

size_t AIStreamedArguments::occurrences(std::string_view key) const {
    const auto found = members_.find(key);
    return found == members_.end() ? 0 : found->second.occurrences;
}

bool AIStreamedArguments::complete(std::string_view key) const {
    const auto found = members_.find(key);
    return found != members_.end() && found->second.complete;
}

std::vector<Json> AIStreamedArguments::takeElements() { return std::exchange(elements_, {}); }

// `end` is exclusive: a scalar passes the offset of its delimiter, a string or container the
// offset after its closing byte. The entry for key_ exists already, made when the value began.
void AIStreamedArguments::finishValue(std::string_view text, size_t end) {
    Member& member = members_[key_];
    member.complete = true;
    if (kind_ == Kind::container) {
        // Drops what an earlier occurrence stored, so `{"a":1,"a":[2]}` answers no value for `a`
        // rather than a stale 1. A container ends by bracket depth alone and is not parsed as a
        // whole.
        member.value.reset();
    } else {
        // In `{"a":12,` the value starts at 5 and the comma sits at 7, so the slice is `12`. The
        // final `false` makes the parser answer a discarded value instead of throwing, which
        // matters for a scalar such as `1x`, whose end is found by its delimiter only.
        Json value = Json::parse(text.begin() + std::ptrdiff_t(start_), text.begin() + std::ptrdiff_t(end), nullptr,
                                 false);
        if (value.is_discarded()) {
            // Not JSON: the whole text will not parse either.
            phase_ = Phase::broken;
            return;
        }
        member.value = std::make_shared<const Json>(std::move(value));
    }
    collecting_ = false;
    phase_ = Phase::next;
}

void AIStreamedArguments::read(std::string_view text) {
    // A report never takes text back: a shorter one is an older report, already read.
    if (text.size() <= scanned_) return;
    size_t i = scanned_;
    while (i < text.size() && phase_ != Phase::broken) {
        const char c = text[i];
        switch (phase_) {
            case Phase::before:
                if (c == '{') phase_ = Phase::key;
                else if (!isJsonSpace(c)) phase_ = Phase::broken;
                break;
            case Phase::key:
                if (c == '"') {
                    phase_ = Phase::inKey;
                    start_ = i + 1;
                    keyEscaped_ = escaped_ = false;
                } else if (c == '}' && members_.empty()) {
                    phase_ = Phase::closed;
                } else if (!isJsonSpace(c)) {
                    phase_ = Phase::broken;
                }
                break;
            case Phase::inKey:
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = keyEscaped_ = true;
                } else if (c == '"') {
                    const std::string_view raw = text.substr(start_, i - start_);
                    if (keyEscaped_) {
                        const Json decoded = Json::parse(text.begin() + std::ptrdiff_t(start_) - 1,
                                                         text.begin() + std::ptrdiff_t(i) + 1, nullptr, false);
                        if (!decoded.is_string()) {
                            phase_ = Phase::broken;
                            break;
                        }
                        key_ = decoded.get<std::string>();
                    } else {
                        key_.assign(raw);
                    }
                    phase_ = Phase::colon;
                }
                break;
            case Phase::colon:
                if (c == ':') phase_ = Phase::value;
                else if (!isJsonSpace(c)) phase_ = Phase::broken;
                break;
            case Phase::value: {
                if (isJsonSpace(c)) break;
                Member& member = members_[key_];
                // Counted at the first byte of the value, so a key whose value has not begun is
                // not yet an occurrence.
                ++member.occurrences;
                member.complete = false;
                start_ = i;
                inString_ = escaped_ = false;
                depth_ = 0;
                if (c == '"') {
                    kind_ = Kind::string;
                    inString_ = true;
                } else if (c == '{' || c == '[') {
                    kind_ = Kind::container;
                    depth_ = 1;
                    collecting_ = c == '[' && !elementsKey_.empty() && key_ == elementsKey_ && member.occurrences == 1;
                    elementStart_.reset();
                } else {
                    kind_ = Kind::scalar;
                }
                phase_ = Phase::inValue;
                break;
            }
            case Phase::inValue:
                if (kind_ == Kind::scalar) {
                    // In `{"n":12}` the brace at offset 7 ends the number, then closes the object
                    // when it is read again. Were it consumed here, the object would never be seen
                    // to close.
                    if (isJsonSpace(c) || c == ',' || c == '}' || c == ']') {
                        finishValue(text, i);
                        // The delimiter is read again as what comes after the value.
                        continue;
                    }
                    break;
                }
                // Brackets inside a string must not change the depth, and an escaped quote must
                // not end it. This holds for strings within containers too, where only the flag is
                // cleared and the container goes on.
                if (inString_) {
                    if (escaped_) escaped_ = false;
                    else if (c == '\\') escaped_ = true;
                    else if (c == '"') {
                        inString_ = false;
                        if (kind_ == Kind::string) finishValue(text, i + 1);
                    }
                    break;
                }
                if (c == '"') {
                    inString_ = true;
                } else if (c == '{' || c == '[') {
                    // The depth is tested before it rises here and after it falls below, so both
                    // ends of an element see 1. In `[{"p":{}}]` the depth runs 1, 2, 3, 2, 1, 0:
                    // the inner object is passed over, the outer one is parsed when the depth is
                    // back at 1, and 0 finishes the array.
                    if (collecting_ && depth_ == 1 && c == '{') elementStart_ = i;
                    ++depth_;
                } else if (c == '}' || c == ']') {
                    --depth_;
                    if (collecting_ && depth_ == 1 && c == '}' && elementStart_) {
                        Json element = Json::parse(text.begin() + std::ptrdiff_t(*elementStart_),
                                                   text.begin() + std::ptrdiff_t(i) + 1, nullptr, false);
                        // An element that does not parse is dropped without breaking the text, and
                        // later elements are still collected.
                        if (!element.is_discarded() && element.is_object()) elements_.push_back(std::move(element));
                        elementStart_.reset();
                    }
                    if (depth_ == 0) finishValue(text, i + 1);
                }
                break;
            case Phase::next:
                if (c == ',') phase_ = Phase::key;
                else if (c == '}') phase_ = Phase::closed;
                else if (!isJsonSpace(c)) phase_ = Phase::broken;
                break;
            case Phase::closed:
                if (!isJsonSpace(c)) phase_ = Phase::broken;
                break;
            case Phase::broken: break;
        }
        ++i;
    }
    scanned_ = text.size();
}

}  // namespace qarn
