#pragma once
// Free-text sound search: every word of a request must be found in a sound's name, tags or
// summary; Chinese instrument words and their English names count as the same word.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/Sound.h"

namespace qarn::SoundResolver {

// Chinese word -> English words separated by single spaces.
const std::map<std::string, std::string>& aliases();

// At most `limit` sounds scoring above 0, best first; equal scores put user sounds first and
// otherwise keep the order of `library`. A blank query gives nothing.
std::vector<Sound> resolve(std::string_view query, const std::vector<Sound>& library, size_t limit);

// The sum of each term's best rating, or 0 when some term is not found.
int64_t matchScore(std::string_view query, const Sound& sound);

// The lower-cased query with alias keys (longest first) replaced by their English words, split
// at " ", "," and "、"; the whole lower-cased query when no piece is left. Never empty.
std::vector<std::string> queryTerms(std::string_view query);

}  // namespace qarn::SoundResolver
