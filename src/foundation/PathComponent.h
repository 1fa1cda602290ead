#pragma once
// Names that come from documents, manifests or packages and are used as one component of a path
// (asset file names, sound identifiers, entry names of a package) must name exactly one item in
// the folder they are joined to: never the folder itself, its parent, a deeper path or an
// absolute one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::pathcomponent {

// Not empty, not "." or "..", no "/" and no NUL, at most 255 bytes.
bool isPlain(std::string_view name);

// A "/"-separated relative path whose every component is plain; empty components (a leading,
// doubled or trailing "/") make it unsafe. Gives the components, or nothing.
std::optional<std::vector<std::string>> splitPlain(std::string_view path);

// The current UTC time as a sortable name component, "2026-03-01T14-05-09".
std::string utcStamp();

}  // namespace qarn::pathcomponent
