// Preset transfer files imported into a scratch user folder; the first byte chooses presets or
// preset sets. Only the transfer's, the stores' and the file system's errors escape; nothing is
// written outside the user's preset and set folders; what an import reports saved is listed.
#include <cstdint>
#include <filesystem>

#include "FuzzSupport.h"
#include "library/PresetSetStore.h"
#include "library/TrackPresetStore.h"
#include "presets/PresetTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const bool sets = input.byte() % 2 == 1;
    const fs::path work = qarn::fuzz::scratch() / "transfer";
    const fs::path user = work / "user";
    fs::create_directories(work);
    qarn::fuzz::empty(work);
    fs::create_directories(user);
    const fs::path file = work / "import.json";
    qarn::fuzz::writeFile(file, input.rest());
    const fs::path presets = user / "TrackPresets";
    const fs::path setFolder = user / "PresetSets";

    size_t imported = 0;
    bool refused = false;
    try {
        imported = sets ? qarn::PresetTransfer::importSets(file, presets)
                        : qarn::PresetTransfer::importPresets(file, presets);
    } catch (const qarn::PresetTransferError& e) {
        refused = true;
        QARN_FUZZ_REQUIRE(e.errorCase() != qarn::PresetTransferError::Case::save || fs::exists(user));
    }
    QARN_FUZZ_REQUIRE(qarn::fuzz::onlyBelow(user, presets, setFolder));
    if (!refused) {
        const size_t listed = sets ? qarn::PresetSetStore::list(setFolder).size()
                                   : qarn::TrackPresetStore::list(presets).size();
        QARN_FUZZ_REQUIRE(listed == imported);
    }
    return 0;
}
