// Pitch-analysis sidecars as a project folder or an installed package brings them: the store
// loads one only when every value is one an analysis can hold; what it loads writes and reads
// back unchanged.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "FuzzSupport.h"
#include "audio/sources/PitchAnalysisStore.h"
#include "platform/Json.h"

namespace {

// The checks, written apart from the store's own.
bool trustworthy(const qarn::PitchAnalyzer::Result& r) {
    double previous = 0;
    for (const qarn::HumFrame& f : r.frames) {
        if (!std::isfinite(f.timeSec) || !std::isfinite(f.pitchHz) || !std::isfinite(f.midi) || !std::isfinite(f.rms) ||
            !std::isfinite(f.clarity))
            return false;
        if (f.timeSec < previous) return false;  // also rejects negative times at the start
        previous = f.timeSec;
        if (f.pitchHz != 0 && (f.pitchHz < 20 || f.pitchHz > 5000)) return false;
    }
    if (r.notes.size() > r.frames.size()) return false;
    for (const qarn::TunedNote& n : r.notes) {
        if (!std::isfinite(n.startSec) || !std::isfinite(n.endSec) || !std::isfinite(n.centerMidi) ||
            !std::isfinite(n.gain) || !std::isfinite(n.straighten) || n.bend.size() > 4096)
            return false;
        if (n.startSec < r.frames.front().timeSec || n.endSec > r.frames.back().timeSec || n.startSec > n.endSec)
            return false;
        for (const auto& p : n.bend)
            if (!std::isfinite(p.u) || !std::isfinite(p.semis)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    namespace fs = std::filesystem;
    const std::string_view bytes = qarn::fuzz::text(data, size);

    std::optional<qarn::PitchAnalyzer::Result> decoded;
    try {
        decoded = qarn::PitchAnalysisStore::decode(bytes);
    } catch (const qarn::JsonError&) {}
    const bool accepted = decoded && !qarn::PitchAnalysisStore::problem(*decoded);
    if (decoded) QARN_FUZZ_REQUIRE(accepted == trustworthy(*decoded));

    // The store itself, from a project folder.
    const fs::path project = qarn::fuzz::scratch() / "project";
    const auto asset = qarn::ClipAssetRef::project("fuzzed");
    const fs::path file = qarn::PitchAnalysisStore::sidecarPath(project, asset);
    qarn::fuzz::writeFile(file, bytes);
    qarn::PitchAnalysisStore::clearMemory();
    const auto loaded = qarn::PitchAnalysisStore::load(asset, project);
    QARN_FUZZ_REQUIRE(loaded.has_value() == accepted);
    if (accepted) {
        QARN_FUZZ_REQUIRE(*loaded == *decoded);
        const std::string written = qarn::PitchAnalysisStore::encode(*loaded);
        const auto again = qarn::PitchAnalysisStore::decode(written);
        QARN_FUZZ_REQUIRE(again == *loaded);
        QARN_FUZZ_REQUIRE(!qarn::PitchAnalysisStore::problem(again));
        QARN_FUZZ_REQUIRE(qarn::PitchAnalysisStore::encode(again) == written);
    }
    qarn::PitchAnalysisStore::clearMemory();
    qarn::fuzz::empty(qarn::fuzz::scratch());
    return 0;
}
