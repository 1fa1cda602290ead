/*
 * Writes the arrangement, or a range of its bars, to a MIDI file, and holds the range and
 * file-size helpers that the exports share. The path is checked first, then the right to
 * overwrite, then the range, so a refusal comes before anything is written. Bars become ticks
 * through the arrangement's time signatures and are held to 32 bits before the arranger gets them.
 */
#include <cmath>
#include <system_error>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentExportSupport.h"
#include "agent/executor/AgentMethodSupport.h"
#include "agent/executor/AgentPathPolicy.h"
#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "platform/Files.h"

namespace qarn {

namespace agent_export_detail {

std::optional<std::pair<double, double>> barRange(const AgentParams& params) {
    const AgentJSONValue* value = params.given("range", AgentJSONValue::Kind::array);
    const AgentJSONValue::Array* elements = value ? value->arrayValue() : nullptr;
    if (!elements) return std::nullopt;
    const auto refuse = [] {
        return AgentAPIError::invalidParams("'range' must be [start_bar, end_bar] with end > start.", "range");
    };
    if (elements->size() != 2) throw refuse();
    double bars[2] = {0, 0};
    for (size_t i = 0; i < 2; ++i) {
        const auto& element = (*elements)[i];
        // A non-number becomes NaN, which the finite check below refuses with the same message as
        // a bad order.
        bars[i] = AgentParams::number(element).value_or(NAN);
    }
    // [4, 8] passes; [4, 4] and [-1, 2] are refused.
    if (!(std::isfinite(bars[0]) && std::isfinite(bars[1]) && bars[0] >= 0 && bars[1] > bars[0])) throw refuse();
    AgentCommandExecutor::checkPositionBar(bars[1], "range");
    return std::make_pair(bars[0], bars[1]);
}

// A tick held within what a MIDI file's unsigned 32-bit positions can name.
uint32_t heldTick(double tick) {
    // Written as a negation so that NaN gives 0 too; both bounds come before the cast, since
    // converting a double outside the target's range is undefined.
    if (!(tick > 0)) return 0;
    if (tick >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(tick);
}

int64_t fileBytes(const std::filesystem::path& path) {
    // With an error code file_size does not throw, so a failed size reading cannot turn a finished
    // export into an error.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

}  // namespace agent_export_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::exportMidi(const AgentParams& params, const AgentClient& client) {
    using Value = AgentJSONValue;
    namespace d = agent_export_detail;
    const std::string given = params.string("path");
    const AgentValidatedPath target = agent_executor_detail::checkedAgentPath(
        given, [&] { return AgentPathPolicy::validateOutput(given, "mid"); });
    if (target.existed && !client.allowsDestructive) throw AgentAPIError::destructiveDenied();
    // Stays empty without a range, and the arranger is then given no region.
    std::optional<Arranger::TickRange> region;
    if (const auto bars = d::barRange(params)) {
        const auto& signatures = arranger_->arrangement().timeSignatures;
        region = Arranger::TickRange{d::heldTick(AppConstants::barToTick(bars->first, signatures)),
                                     d::heldTick(AppConstants::barToTick(bars->second, signatures))};
    }
    try {
        arranger_->exportMIDI(target.url, region);
    } catch (const FileError& error) {
        // The arranger writes through a temporary file, so the file that was there is intact.
        throw AgentAPIError::ioFailure("Cannot write MIDI file: " + describeError(error));
    } catch (const std::exception& error) {
        throw AgentAPIError::appState(std::string("Nothing to export: ") + error.what());
    }
    const std::string path = target.url.string();
    return {Value::object({{"path", Value::string(path)}, {"bytes", Value::int_(d::fileBytes(target.url))}}),
            "file:" + path};
}

}  // namespace qarn
