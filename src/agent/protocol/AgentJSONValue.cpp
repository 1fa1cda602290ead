/*
 * Turns JSON text into immutable AgentJSONValue trees and writes them back, keeping the digits of
 * integers too large for a double. Text enters through decodeRange, where the nlohmann SAX reader
 * drives ValueBuilder, which stacks the open containers and gives up the finished root in take().
 * AgentJSONValueCodec reaches the private storage: it writes text, converts to and from
 * nlohmann::json, and makes the numbers for both input paths. Both paths hold nesting to the same
 * limit, and malformed text or an unwritable number surfaces as AgentJSONError.
 */
#include "agent/protocol/AgentJSONValue.h"
#include "agent/protocol/AgentJSONEncoding.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "platform/JsonByteClasses.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Up to this magnitude a double holds every integer exactly; above it neighbours merge, and 2^53 +
// 1 rounds to 2^53.
constexpr double twoTo53 = 9007199254740992.0;
constexpr const char* unsupportedValue = "unsupported JSON value";

// Canonical equivalence; text holding stray bytes (only ever built in memory) compares by bytes,
// so that two different ill-formed texts never meet as the same replacement characters.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Equal bytes settle it before any validation, so an ill-formed text still equals an identical
    // copy of itself.
    if (a == b) return true;
    if (!unicode::isValidUTF8(a) || !unicode::isValidUTF8(b)) return false;
    return unicode::canonicallyEquivalent(a, b);
}

// False for NaN, which equals nothing, and for infinity, which fails the magnitude test, so
// callers may cast a passing value to int64_t.
bool isIntegralBelow2To53(double x) { return std::trunc(x) == x && std::fabs(x) < twoTo53; }

void appendNumber(std::string& out, double x) {
    if (!std::isfinite(x))
        throw AgentJSONError(AgentJSONError::Kind::invalidValue, "a NaN or infinite number cannot be written");
    // Neither to_chars result is checked because 32 bytes cover both forms: the longest
    // shortest-form double, -1.7976931348623157e+308, takes 24 characters.
    char buffer[32];
    // 2^53 itself is let in here to match integer(), which still treats it as exact:
    // 9007199254740992 is written without a fraction and reads back as the same plain number.
    // Negative zero also takes this branch and comes out as 0.
    if (isIntegralBelow2To53(x) || std::fabs(x) == twoTo53) {
        const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(x));
        out.append(buffer, r.ptr);
        return;
    }
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, x);  // shortest round trip
    out.append(buffer, r.ptr);
    // A whole number beyond 2^53 keeps a fraction: read back as an integer it would keep its digits,
    // which a real number has not, and no longer be the same value.
    const std::string_view text(buffer, static_cast<size_t>(r.ptr - buffer));
    // For example 9007199254740994 prints without point or exponent and becomes
    // 9007199254740994.0, while 1e300 prints as 1e+300 and is left alone.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Plain bytes and well-formed sequences are copied in runs; only escapes and stray bytes break one.
void appendString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const char* const begin = s.data();
    const char* const end = begin + s.size();
    // Bytes from run up to p have been checked but not yet copied. Each branch that writes
    // something of its own must first flush that stretch and then set run past the bytes it
    // replaced, or text is lost or doubled.
    const char* run = begin;
    const char* p = begin;
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const unsigned char cls = json::stringByteClasses[c];
        if (cls == 0) {
            ++p;
            continue;
        }
        if (cls == 2) {
            // Text built in memory may hold stray bytes; the output stays valid UTF-8.
            const unicode::DecodedCodePoint cp = unicode::decodeUTF8(s, static_cast<size_t>(p - begin));
            // A well-formed sequence stays inside the run and is stepped over whole. The loop
            // relies on length being at least 1 for invalid input too, since p advances by it in
            // both cases.
            if (cp.valid) {
                p += cp.length;
                continue;
            }
            out.append(run, static_cast<size_t>(p - run));
            // U+FFFD stands in for the stray bytes, so such text does not read back as it was.
            unicode::appendUTF8(out, 0xFFFD);
            p += cp.length;
            run = p;
            continue;
        }
        out.append(run, static_cast<size_t>(p - run));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
        ++p;
        run = p;
    }
    // Flushes the tail after the last escape, or the whole text when nothing broke the run.
    out.append(run, static_cast<size_t>(p - run));
    out += '"';
}

// The integer the digits spell when it fits `Int`.
template <typename Int> std::optional<Int> exactly(const std::string& digits) {
    Int value{};
    const char* end = digits.data() + digits.size();
    const std::from_chars_result r = std::from_chars(digits.data(), end, value);
    // Both tests are needed: ec reports overflow or no digits, while ptr short of the end means
    // something followed the number. "18446744073709551615" gives nothing as int64_t but succeeds
    // as uint64_t.
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return value;
}

void appendIndent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

std::string readerMessage(const std::exception& e) {
    std::string text = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest says where and why.
    if (!text.empty() && text.front() == '[') {
        // Erasing two characters past the match drops the bracket and its space; a message without
        // that prefix passes through whole.
        size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return "invalid JSON: " + text;
}

}  // namespace

// The base class is built before the members, so it is handed the description before the move into
// description_ empties it.
AgentJSONError::AgentJSONError(Kind kind, std::string description)
    : Error(description), kind_(kind), description_(std::move(description)) {}

std::string AgentJSONError::describe() const {
    return std::string(kind_ == Kind::dataCorrupted ? "dataCorrupted" : "invalidValue") + "(\"" + description_ + "\")";
}

// Reads and writes the storage directly, so that writing does not copy strings.
struct AgentJSONValueCodec {
    // Appends to out and recurses once per nested container; level sets the indentation only and
    // counts the containers around this value. When a non-finite number throws, the text written
    // up to that point stays in out.
    static void write(const AgentJSONValue& value, std::string& out, bool pretty, int level) {
        switch (value.kind()) {
            case AgentJSONValue::Kind::bool_: out += std::get<bool>(value.storage_) ? "true" : "false"; break;
            case AgentJSONValue::Kind::number: {
                const AgentJSONValue::Number& number = std::get<AgentJSONValue::Number>(value.storage_);
                // Digits go out exactly as they were read. Going through number.value would turn
                // 9007199254740993 into 9007199254740992.
                if (number.digits) out += *number.digits;
                else appendNumber(out, number.value);
                break;
            }
            case AgentJSONValue::Kind::string: appendString(out, std::get<std::string>(value.storage_)); break;
            case AgentJSONValue::Kind::null: out += "null"; break;
            case AgentJSONValue::Kind::array: {
                const auto& elements = *std::get<std::shared_ptr<const AgentJSONValue::Array>>(value.storage_);
                // Empty containers return early so that pretty output shows [] on one line instead
                // of brackets split by a blank one.
                if (elements.empty()) {
                    out += "[]";
                    break;
                }
                out += '[';
                bool first = true;
                for (const AgentJSONValue& element : elements) {
                    if (!first) out += ',';
                    first = false;
                    if (pretty) {
                        out += '\n';
                        appendIndent(out, level + 1);
                    }
                    write(element, out, pretty, level + 1);
                }
                if (pretty) {
                    out += '\n';
                    // The closing bracket lines up with the line that opened the container, one
                    // level less than its elements.
                    appendIndent(out, level);
                }
                out += ']';
                break;
            }
            case AgentJSONValue::Kind::object: {
                // The map keeps its keys in byte order, which for UTF-8 is code-point order.
                const auto& members = *std::get<std::shared_ptr<const AgentJSONValue::Object>>(value.storage_);
                if (members.empty()) {
                    out += "{}";
                    break;
                }
                out += '{';
                bool first = true;
                for (const auto& [key, member] : members) {
                    if (!first) out += ',';
                    first = false;
                    if (pretty) {
                        out += '\n';
                        appendIndent(out, level + 1);
                    }
                    appendString(out, key);
                    // Only the pretty form puts a space after the colon; the compact form has no
                    // whitespace outside strings.
                    out += pretty ? ": " : ":";
                    write(member, out, pretty, level + 1);
                }
                if (pretty) {
                    out += '\n';
                    appendIndent(out, level);
                }
                out += '}';
                break;
            }
        }
    }

    // Builds a separate nlohmann tree, copying strings and keys on the way, and refuses non-finite
    // numbers as write() does.
    static nlohmann::json toJson(const AgentJSONValue& value) {
        switch (value.kind()) {
            case AgentJSONValue::Kind::bool_: return std::get<bool>(value.storage_);
            case AgentJSONValue::Kind::number: {
                const AgentJSONValue::Number& number = std::get<AgentJSONValue::Number>(value.storage_);
                if (number.digits) {
                    // Signed is tried first, so the unsigned type is used just for 2^63 to 2^64 -
                    // 1. Digits that fit neither, such as a 25-digit integer, fall through to the
                    // nearest double, because nlohmann::json has no wider number.
                    if (const auto whole = exactly<int64_t>(*number.digits)) return *whole;
                    if (const auto positive = exactly<uint64_t>(*number.digits)) return *positive;
                }
                double x = number.value;
                if (!std::isfinite(x))
                    throw AgentJSONError(AgentJSONError::Kind::invalidValue,
                                         "a NaN or infinite number cannot be written");
                // Whole doubles are handed over as integers so that 3.0 is dumped as 3 rather than
                // 3.0.
                if (isIntegralBelow2To53(x)) return static_cast<int64_t>(x);
                return x;
            }
            case AgentJSONValue::Kind::string: return std::get<std::string>(value.storage_);
            case AgentJSONValue::Kind::null: return nullptr;
            case AgentJSONValue::Kind::array: {
                nlohmann::json out = nlohmann::json::array();
                for (const AgentJSONValue& element :
                     *std::get<std::shared_ptr<const AgentJSONValue::Array>>(value.storage_))
                    out.push_back(toJson(element));
                return out;
            }
            case AgentJSONValue::Kind::object: {
                nlohmann::json out = nlohmann::json::object();
                for (const auto& [key, member] :
                     *std::get<std::shared_ptr<const AgentJSONValue::Object>>(value.storage_))
                    out[key] = toJson(member);
                return out;
            }
        }
        // Not reached for any Kind, as each case above returns or throws.
        return nullptr;
    }

    // depth counts the containers already open around json, so the top-level call passes 0 and an
    // outermost array is checked as level 1.
    static AgentJSONValue fromJson(const nlohmann::json& json, int depth) {
        using T = nlohmann::json::value_t;
        switch (json.type()) {
            case T::null: return AgentJSONValue::null();
            case T::boolean: return AgentJSONValue::bool_(json.get<bool>());
            case T::number_integer: return integer(json.get<int64_t>());
            case T::number_unsigned: return integer(json.get<uint64_t>());
            case T::number_float: {
                double x = json.get<double>();
                // Breaking out of the switch leads to the shared throw below, as do binary and
                // discarded values in the default case.
                if (!std::isfinite(x)) break;
                return AgentJSONValue::number(x);
            }
            case T::string: return AgentJSONValue::string(json.get<std::string>());
            case T::array: {
                // Checked before descending, so the recursion stops at the limit instead of
                // following the tree all the way down.
                checkDepth(depth + 1);
                AgentJSONValue::Array elements;
                elements.reserve(json.size());
                for (const nlohmann::json& element : json) elements.push_back(fromJson(element, depth + 1));
                return AgentJSONValue::array(std::move(elements));
            }
            case T::object: {
                checkDepth(depth + 1);
                AgentJSONValue::Object members;
                for (const auto& [key, member] : json.items())
                    members.insert_or_assign(key, fromJson(member, depth + 1));
                return AgentJSONValue::object(std::move(members));
            }
            default: break;
        }
        throw AgentJSONError(AgentJSONError::Kind::dataCorrupted, unsupportedValue);
    }

    // A whole number read from JSON; beyond 2^53 it keeps its digits, which the double may not hold.
    template <typename Int> static AgentJSONValue integer(Int value) {
        // The limit is included on both sides: -2^53 to 2^53 become plain numbers, and anything
        // outside keeps digits even when a double happens to hold it, as with 2^54.
        constexpr uint64_t exactLimit = uint64_t{1} << 53;
        const double nearest = static_cast<double>(value);
        bool exact = false;
        // A negative value is shifted by one before negation because -INT64_MIN overflows. The
        // strict comparison makes up for the shift: -2^53 gives 2^53 - 1, which passes, and -2^53
        // - 1 gives 2^53, which does not.
        if constexpr (std::is_signed_v<Int>)
            exact = value < 0 ? static_cast<uint64_t>(-(value + 1)) < exactLimit
                              : static_cast<uint64_t>(value) <= exactLimit;
        else exact = value <= exactLimit;
        if (exact) return AgentJSONValue::number(nearest);
        // 64-bit integers need at most 20 characters, sign included, so this conversion cannot run
        // out of room.
        char buffer[24];
        const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
        return withDigits(nearest, std::string(buffer, r.ptr));
    }

    // A number token too large for a 64-bit integer: an integer literal keeps its digits.
    static AgentJSONValue floatToken(double nearest, const std::string& token) {
        // Skips a leading minus so that the digit search below sees the digits alone.
        const size_t sign = !token.empty() && token.front() == '-' ? 1 : 0;
        // Any point or exponent makes the token a real number: 1e30 keeps no digits, while
        // 100000000000000000000 does. A lone minus is not integral either, since something must
        // follow the sign.
        const bool integral = token.size() > sign && token.find_first_not_of("0123456789", sign) == std::string::npos;
        if (!integral) return AgentJSONValue::number(nearest);
        return withDigits(nearest, token);
    }

    // The one place that fills Number::digits. Callers pass the double nearest to those digits,
    // since equality and doubleValue() read the double.
    static AgentJSONValue withDigits(double nearest, std::string digits) {
        return AgentJSONValue(AgentJSONValue::Storage(
            std::in_place_index<1>,
            AgentJSONValue::Number{nearest, std::make_shared<const std::string>(std::move(digits))}));
    }

    // Gives operator== the stored number with its digits, which the public accessors do not
    // expose; null for any other kind.
    static const AgentJSONValue::Number* number(const AgentJSONValue& value) {
        return std::get_if<AgentJSONValue::Number>(&value.storage_);
    }

    // Level 512 passes and level 513 throws, the same border that ValueBuilder::push keeps for
    // text.
    static void checkDepth(int depth) {
        if (depth > AgentJSONValue::maxDecodeDepth)
            throw AgentJSONError(
                AgentJSONError::Kind::dataCorrupted,
                "invalid JSON: nesting deeper than " + std::to_string(AgentJSONValue::maxDecodeDepth) + " levels");
    }
};

namespace {

// Builds values straight from the reader's events, with an explicit stack bounded in depth, so
// hostile nesting can neither exhaust the call stack nor build a deep intermediate tree.
class ValueBuilder {
public:
    using json = nlohmann::json;

    // The reader's events end in add(), push() or failWith(), and their result is the answer to
    // the reader: true goes on, false stops the parse.
    bool null() { return add(AgentJSONValue::null()); }
    bool boolean(bool value) { return add(AgentJSONValue::bool_(value)); }
    bool number_integer(json::number_integer_t value) { return add(AgentJSONValueCodec::integer(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return add(AgentJSONValueCodec::integer(value)); }
    bool number_float(json::number_float_t value, const json::string_t& token) {
        // Refused here because the stored value could not be written again.
        if (!std::isfinite(value)) return failWith(unsupportedValue);
        return add(AgentJSONValueCodec::floatToken(value, token));
    }
    bool string(json::string_t& value) { return add(AgentJSONValue::string(std::move(value))); }
    // JSON text produces no binary values, but the SAX interface requires the handler.
    bool binary(json::binary_t&) { return failWith(unsupportedValue); }

    bool start_object(std::size_t) { return push(false); }
    bool key(json::string_t& key) {
        // The key waits in its object's frame until the value arrives. A nested container gets a
        // frame of its own, so its keys do not overwrite this one.
        stack_.back().key = std::move(key);
        return true;
    }
    bool end_object() {
        // The frame must leave the stack before add() runs, because add() puts the finished object
        // into whatever is then on top: the parent, or the root when the stack is empty.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return add(AgentJSONValue::object(std::move(frame.members)));
    }
    bool start_array(std::size_t) { return push(true); }
    bool end_array() {
        // Popped before add() for the same reason as in end_object().
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return add(AgentJSONValue::array(std::move(frame.elements)));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // 406 is a number that no double can hold (1e400): it fits no case of the value.
        return failWith(error.id == 406 ? std::string(unsupportedValue) : readerMessage(error));
    }

    // Call once, after the parse has ended, since it moves the root out.
    AgentJSONValue take() {
        // A root alone does not prove success: for the text "1 2" the root is set by 1 before the
        // reader complains about the 2, so error_ has to be looked at as well.
        if (!error_.empty() || !root_)
            throw AgentJSONError(AgentJSONError::Kind::dataCorrupted, error_.empty() ? "invalid JSON" : error_);
        return std::move(*root_);
    }

private:
    // One container still being read. isArray decides which of elements and members is filled; key
    // has a meaning for objects only.
    struct Frame {
        bool isArray;
        AgentJSONValue::Array elements;
        AgentJSONValue::Object members;
        std::string key;
    };

    bool push(bool isArray) {
        // Tested before pushing, so with 512 frames open the next bracket fails and no frame is
        // made for it.
        if (stack_.size() >= static_cast<size_t>(AgentJSONValue::maxDecodeDepth))
            return failWith("invalid JSON: nesting deeper than " + std::to_string(AgentJSONValue::maxDecodeDepth) +
                            " levels");
        stack_.push_back(Frame{isArray, {}, {}, {}});
        return true;
    }

    bool add(AgentJSONValue value) {
        // An empty stack means the value is not inside any container and is therefore the document
        // itself.
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (top.isArray) top.elements.push_back(std::move(value));
        else top.members.insert_or_assign(std::move(top.key), std::move(value));  // a repeated key: the last wins
        return true;
    }

    bool failWith(std::string message) {
        // The first message wins, so a later report cannot hide the original cause.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    std::vector<Frame> stack_;
    std::optional<AgentJSONValue> root_;
    std::string error_;
};

AgentJSONValue decodeRange(const char* begin, const char* end) {
    // The reader takes a NUL byte for the end of its input and would answer from the text before it.
    if (std::memchr(begin, 0, static_cast<size_t>(end - begin)))
        throw AgentJSONError(AgentJSONError::Kind::dataCorrupted, "invalid JSON: a NUL byte outside a string escape");
    ValueBuilder builder;
    // The flag true makes anything but whitespace after the document an error, and false leaves
    // comments disallowed. The returned bool can be ignored because a failed parse leaves its
    // message in error_, which take() turns into the exception.
    nlohmann::json::sax_parse(begin, end, &builder, nlohmann::json::input_format_t::json, true, false);
    return builder.take();
}

}  // namespace

// The index given to in_place_index here and in the factories below must agree with the order of
// both Storage and Kind, because kind() simply casts the variant's index.
AgentJSONValue AgentJSONValue::bool_(bool value) { return AgentJSONValue(Storage(std::in_place_index<0>, value)); }
// Accepts NaN and infinity; they are refused when the value is written or converted. No digits are
// attached, whatever the size.
AgentJSONValue AgentJSONValue::number(double value) {
    return AgentJSONValue(Storage(std::in_place_index<1>, Number{value, nullptr}));
}
AgentJSONValue AgentJSONValue::string(std::string value) {
    return AgentJSONValue(Storage(std::in_place_index<2>, std::move(value)));
}
AgentJSONValue AgentJSONValue::array(Array elements) {
    // Empty arrays share this one allocation, which is possible because the contents are const.
    static const std::shared_ptr<const Array> empty = std::make_shared<const Array>();
    if (elements.empty()) return AgentJSONValue(Storage(std::in_place_index<3>, empty));
    return AgentJSONValue(Storage(std::in_place_index<3>, std::make_shared<const Array>(std::move(elements))));
}
AgentJSONValue AgentJSONValue::object(Object members) {
    static const std::shared_ptr<const Object> empty = std::make_shared<const Object>();
    if (members.empty()) return AgentJSONValue(Storage(std::in_place_index<4>, empty));
    return AgentJSONValue(Storage(std::in_place_index<4>, std::make_shared<const Object>(std::move(members))));
}
// Pass each key once: std::map does not promise which of two equal entries it keeps, while
// decoding settles on the last.
AgentJSONValue AgentJSONValue::object(std::initializer_list<std::pair<const std::string, AgentJSONValue>> members) {
    return object(Object(members));
}
// Beyond 2^53 this rounds and keeps no digits, unlike decoding: 9007199254740993 becomes
// 9007199254740992.
AgentJSONValue AgentJSONValue::int_(int64_t value) { return number(static_cast<double>(value)); }
AgentJSONValue AgentJSONValue::int64(int64_t value) { return number(static_cast<double>(value)); }
AgentJSONValue AgentJSONValue::strings(const std::vector<std::string>& texts) {
    Array elements;
    elements.reserve(texts.size());
    for (const std::string& text : texts) elements.push_back(string(text));
    return array(std::move(elements));
}

const AgentJSONValue* AgentJSONValue::operator[](std::string_view key) const {
    const Object* members = objectValue();
    if (!members) return nullptr;
    // The map's transparent comparator takes the string_view directly, without building a
    // std::string. Keys match by bytes, not by canonical equivalence as string values do.
    auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

std::optional<std::string> AgentJSONValue::stringValue() const {
    if (const auto* s = std::get_if<std::string>(&storage_)) return *s;
    return std::nullopt;
}

std::optional<bool> AgentJSONValue::boolValue() const {
    if (const auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<double> AgentJSONValue::doubleValue() const {
    if (const auto* x = std::get_if<Number>(&storage_)) return x->value;
    // A boolean counts as 1 or 0, and intValue() inherits this; callers that want real numbers
    // only must check kind() first.
    if (const auto* b = std::get_if<bool>(&storage_)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

// Digits decide alone when present: 9223372036854775808 gives nothing, with no fallback to the
// double. Otherwise the double is rounded, so 2.5 gives 3 and -2.5 gives -3.
std::optional<int64_t> AgentJSONValue::intValue() const {
    // Exact where the digits fit; a double of this size would only be near.
    if (const auto* x = std::get_if<Number>(&storage_); x && x->digits) return exactly<int64_t>(*x->digits);
    std::optional<double> x = doubleValue();
    if (!x) return std::nullopt;
    return int64FromWhole(std::round(*x));  // halves away from zero
}

// The pointer is borrowed from shared storage and stays valid while this value or a copy of it
// lives unchanged.
const AgentJSONValue::Array* AgentJSONValue::arrayValue() const {
    if (const auto* a = std::get_if<std::shared_ptr<const Array>>(&storage_)) return a->get();
    return nullptr;
}

const AgentJSONValue::Object* AgentJSONValue::objectValue() const {
    if (const auto* o = std::get_if<std::shared_ptr<const Object>>(&storage_)) return o->get();
    return nullptr;
}

std::string AgentJSONValue::encodedString(bool pretty) const {
    std::string out;
    AgentJSONValueCodec::write(*this, out, pretty, 0);
    return out;
}

// Adds to the end of out without clearing it, so a caller can compose a larger text around the
// value.
void appendEncodedJSON(const AgentJSONValue& value, std::string& out, bool pretty) {
    AgentJSONValueCodec::write(value, out, pretty, 0);
}

// The length comes from the view, so the text needs no terminating NUL.
AgentJSONValue AgentJSONValue::decode(std::string_view text) {
    return decodeRange(text.data(), text.data() + text.size());
}

AgentJSONValue AgentJSONValue::decode(std::span<const uint8_t> bytes) {
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    return decodeRange(begin, begin + bytes.size());
}

nlohmann::json AgentJSONValue::toJson() const { return AgentJSONValueCodec::toJson(*this); }

AgentJSONValue AgentJSONValue::fromJson(const nlohmann::json& json) { return AgentJSONValueCodec::fromJson(json, 0); }

bool operator==(const AgentJSONValue& a, const AgentJSONValue& b) {
    // Past this check both sides hold the same alternative, which is what allows the unchecked
    // dereferences below.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case AgentJSONValue::Kind::bool_: return *a.boolValue() == *b.boolValue();
        case AgentJSONValue::Kind::number: {
            const AgentJSONValue::Number& x = *AgentJSONValueCodec::number(a);
            const AgentJSONValue::Number& y = *AgentJSONValueCodec::number(b);
            // A number with digits differs from one without, even when the doubles agree: decoded
            // 9007199254740993 is not equal to number(9007199254740992.0).
            if (x.value != y.value || !x.digits != !y.digits) return false;
            // 9007199254740995 and 9007199254740996 both have 9007199254740996 as nearest double,
            // so the digits must tell them apart.
            return !x.digits || *x.digits == *y.digits;
        }
        case AgentJSONValue::Kind::string:
            return canonicallyEqual(std::get<std::string>(a.storage_), std::get<std::string>(b.storage_));
        case AgentJSONValue::Kind::null: return true;
        case AgentJSONValue::Kind::array: {
            // Elements are compared even when both sides share storage; a shortcut on equal
            // pointers would make an array holding NaN equal to its copy.
            const auto& x = *a.arrayValue();
            const auto& y = *b.arrayValue();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
        case AgentJSONValue::Kind::object: {
            const auto& x = *a.objectValue();
            const auto& y = *b.objectValue();
            // Keys are unique within a map, so with equal sizes it is enough to find each key of x
            // in y; no search the other way is needed.
            if (x.size() != y.size()) return false;
            for (const auto& [key, value] : x) {
                auto it = y.find(key);
                if (it == y.end() || !(value == it->second)) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace qarn
