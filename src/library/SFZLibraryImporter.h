#pragma once
// Copies an outside SFZ library (a folder of instrument files and one flat "samples" folder) into
// the SFZ instrument tree. Never guesses: an instrument is taken only below a folder named by its
// bank number and when its file is named "NNN_<name>.sfz"; everything else is skipped with one
// sentence. Samples go to the family's shared samples folder; a sample whose name is taken there
// by a different file is stored under a new name and the references follow it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/catalogue/InstrumentFamily.h"
#include "model/catalogue/InstrumentMember.h"

namespace qarn::SFZLibraryImporter {

struct ImportResult {
    int importedAssets = 0;
    // Referenced samples found in the library and placed in the tree (copied or already there).
    int copiedSamples = 0;
    std::vector<std::string> issues;
    // Relative to the tree root, "piano/000/000_Grand.sfz", in the order written.
    std::vector<std::string> importedAssetPaths;

    bool operator==(const ImportResult&) const = default;
};

using MembersProvider = std::function<std::vector<InstrumentMember>(InstrumentFamily)>;

// Synchronous; never throws. The provider is asked once per family, in declared order, after the
// library folder was listed. Recording the import and rescanning the tree are the caller's.
ImportResult importLibrary(const std::filesystem::path& from, const std::filesystem::path& into,
                           const MembersProvider& membersProvider = instrument_family::members);

}  // namespace qarn::SFZLibraryImporter
