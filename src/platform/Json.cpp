/*
 * Writes, parses and converts JSON on top of nlohmann::json. Writer walks a value recursively and
 * appends its text to a string, which it can pass on in pieces to a sink. Builder receives the
 * library's parse events and builds the tree under a depth limit. Typed reads through json::as and
 * JsonReader share convert, which reports a Problem that problemText turns into words. Failures
 * surface as JsonError, with the path to the offending value where one is known.
 */
#include "platform/Json.h"
#include "platform/JsonByteClasses.h"
#include "platform/JsonStream.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

namespace qarn {

// The base class is built first, so it still sees both strings before they are moved into the
// members. An empty path leaves the message without a prefix.
JsonError::JsonError(std::string path, std::string message)
    : Error(path.empty() ? message : path + ": " + message), path_(std::move(path)), message_(std::move(message)) {}

std::string JsonError::describe() const { return "jsonError(path: \"" + path_ + "\", message: \"" + message_ + "\")"; }

namespace {

// Length of the valid UTF-8 sequence that starts at `p` (whose first byte is >= 0x80), or 0 when
// the bytes are not well-formed (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    // Needs p < end. The `left` tests come before any look at later bytes, so a sequence cut off
    // by the end gives 0: E2 82 AC returns 3, E2 82 alone returns 0.
    const unsigned char c = p[0];
    const size_t left = static_cast<size_t>(end - p);
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms, so they fall through to the final 0, as do stray
    // continuation bytes and F5 and above.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

// Messages may quote input; keep them valid UTF-8 and short so that they can be shown or sent on.
std::string sanitizedMessage(std::string_view text, size_t limit = 240) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Tested between characters, so a sequence is never cut and the result may pass the limit
        // slightly: at 239 bytes a four-byte character still goes in, giving 243, and the ellipsis
        // follows if more input remains.
        if (out.size() >= limit) {
            out += "…";
            break;
        }
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        size_t n = utf8SequenceLength(p, end);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Moves on by one byte only, so a valid character right after a bad byte is still
            // found.
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

constexpr int maxWriteDepth = 1024;

// The chain of keys and indexes from the root to the value being written; built on the stack so
// that paths cost nothing unless an error needs one.
struct PathNode {
    // Null for a direct child of the root; the root itself has no node. Nodes sit in the stack
    // frames of Writer's array and object, so a path must become text before those frames unwind.
    const PathNode* parent;
    const std::string* key;  // null for an array element
    size_t index;
};

// Collects the nodes from the leaf upwards and prints them in reverse. For a bad value in
// {"a":[5,{"b":…}]} the parts "a", "[1]" and ".b" join to "a[1].b".
std::string pathText(const PathNode* node) {
    std::vector<const PathNode*> chain;
    for (; node; node = node->parent) chain.push_back(node);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->key) {
            if (!path.empty()) path += '.';
            path += sanitizedMessage(*(*it)->key);
        } else {
            path += '[' + std::to_string((*it)->index) + ']';
        }
    }
    return path;
}

using json::stringByteClasses;

// Appends to a string it does not own. With a sink set, that string is only a buffer, emptied
// whenever it has grown to chunk_ bytes.
class Writer {
public:
    Writer(std::string& out, bool pretty, bool escapeSlashes = true)
        : out_(out), pretty_(pretty), escapeSlashes_(escapeSlashes) {}
    // Leaves escapeSlashes_ at its default, so streamed text has its slashes escaped.
    Writer(std::string& out, bool pretty, const json::Sink* sink, const json::Splice* splice, size_t chunk)
        : out_(out), pretty_(pretty), sink_(sink), splice_(splice), chunk_(chunk) {}

    // `depth` counts the containers around the value; it drives both the indentation and the
    // nesting limit.
    void value(const Json& v, const PathNode* node, int depth) {
        switch (v.type()) {
            case Json::value_t::null: out_.append("null", 4); break;
            case Json::value_t::boolean:
                if (v.get_ref<const Json::boolean_t&>()) out_.append("true", 4);
                else out_.append("false", 5);
                break;
            case Json::value_t::number_integer: integer(v.get_ref<const Json::number_integer_t&>()); break;
            case Json::value_t::number_unsigned: integer(v.get_ref<const Json::number_unsigned_t&>()); break;
            case Json::value_t::number_float: real(v.get_ref<const Json::number_float_t&>(), node); break;
            case Json::value_t::string: string(v.get_ref<const Json::string_t&>(), node); break;
            case Json::value_t::array: array(v.get_ref<const Json::array_t&>(), node, depth); break;
            case Json::value_t::object: object(v.get_ref<const Json::object_t&>(), node, depth); break;
            case Json::value_t::binary: {
                const auto& placeholder = v.get_ref<const Json::binary_t&>();
                // A binary value with a subtype is a placeholder made by splicePlaceholder. Its
                // subtype is the index by which the splice function knows what to append here;
                // without a splice function it is an error like any other binary value.
                if (!splice_ || !placeholder.has_subtype()) fail(node, "binary values have no JSON form");
                (*splice_)(placeholder.subtype(), out_, depth);
                break;
            }
            case Json::value_t::discarded: fail(node, "a discarded value has no JSON form");
        }
    }

    // False when `s` is not valid UTF-8 (what was appended is then of no use).
    bool tryString(std::string_view s) {
        try {
            // The null node is enough because the error, path included, is dropped below.
            string(s, nullptr);
            return true;
        } catch (const JsonError&) {
            return false;
        }
    }

    void flushIfFull() {
        // chunk_ is a threshold, not a cap. Only array calls this, after each element, so an
        // object without arrays inside is buffered whole however large it grows.
        if (sink_ && out_.size() >= chunk_) {
            (*sink_)(out_);
            out_.clear();
        }
    }

private:
    [[noreturn]] static void fail(const PathNode* node, const std::string& message) {
        throw JsonError(pathText(node), message);
    }

    template <class I> void integer(I i) {
        // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
        // cannot run out of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, i);
        out_.append(buf, r.ptr);
    }

    void real(double d, const PathNode* node) {
        if (!std::isfinite(d)) fail(node, std::isnan(d) ? "NaN cannot be written" : "infinity cannot be written");
        char buf[32];
        // Without a precision to_chars gives the shortest text that reads back as the same double,
        // at most 24 characters. So 2.0 gives "2" and gains ".0" below, while 1e+300 already has
        // an 'e' and stays.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, r.ptr);
        // A whole number keeps a fraction so that it reads back as a real.
        if (!std::memchr(buf, '.', static_cast<size_t>(r.ptr - buf)) &&
            !std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)))
            out_.append(".0", 2);
    }

    void string(std::string_view s, const PathNode* node) {
        static constexpr char hex[] = "0123456789abcdef";
        out_.push_back('"');
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        // Start of the bytes not yet copied. Text that needs no escape only moves `p`, and the
        // whole stretch is appended at once when an escape or the end comes: for a"b that is a,
        // then \", then b.
        const auto* run = p;
        while (p < end) {
            const unsigned char cls = stringByteClasses[*p];
            if (cls == 0) {
                ++p;
                continue;
            }
            if (cls == 2) {
                size_t n = utf8SequenceLength(p, end);
                // Throws with the opening quote, and perhaps more, already in out_; callers that
                // keep the string must undo that.
                if (n == 0) fail(node, "text is not valid UTF-8");
                p += n;
                continue;
            }
            // The slash stays part of the current run and is copied with it.
            if (*p == '/' && !escapeSlashes_) {
                ++p;
                continue;
            }
            out_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
            char esc[6] = {'\\', 0, 0, 0, 0, 0};
            size_t len = 2;
            switch (*p) {
                case '"': esc[1] = '"'; break;
                case '\\': esc[1] = '\\'; break;
                case '/': esc[1] = '/'; break;
                case '\n': esc[1] = 'n'; break;
                case '\t': esc[1] = 't'; break;
                case '\r': esc[1] = 'r'; break;
                case '\b': esc[1] = 'b'; break;
                case '\f': esc[1] = 'f'; break;
                default:
                    esc[1] = 'u';
                    esc[2] = '0';
                    esc[3] = '0';
                    esc[4] = hex[*p >> 4];
                    esc[5] = hex[*p & 0xF];
                    len = 6;
            }
            out_.append(esc, len);
            run = ++p;
        }
        out_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        out_.push_back('"');
    }

    void newline(int depth) {
        out_.push_back('\n');
        out_.append(static_cast<size_t>(depth) * 2, ' ');
    }

    void enter(const PathNode* node, int depth) {
        // Bounds the recursion, and so the stack. The root container has depth 0, so 1024 nested
        // levels pass and the next fails. Empty containers count too, since both callers ask
        // before testing for empty.
        if (depth >= maxWriteDepth) fail(node, "nesting deeper than " + std::to_string(maxWriteDepth) + " levels");
    }

    void array(const Json::array_t& a, const PathNode* node, int depth) {
        enter(node, depth);
        if (a.empty()) {
            out_.append("[]", 2);
            return;
        }
        out_.push_back('[');
        // One node serves all elements and only its index changes, which is enough because a path
        // is read only while its element is being written.
        PathNode child{node, nullptr, 0};
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) out_.push_back(',');
            if (pretty_) newline(depth + 1);
            child.index = i;
            value(a[i], &child, depth + 1);
            // Pieces thus end after an element, with the comma or bracket in the next piece; only
            // all pieces joined form valid JSON.
            flushIfFull();
        }
        if (pretty_) newline(depth);
        out_.push_back(']');
    }

    // object_t is a std::map over std::string, whose ordering compares bytes as unsigned chars: for
    // valid UTF-8 that is code point order, so the map's own order is the written order.
    void object(const Json::object_t& o, const PathNode* node, int depth) {
        enter(node, depth);
        if (o.empty()) {
            out_.append("{}", 2);
            return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : o) {
            if (!first) out_.push_back(',');
            first = false;
            if (pretty_) newline(depth + 1);
            // Made before the key is written, so a key with invalid UTF-8 is reported under its
            // own path, cleaned by sanitizedMessage.
            PathNode child{node, &key, 0};
            string(key, &child);
            if (pretty_) out_.append(": ", 2);
            else out_.push_back(':');
            value(member, &child, depth + 1);
        }
        if (pretty_) newline(depth);
        out_.push_back('}');
    }

    std::string& out_;
    bool pretty_;
    bool escapeSlashes_ = true;
    const json::Sink* sink_ = nullptr;
    const json::Splice* splice_ = nullptr;
    size_t chunk_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Parser: builds the value itself so that nesting is bounded before any memory goes to it.

class Builder {
public:
    // Receives the parse events of Json::sax_parse and writes into a root owned by the caller. An
    // event that returns false stops the parse, with the reason in error_.
    Builder(Json& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

    bool null() { return add(nullptr); }
    bool boolean(bool b) { return add(b); }
    bool number_integer(Json::number_integer_t i) { return add(i); }
    bool number_unsigned(Json::number_unsigned_t u) { return add(u); }
    bool number_float(Json::number_float_t d, const Json::string_t&) { return add(d); }
    // Copied, not moved: the text is the lexer's buffer, whose capacity is worth keeping.
    bool string(Json::string_t& s) { return add(s); }
    bool binary(Json::binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(Json::string_t& k) {
        // operator[] finds an existing member or adds a null one, so with a duplicate key the last
        // value wins: {"a":1,"a":2} gives 2. Map nodes do not move, so the pointer holds until the
        // value arrives.
        member_ = &(*stack_.back()->get_ptr<Json::object_t*>())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        std::string_view what = e.what();
        // Cuts the library's prefix, so "[json.exception.parse_error.101] parse error at…" starts
        // at "parse error".
        if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != std::string_view::npos)
            what.remove_prefix(pos + 2);
        error_ = sanitizedMessage(what);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Values are built in place, as the array element or the object member they become.
    template <class V> Json* place(V&& v) {
        // Only the top-level value arrives with no container open.
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& a = *top.get_ptr<Json::array_t*>();
            // May move earlier elements, but none of them is on stack_: a container is popped
            // before its parent receives the next element.
            a.emplace_back(std::forward<V>(v));
            return &a.back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }
    template <class V> bool add(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    bool open(Json::value_t type) {
        // Tested before the container is created. With maxDepth 2, "[[" passes and a third bracket
        // is refused; with 0 only plain values parse.
        if (static_cast<int>(stack_.size()) >= maxDepth_) {
            error_ = "nesting deeper than " + std::to_string(maxDepth_) + " levels";
            return false;
        }
        // A Json built from a value_t alone is an empty value of that type, which later events
        // fill through this pointer.
        stack_.push_back(place(type));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    int maxDepth_;
    std::vector<Json*> stack_;
    // Where the next value goes when the top container is an object. A nested object overwrites
    // it, but key() sets it again before the outer object's next value.
    Json* member_ = nullptr;
    std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Conversions

enum class Problem { none, type, notWhole, range };

// Strings, lists and objects are named by kind only, so their contents stay out of error messages.
std::string describeValue(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return v.dump();
        case Json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "infinity" : "-infinity");
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, r.ptr);
        }
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        default: return "a value that is not JSON";
    }
}

// bool counts as integral in C++; leaving it out keeps `true` from being read as 1.
template <class T> constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T> const char* expectedText() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (isInteger<T>) return "an integer";
    else if constexpr (std::is_floating_point_v<T>) return "a number";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else return "a value";
}

// Writes `out` only on success. Nothing is coerced between kinds: "5" is not a number and 1 is not
// a boolean.
template <class T> Problem convert(const Json& v, T& out) {
    if constexpr (std::is_same_v<T, Json>) {
        out = v;
        return Problem::none;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return Problem::type;
        out = v.get_ref<const Json::boolean_t&>();
        return Problem::none;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return Problem::type;
        out = v.get_ref<const Json::string_t&>();
        return Problem::none;
    } else if constexpr (isInteger<T>) {
        switch (v.type()) {
            case Json::value_t::number_integer: {
                auto i = v.get_ref<const Json::number_integer_t&>();
                // in_range compares by value whatever the signs, so -1 for an unsigned type and
                // 300 for an unsigned char are range problems instead of wrapping.
                if (!std::in_range<T>(i)) return Problem::range;
                out = static_cast<T>(i);
                return Problem::none;
            }
            case Json::value_t::number_unsigned: {
                auto u = v.get_ref<const Json::number_unsigned_t&>();
                if (!std::in_range<T>(u)) return Problem::range;
                out = static_cast<T>(u);
                return Problem::none;
            }
            case Json::value_t::number_float: {
                double d = v.get_ref<const Json::number_float_t&>();
                // 3.0 is accepted as 3, while 3.5 and the infinities are not whole.
                if (!std::isfinite(d) || std::trunc(d) != d) return Problem::notWhole;
                // Both bounds are exact powers of two (or zero) as doubles, so the comparison is exact
                // and the cast below is defined.
                constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
                // For int64 the maximum already rounds up to 2^63 as a double, and adding 1.0
                // leaves it there. For unsigned char the bound is 256, so 255.0 passes and 256.0
                // does not.
                constexpr double highExclusive = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
                if (!(d >= low && d < highExclusive)) return Problem::range;
                out = static_cast<T>(d);
                return Problem::none;
            }
            default: return Problem::type;
        }
    } else if constexpr (std::is_same_v<T, double>) {
        switch (v.type()) {
            case Json::value_t::number_integer:
                // Integers beyond 2^53 may round, and this is not reported: 9007199254740993
                // becomes 9007199254740992.
                out = static_cast<double>(v.get_ref<const Json::number_integer_t&>());
                break;
            case Json::value_t::number_unsigned:
                out = static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
                break;
            case Json::value_t::number_float: out = v.get_ref<const Json::number_float_t&>(); break;
            default: return Problem::type;
        }
        return Problem::none;
    } else if constexpr (std::is_same_v<T, float>) {
        double d = 0;
        if (Problem p = convert<double>(v, d); p != Problem::none) return p;
        // Anything below the midpoint between the largest float and 2^128 rounds to a finite float.
        constexpr double limit = 0x1.ffffffp+127;
        if (std::isnan(d) || !(std::fabs(d) < limit)) return Problem::range;
        constexpr float largest = std::numeric_limits<float>::max();
        // 3.4028235e38, a common short spelling of the largest float, is slightly above it as a
        // double. Clamping gives the float it stands for and keeps the cast within range.
        if (d > largest) out = largest;
        else if (d < -largest) out = -largest;
        else out = static_cast<float>(d);
        return Problem::none;
    } else {
        // The condition depends on T, so it fires only when this branch is instantiated with an
        // unsupported type.
        static_assert(sizeof(T) == 0, "unsupported JSON conversion");
    }
}

// T must be the type given to convert, as it supplies the expected kind and the bounds: 300 read
// as unsigned char gives "expected an integer from 0 to 255, got 300".
template <class T> std::string problemText(Problem p, const Json& v) {
    switch (p) {
        case Problem::type: return std::string("expected ") + expectedText<T>() + ", got " + describeValue(v);
        case Problem::notWhole: return "expected a whole number, got " + describeValue(v);
        case Problem::range:
            if constexpr (isInteger<T>) {
                return "expected an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                       std::to_string(std::numeric_limits<T>::max()) + ", got " + describeValue(v);
            } else {
                return describeValue(v) + " is out of range";
            }
        case Problem::none: break;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace json {

void write(const Json& value, std::string& out, Style style) {
    const size_t start = out.size();
    try {
        Writer(out, style == Style::pretty).value(value, nullptr, 0);
    } catch (...) {
        // Cuts off the partial text, so after an error the caller's string holds what it held
        // before.
        out.resize(start);
        throw;
    }
}

std::string write(const Json& value, Style style) {
    std::string out;
    // No rollback is needed here, because an exception discards the local string.
    Writer(out, style == Style::pretty).value(value, nullptr, 0);
    return out;
}

std::string write(const Json& value, Style style, Slashes slashes) {
    std::string out;
    Writer(out, style == Style::pretty, slashes == Slashes::escaped).value(value, nullptr, 0);
    return out;
}

void writeStream(const Json& value, Style style, const Sink& sink, const Splice& splice, size_t chunk) {
    std::string out;
    // The buffer is checked only after an element is complete, so it usually runs past `chunk`;
    // the extra quarter spares most regrowth.
    out.reserve(chunk + chunk / 4);
    // An empty splice function becomes null, so a placeholder is then refused instead of calling
    // nothing. If writing fails midway, the sink keeps the pieces it already got.
    Writer(out, style == Style::pretty, &sink, splice ? &splice : nullptr, chunk).value(value, nullptr, 0);
    // Hands over what is left after the last flush; the sink is not called with empty text.
    if (!out.empty()) sink(out);
}

// The bytes stay empty; the index travels as the binary subtype, which is how Writer::value tells
// a placeholder from real binary data.
Json splicePlaceholder(uint64_t index) { return Json::binary({}, index); }

// Slashes are escaped, as the constructor's default applies.
bool appendString(std::string& out, std::string_view text) { return Writer(out, false).tryString(text); }

Json parse(std::string_view text, int maxDepth) {
    Json root;
    Builder builder(root, maxDepth);
    const char* begin = text.data();
    bool ok = false;
    try {
        // `true` demands that the whole text be one value, so anything but white space after it is
        // an error; `false` refuses comments. Empty text is an error too.
        ok = Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json, true, false);
    } catch (const Json::exception& e) {
        // Errors come through the builder; this only guards against one escaping directly.
        throw JsonError({}, "invalid JSON: " + sanitizedMessage(e.what()));
    }
    if (!ok)
        throw JsonError({},
                        "invalid JSON: " + (builder.error().empty() ? std::string("parse error") : builder.error()));
    return root;
}

Json fromFloat(float value) {
    // Passed on unchanged, since these have no digits to shorten; Writer refuses them later.
    if (!std::isfinite(value)) return Json(static_cast<double>(value));
    char buf[32];
    // Takes the shortest text of the float and reads it as a double, so 0.1f is stored as 0.1 and
    // not as 0.10000000149011612.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    if (static_cast<float>(d) == value) return Json(d);
    // Rounding twice (text to double to float) can land on the neighbouring float for a few
    // values (7.038531e-26 is one); take the shortest longer text that survives it. Seventeen
    // digits give the float's exact value, so the search ends.
    for (int precision = 0; precision <= 16; ++precision) {
        r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::scientific, precision);
        std::from_chars(buf, r.ptr, d);
        if (static_cast<float>(d) == value) return Json(d);
    }
    return Json(static_cast<double>(value));
}

Json caseObject(std::string_view caseName, Json payload) {
    Json out = Json::object();
    // A null payload becomes {}, because readCase accepts only an object under the key: the case
    // "stop" without a payload gives {"stop":{}}.
    out[std::string(caseName)] = payload.is_null() ? Json::object() : std::move(payload);
    return out;
}

// The returned pointer refers into `value`, which must outlive it and stay unchanged.
std::pair<std::string, const Json*> readCase(const Json& value, const std::string& path) {
    if (!value.is_object() || value.size() != 1)
        throw JsonError(path, "expected an object with exactly one key, got " +
                                  (value.is_object() ? std::to_string(value.size()) + " keys" : describeValue(value)));
    auto it = value.begin();
    if (!it->is_object()) {
        // The error points at the payload, so the case name joins the path: "x" and "a" give
        // "x.a".
        std::string casePath = path.empty() ? it.key() : path + "." + it.key();
        throw JsonError(casePath, "expected an object, got " + describeValue(*it));
    }
    return {it.key(), &*it};
}

// `path` is used only in the error text. A null value is not treated as missing here and fails for
// every type except Json.
template <class T> T as(const Json& value, const std::string& path) {
    T out{};
    if (Problem p = convert<T>(value, out); p != Problem::none) throw JsonError(path, problemText<T>(p, value));
    return out;
}

}  // namespace json

// ---------------------------------------------------------------------------------------------

JsonReader::JsonReader(const Json& object, std::string path) : object_(&object), path_(std::move(path)) {
    // The reader keeps a pointer, not a copy, so the object must outlive it. The check uses path_
    // because `path` has already been moved from.
    if (!object.is_object()) throw JsonError(path_, "expected an object, got " + describeValue(object));
}

std::string JsonReader::pathOf(std::string_view key) const {
    std::string out;
    out.reserve(path_.size() + 1 + key.size());
    out = path_;
    if (!out.empty()) out += '.';
    out += key;
    return out;
}

bool JsonReader::has(std::string_view key) const { return find(key) != nullptr; }

const Json* JsonReader::find(std::string_view key) const {
    auto it = object_->find(key);
    // A null member counts as absent, and every read goes through here: for {"a":null}, get
    // returns the fallback, optional is empty and require reports a missing key.
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

void JsonReader::fail(std::string_view key, const std::string& message) const { throw JsonError(pathOf(key), message); }

const Json& JsonReader::requireValue(std::string_view key) const {
    const Json* v = find(key);
    // fail throws, so the dereference below never sees null.
    if (!v) fail(key, "missing key");
    return *v;
}

void JsonReader::forEach(std::string_view key, bool required,
                         const std::function<void(const Json&, const std::string&)>& fn) const {
    const Json* v = required ? &requireValue(key) : find(key);
    // A missing optional list makes no calls and raises no error, so the caller cannot tell it
    // from an empty one.
    if (!v) return;
    if (!v->is_array()) fail(key, "expected a list, got " + describeValue(*v));
    const std::string base = pathOf(key);
    // One string is reused for all items, so `fn` must copy the path if it keeps it. The third
    // item of "a.items" is "a.items[2]".
    std::string itemPath;
    size_t index = 0;
    for (const Json& item : v->get_ref<const Json::array_t&>()) {
        itemPath = base;
        itemPath += '[';
        itemPath += std::to_string(index++);
        itemPath += ']';
        fn(item, itemPath);
    }
}

template <class T> T JsonReader::get(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    T out{};
    // The fallback covers only an absent or null member. A value of the wrong kind throws, so a
    // mistyped setting is not silently replaced.
    if (Problem p = convert<T>(*v, out); p != Problem::none) fail(key, problemText<T>(p, *v));
    return out;
}

// Lets a string literal serve as the fallback; the template would deduce const char*, which
// convert does not support. `fallback` must not be null.
std::string JsonReader::get(std::string_view key, const char* fallback) const {
    return get<std::string>(key, std::string(fallback));
}

template <class T> std::optional<T> JsonReader::optional(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    T out{};
    // As in get, only absence gives the empty result; a value that does not convert throws.
    if (Problem p = convert<T>(*v, out); p != Problem::none) fail(key, problemText<T>(p, *v));
    return out;
}

template <class T> T JsonReader::require(std::string_view key) const {
    const Json& v = requireValue(key);
    T out{};
    if (Problem p = convert<T>(v, out); p != Problem::none) fail(key, problemText<T>(p, v));
    return out;
}

template <class T> std::vector<T> JsonReader::list(std::string_view key, bool required) const {
    std::vector<T> out;
    forEach(key, required, [&](const Json& item, const std::string& itemPath) {
        T value{};
        // One bad item fails the whole list, under its own indexed path. Null items are not
        // skipped: they fail too, unless T is Json.
        if (Problem p = convert<T>(item, value); p != Problem::none) throw JsonError(itemPath, problemText<T>(p, item));
        out.push_back(std::move(value));
    });
    return out;
}

// The template bodies exist only in this file, so other files can link only against the types
// instantiated here. A new type needs a line below and a branch in convert.
#define QARN_JSON_INSTANTIATE(T)                                               \
    template T JsonReader::get<T>(std::string_view, T) const;                  \
    template std::optional<T> JsonReader::optional<T>(std::string_view) const; \
    template T JsonReader::require<T>(std::string_view) const;                 \
    template std::vector<T> JsonReader::list<T>(std::string_view, bool) const; \
    template T json::as<T>(const Json&, const std::string&);

// The built-in integer types are listed rather than the fixed-width aliases, since long and long
// long are distinct types even where their sizes match.
QARN_JSON_INSTANTIATE(bool)
QARN_JSON_INSTANTIATE(signed char)
QARN_JSON_INSTANTIATE(unsigned char)
QARN_JSON_INSTANTIATE(short)
QARN_JSON_INSTANTIATE(unsigned short)
QARN_JSON_INSTANTIATE(int)
QARN_JSON_INSTANTIATE(unsigned)
QARN_JSON_INSTANTIATE(long)
QARN_JSON_INSTANTIATE(unsigned long)
QARN_JSON_INSTANTIATE(long long)
QARN_JSON_INSTANTIATE(unsigned long long)
QARN_JSON_INSTANTIATE(double)
QARN_JSON_INSTANTIATE(float)
QARN_JSON_INSTANTIATE(std::string)
QARN_JSON_INSTANTIATE(Json)

#undef QARN_JSON_INSTANTIATE

}  // namespace qarn
