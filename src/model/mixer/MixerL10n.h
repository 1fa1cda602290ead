#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The localised texts the mixer model shows ("fx.retiredEffect", "eq.bandSummary",
// "masterbus.title"). They come from the application's language packs, which install a lookup
// here; until one is installed a key stands for itself.
namespace qarn::mixer_l10n {

using Placeholders = std::map<std::string, std::string>;
using Lookup = std::function<std::string(std::string_view key, const Placeholders* placeholders)>;

std::string t(std::string_view key);
std::string t(std::string_view key, const Placeholders& placeholders);

// nullptr restores the key-as-text fallback.
void setLookup(Lookup lookup);

}  // namespace qarn::mixer_l10n
