#pragma once
// Removes the samples that no instrument of their family uses any more. Imported instruments
// share one samples folder per family (<root>/<family>/samples), so a sample cannot go with the
// instrument that brought it; after instruments are removed this sweep takes what is left over.
#include <filesystem>

namespace qarn::SFZLibraryCleanup {

// Removes every entry directly inside a family's samples folder whose name no instrument file of
// that family references and to which no instrument file's reference leads, names compared
// without regard to ASCII case as the engine resolves them. Deletes nothing when
// any instrument file cannot be read, and nothing in a family whose instrument files locate
// samples indirectly (#include, `$` variables, default_path); an instrument outside the families
// that does so keeps every sample. Never throws. The number of removals attempted.
int sweepSamples(const std::filesystem::path& root);

}  // namespace qarn::SFZLibraryCleanup
