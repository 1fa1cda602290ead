#pragma once
// Whether a project package may serve as an official template: safe entry paths, no user sounds,
// a readable document, only the allowed sounds, and every project asset the document uses inside
// the package. Stateless; callable from any thread.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qarn {

namespace TemplatePackageValidator {

enum class Severity { error, warning };

struct Issue {
    Severity severity = Severity::error;
    std::string message;
    bool operator==(const Issue&) const = default;
};

// Largest package read, and most entries a package may hold.
inline constexpr uint64_t maxPackageBytes = 67108864;
inline constexpr size_t maxEntries = 10000;

// The issues in the order found; empty when the package is acceptable. Never throws. Works in a
// private temporary folder that is gone again when it returns.
std::vector<Issue> validate(const std::filesystem::path& at, const std::string& id,
                            const std::set<std::string>& builtinSoundIDs);

}  // namespace TemplatePackageValidator

}  // namespace qarn
