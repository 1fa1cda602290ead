#pragma once
// Whether the open session is a project or a copy of a template, and the scratch folders of
// template sessions.
#include <filesystem>
#include <optional>
#include <string>

#include "model/document/Arrangement.h"

namespace qarn {

struct ProjectSessionOrigin {
    std::optional<std::string> templateID;  // present for a template session

    static ProjectSessionOrigin project() { return {}; }
    static ProjectSessionOrigin fromTemplate(std::string templateID) { return {std::move(templateID)}; }

    bool isTemplate() const { return templateID.has_value(); }
    bool remembersAsLastProject() const { return !isTemplate(); }
    bool registersInRecents() const { return !isTemplate(); }
    bool operator==(const ProjectSessionOrigin&) const = default;
};

// The arrangement as a template session began; any difference (the modification time included)
// makes the session dirty.
struct TemplateSessionBaseline {
    Arrangement arrangement;
    bool isDirty(const Arrangement& live) const { return !(live == arrangement); }
    bool operator==(const TemplateSessionBaseline&) const = default;
};

namespace TemplateSessionScratch {
std::filesystem::path sessionsRoot();
// A new folder under "TemplateSessions" holding a copy of the template; throws filesystem_error.
std::filesystem::path make(const std::filesystem::path& templateFolder, const std::string& templateID);
void discard(const std::filesystem::path& folder) noexcept;
void cleanupOrphans() noexcept;
}  // namespace TemplateSessionScratch

namespace ProjectRootMaterializer {
// Copies the entries of `source` into `destination`, replacing same-named entries and leaving
// others. Refuses a destination that is the source or lies inside it (or the reverse); each entry
// is copied under a temporary name and renamed into place, so a failed copy keeps the old entry;
// symbolic links are copied as links. Throws filesystem_error.
void copyContents(const std::filesystem::path& source, const std::filesystem::path& destination);
}  // namespace ProjectRootMaterializer

}  // namespace qarn
