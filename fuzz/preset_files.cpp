// Preset files as the stores read them from disk or from installed packages (track presets and
// their index, preset sets, effect-chain entries): only the errors the stores catch; once written, a read record
// writes the same bytes again. The first byte chooses the reader.
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "library/EffectChainPresetStore.h"
#include "library/TrackPresetStore.h"
#include "model/catalogue/PresetSet.h"
#include "model/catalogue/TrackPreset.h"
#include "platform/Json.h"

namespace {

template <class Record> std::string writtenAfterRead(const qarn::Json& json) {
    return qarn::json::write(Record::fromJson(json).toJson(), qarn::json::Style::pretty);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    qarn::fuzz::prepare();
    qarn::fuzz::restartIdentifiers();
    using Reader = std::function<std::string(const qarn::Json&)>;
    static const Reader readers[] = {
        writtenAfterRead<qarn::TrackPreset>,
        writtenAfterRead<qarn::TrackPresetStore::Index>,
        writtenAfterRead<qarn::PresetSet>,
        writtenAfterRead<qarn::EffectChainPresetStore::Entry>,
    };
    const Reader& read = readers[data[0] % std::size(readers)];
    std::string written;
    try {
        written = read(qarn::json::parse(qarn::fuzz::text(data + 1, size - 1)));
    } catch (const qarn::Error&) {  // what the stores catch: the file is unusable
        return 0;
    }
    QARN_FUZZ_REQUIRE(read(qarn::json::parse(written)) == written);
    return 0;
}
