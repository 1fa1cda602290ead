#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// Percent-encoding of UTF-8 text for URLs. Escapes are written "%XX" with upper-case digits.
class PercentEncoding {
public:
    PercentEncoding() = delete;

    // Keeps what a URL query component may hold unescaped: letters, digits, "-._~" and
    // "!$&'()*+,;=:@/?". "&", "=" and "+" stay as they are, so this suits a whole query text,
    // not a single value inside one.
    static std::string encodeQuery(std::string_view text);
    // For one name or value of a query parameter: as `encodeQuery`, but "&", "=" and "+" are
    // escaped too, so the text cannot split or alter the parameter list.
    static std::string encodeFormValue(std::string_view text);
    // Keeps only RFC 3986's unreserved characters (letters, digits, "-._~"); everything else is
    // escaped, so the text stays one value whatever part of a URL it goes into.
    static std::string encodeUnreserved(std::string_view text);

    // Replaces each "%XX" by its byte. None when a "%" is not followed by two hexadecimal digits
    // or the result is not valid UTF-8. "+" stays "+".
    static std::optional<std::string> decode(std::string_view text);
};

}  // namespace qarn
