#pragma once
// Finds the `sample=` opcodes of SFZ text and lists or rewrites the files they name. Pure text
// work, any thread. An opcode is the word "sample" (any letter case, not inside a longer name),
// optional blanks, "=", optional blanks; its value runs to the end of the line, a header, a
// comment, or the blanks before the next `name=`. Comments (// and /* */) are skipped, and
// generator values ("*sine") and values holding a NUL byte name no file. Text outside the values
// is kept byte for byte.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::SFZSampleReference {

// The value of every reference redirected into the family samples folder: "../" plus the value
// from its last "samples/" on; a value without "samples/" stays as it is.
std::string rewritePaths(std::string_view text);
// The last path components of the redirected values.
std::set<std::string> names(std::string_view text);
// The distinct normalised values (trimmed, backslashes made "/"), in order of first appearance.
std::vector<std::string> rawReferences(std::string_view text);
// Every reference replaced by "samples/" plus its file name.
std::string rewriteFlatPaths(std::string_view text);

// Every reference replaced by `replace` of its normalised value. A value `replace` returns
// unchanged keeps its bytes; a changed one is written so that it reads back as returned (a slash
// before "/" or "*" is written as a backslash rather than open a comment).
std::string rewrite(std::string_view text, const std::function<std::string(const std::string&)>& replace);

// True when the text locates samples in ways the references alone do not tell: an #include, a
// `$` variable or a `default_path` opcode.
bool usesIndirectPaths(std::string_view text);

// "../" plus the value from its last "samples/" on, or the value unchanged.
std::string libraryRelativeForm(const std::string& normalised);
// The part after the last "/", a trailing "/" ignored.
std::string lastPathComponent(std::string_view path);

}  // namespace qarn::SFZSampleReference
