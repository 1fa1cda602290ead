#pragma once
// Texts of the scanner program's line protocol that the program and its launcher share.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// A character the launcher splits lines at: LF, VT, FF, CR, NEL, U+2028 or U+2029. A path holding
// one cannot travel on a protocol line.
bool isScanLineBreak(char32_t codePoint);
bool containsScanLineBreak(std::string_view text);

// The skip keys of a skip file's content: split at line feeds (a carriage return directly before a
// line feed forms one character with it and does not end a line), each line trimmed of white
// space and line breaks, empty ones dropped. Content that is not valid UTF-8 gives none.
std::set<std::string> skipKeysFromText(std::string_view text);

// The value of "--vst3-roots": split at every ":", empty pieces dropped.
std::vector<std::string> vst3RootsFromOption(std::string_view value);

}  // namespace qarn
