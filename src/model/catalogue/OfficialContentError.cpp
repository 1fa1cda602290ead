/*
 * Builds errors from service replies and words them for the user and for diagnostics. A reply
 * enters through from(), which picks a case by error code or HTTP status and hands it to one of
 * the factories; these all end in the private constructor, which fixes the user message at once.
 * describe() instead builds its text from the stored fields on each call. For non-portable sounds,
 * the layer names are cut out of the service's message by the helpers at the top.
 */
#include "model/catalogue/OfficialContentError.h"

#include "platform/Unicode.h"

namespace qarn {

namespace {

// The names are the enumerator spellings that describe() prints. With no default in the switch, a
// compiler can warn about a new case left out here; the empty string is reached only by a value
// outside the enum.
const char* caseName(OfficialContentError::Case kind) {
    using C = OfficialContentError::Case;
    switch (kind) {
        case C::contentInvalid: return "contentInvalid";
        case C::soundNotPortable: return "soundNotPortable";
        case C::network: return "network";
        case C::http: return "http";
        case C::forbidden: return "forbidden";
        case C::notFound: return "notFound";
        case C::revisionConflict: return "revisionConflict";
        case C::invalidID: return "invalidID";
        case C::kindUnsupported: return "kindUnsupported";
        case C::payloadTooLarge: return "payloadTooLarge";
        case C::uploadExpired: return "uploadExpired";
        case C::unauthorized: return "unauthorized";
        case C::rateLimited: return "rateLimited";
    }
    return "";
}

// Line breaks are ruled out before the general white space test, so trimming leaves them in place.
// The tab is accepted up front.
bool isBlank(char32_t c) {
    return c == U'\t' || (c != U'\n' && c != U'\r' && c != 0x0B && c != 0x0C && c != 0x85 && c != 0x2028 &&
                          c != 0x2029 && unicode::isWhiteSpace(c));
}

// Spaces and tabs (the Unicode space separators and U+0009) removed from both ends.
std::string trimBlanks(std::string_view text) {
    // Decodes whole code points, since a Unicode space may take several bytes. Malformed bytes
    // count as content and stop the trimming.
    size_t begin = 0;
    while (begin < text.size()) {
        auto cp = unicode::decodeUTF8(text, begin);
        if (!cp.valid || !isBlank(cp.value)) break;
        begin += cp.length;
    }
    // Scans forward and moves end past each code point that is not blank, so inner blanks are kept
    // and trailing ones fall outside: for "a b  " end stops at 3. Text of blanks only leaves end
    // equal to begin and gives an empty string.
    size_t end = begin;
    for (size_t at = begin; at < text.size();) {
        auto cp = unicode::decodeUTF8(text, at);
        // A decoded length of 0 still advances one byte, otherwise the loop would never end.
        at += cp.length ? cp.length : 1;
        if (!cp.valid || !isBlank(cp.value)) end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

// Cuts a message into trimmed names and drops the empty pieces, so "Kick, ,Snare" gives Kick and
// Snare, and an empty message gives an empty list.
std::vector<std::string> splitLayers(std::string_view message) {
    static const std::string_view separators[] = {",", "，", ";", "；", "\n"};
    std::vector<std::string> pieces;
    size_t start = 0;
    size_t at = 0;
    auto flush = [&](size_t end) {
        std::string piece = trimBlanks(message.substr(start, end - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
    };
    // Walks byte by byte, which is sound in valid UTF-8: a separator's first byte never occurs
    // inside another character. The separators all differ in their first byte or a later one and
    // none begins another, so at most one matches at a position.
    while (at < message.size()) {
        size_t matched = 0;
        for (std::string_view s : separators)
            if (message.substr(at, s.size()) == s) matched = s.size();
        if (matched) {
            // The flush must come before start moves, because the lambda reads start by reference.
            flush(at);
            at += matched;
            start = at;
        } else {
            ++at;
        }
    }
    // The last piece has no separator after it and needs its own flush.
    flush(message.size());
    return pieces;
}

// Adds the quotes only; quotes or backslashes inside the text are not escaped.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// The base class is initialised before the members, so userMessage reads message and layers while
// they are still intact; the moves into the members come afterwards.
OfficialContentError::OfficialContentError(Case kind, std::optional<std::string> message,
                                           std::vector<std::string> layers, int64_t status)
    : Error(userMessage(kind, message, layers, status)), kind_(kind), message_(std::move(message)),
      layers_(std::move(layers)), status_(status) {}

// Like the other factories, fills the fields its case does not use with empty values and 0, so
// that equality can compare all four fields whatever the case.
OfficialContentError OfficialContentError::contentInvalid(std::optional<std::string> message) {
    return OfficialContentError(Case::contentInvalid, std::move(message), {}, 0);
}
OfficialContentError OfficialContentError::soundNotPortable(std::vector<std::string> layers) {
    return OfficialContentError(Case::soundNotPortable, std::nullopt, std::move(layers), 0);
}
OfficialContentError OfficialContentError::network(std::string description) {
    return OfficialContentError(Case::network, std::move(description), {}, 0);
}
OfficialContentError OfficialContentError::http(int64_t status, std::optional<std::string> message) {
    return OfficialContentError(Case::http, std::move(message), {}, status);
}
OfficialContentError OfficialContentError::simple(Case kind) {
    // Cases that normally carry a payload go through their own factory with an empty one; http,
    // for example, gets status 0 and no message.
    switch (kind) {
        case Case::contentInvalid: return contentInvalid(std::nullopt);
        case Case::soundNotPortable: return soundNotPortable({});
        case Case::network: return network("");
        case Case::http: return http(0, std::nullopt);
        default: return OfficialContentError(kind, std::nullopt, {}, 0);
    }
}

std::string OfficialContentError::userMessage(Case kind, const std::optional<std::string>& message,
                                              const std::vector<std::string>& layers, int64_t status) {
    // An absent message drops the colon as well, while a present but empty one keeps it. Status
    // 500 with message "x" reads "请求失败（HTTP 500）：x", without a message "请求失败（HTTP 500）".
    switch (kind) {
        case Case::contentInvalid: return message ? "官方内容校验失败：" + *message : "官方内容校验失败";
        case Case::soundNotPortable: {
            std::string joined;
            for (size_t i = 0; i < layers.size(); ++i) joined += (i ? "、" : "") + layers[i];
            // An empty layer list is worded as an unknown layer, which is what a
            // SOUND_NOT_PORTABLE reply without a message ends up as.
            return "乐器含不可分发/本机专属音色：" + (layers.empty() ? std::string("未知层") : joined);
        }
        case Case::network: return "网络错误：" + message.value_or("");
        case Case::http: return "请求失败（HTTP " + std::to_string(status) + (message ? "）：" + *message : "）");
        case Case::forbidden: return "当前账号没有官方内容编辑权限";
        case Case::notFound: return "官方条目不存在或已删除";
        case Case::revisionConflict: return "官方条目已被更新，请刷新后重试";
        case Case::invalidID: return "条目 id 非法（须以 official: 开头）";
        case Case::kindUnsupported: return "不支持的官方内容类型";
        case Case::payloadTooLarge: return "官方内容超出大小上限";
        case Case::uploadExpired: return "上传会话已过期，请重试";
        case Case::unauthorized: return "登录已过期，请重新登录";
        case Case::rateLimited: return "操作过于频繁，请稍后重试";
    }
    return "";
}

OfficialContentError OfficialContentError::from(int64_t status, const std::optional<std::string>& code,
                                                const std::optional<std::string>& message) {
    // The code outranks the status: NOT_FOUND with status 500 still gives notFound. Comparison is
    // case-sensitive, and an unlisted code falls through to the status. Only contentInvalid keeps
    // the message as text; soundNotPortable splits it into layers and the other cases here discard
    // it.
    if (code) {
        const std::string& c = *code;
        if (c == "FORBIDDEN") return simple(Case::forbidden);
        if (c == "NOT_FOUND") return simple(Case::notFound);
        if (c == "REVISION_CONFLICT") return simple(Case::revisionConflict);
        if (c == "INVALID_ID") return simple(Case::invalidID);
        if (c == "KIND_UNSUPPORTED") return simple(Case::kindUnsupported);
        if (c == "CONTENT_INVALID") return contentInvalid(message);
        if (c == "SOUND_NOT_PORTABLE") return soundNotPortable(splitLayers(message.value_or("")));
        if (c == "PAYLOAD_TOO_LARGE") return simple(Case::payloadTooLarge);
        if (c == "UPLOAD_EXPIRED") return simple(Case::uploadExpired);
        if (c == "RATE_LIMITED") return simple(Case::rateLimited);
    }
    // Statuses with a case of their own drop the message; the rest, such as 500, keep both status
    // and message in http.
    switch (status) {
        case 401: return simple(Case::unauthorized);
        case 403: return simple(Case::forbidden);
        case 404: return simple(Case::notFound);
        case 409: return simple(Case::revisionConflict);
        case 410: return simple(Case::uploadExpired);
        case 413: return simple(Case::payloadTooLarge);
        case 429: return simple(Case::rateLimited);
        default: return http(status, message);
    }
}

std::string OfficialContentError::describe() const {
    // Payloads are printed in a fixed form: http(status: 500, message: nil),
    // soundNotPortable(["A", "B"]). A case without payload is its bare name, with no parentheses.
    std::string out = caseName(kind_);
    switch (kind_) {
        case Case::contentInvalid: return out + "(" + (message_ ? quoted(*message_) : "nil") + ")";
        case Case::network: return out + "(" + quoted(message_.value_or("")) + ")";
        case Case::http:
            return out + "(status: " + std::to_string(status_) +
                   ", message: " + (message_ ? quoted(*message_) : "nil") + ")";
        case Case::soundNotPortable: {
            out += "([";
            for (size_t i = 0; i < layers_.size(); ++i) out += (i ? ", " : "") + quoted(layers_[i]);
            return out + "])";
        }
        default: return out;
    }
}

bool OfficialContentError::operator==(const OfficialContentError& o) const {
    // The user message needs no comparison of its own, since it is derived from these four fields.
    return kind_ == o.kind_ && message_ == o.message_ && layers_ == o.layers_ && status_ == o.status_;
}

}  // namespace qarn
