#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

// The system's own reduced plural rules, keyed by a pack's "pluralRule" code. Categories are
// "zero", "one", "two", "few", "many" and "other".
namespace PluralRules {

// The category of `count` (its magnitude) under `rule`; "other" for an unknown code.
std::string category(std::string_view rule, std::int64_t count);
// True exactly for the 22 rule codes the system knows (case-sensitive).
bool isKnown(std::string_view rule);

}  // namespace PluralRules

}  // namespace qarn
