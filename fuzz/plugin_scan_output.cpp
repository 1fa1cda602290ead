// What a scanner run leaves on its pipes, as the launcher turns it into a result and the scan
// service decodes it: the first byte chooses how the run ended, the rest up to the first NUL is
// standard output and the rest after it standard error. Lines are non-empty UTF-8 without line
// breaks, and a line that is not UTF-8 takes no other with it; descriptors read back as written; a
// culprit is named only for a failed run, and always from a probe line.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "platform/Json.h"
#include "platform/Unicode.h"
#include "plugins/PluginScanLines.h"
#include "plugins/PluginScanService.h"
#include "plugins/PluginScannerProcessLauncher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t ending = input.byte();
    const std::string_view rest = input.rest();
    const std::size_t nul = rest.find('\0');
    const std::string_view standardOutput = rest.substr(0, nul);
    const std::string_view standardError = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    // Bits: 0x80 death by signal, 0x40 a failed start, 0x20 stopped for silence, the low five the
    // exit code or signal number.
    const std::int32_t exitCode = (ending & 0x40) ? -1 : static_cast<std::int32_t>(ending & 0x1F);
    const std::optional<std::int32_t> signal = (ending & 0x80) && exitCode > 0 ? std::optional<std::int32_t>(exitCode)
                                                                               : std::optional<std::int32_t>();
    const bool stopped = (ending & 0x20) != 0;

    const qarn::ScannerRunResult result = qarn::ScannerRunResult::fromOutput(standardOutput, standardError, exitCode,
                                                                             signal, stopped);
    // One more line that is not UTF-8 changes nothing else.
    const std::string withBadLine = std::string(standardOutput) + "\n\xFF\n";
    QARN_FUZZ_REQUIRE(qarn::ScannerRunResult::fromOutput(withBadLine, standardError, exitCode, signal, stopped).lines ==
                      result.lines);
    std::size_t descriptorLines = 0;
    std::size_t probeLines = 0;
    for (const std::string& line : result.lines) {
        QARN_FUZZ_REQUIRE(!line.empty());
        QARN_FUZZ_REQUIRE(qarn::unicode::isValidUTF8(line));
        QARN_FUZZ_REQUIRE(!qarn::containsScanLineBreak(line));
        QARN_FUZZ_REQUIRE(standardOutput.find(line) != std::string_view::npos);
        descriptorLines += line.rfind("AU ", 0) == 0 || line.rfind("VST3 ", 0) == 0;
        probeLines += line.rfind("PROBE-AU ", 0) == 0 || line.rfind("PROBE-VST3 ", 0) == 0;
    }
    QARN_FUZZ_REQUIRE(result.stderrText.empty() || result.stderrText == standardError);
    QARN_FUZZ_REQUIRE(result.timedOut == (stopped && !result.finished()));
    QARN_FUZZ_REQUIRE(result.crashed() == (!result.finished() && (signal || exitCode != 0)));

    const auto [descriptors, culprit] = qarn::PluginScanService::decode(result);
    QARN_FUZZ_REQUIRE(descriptors.size() <= descriptorLines);
    for (const qarn::PluginDescriptor& descriptor : descriptors) {
        const std::string written = qarn::json::write(descriptor.toJson());
        QARN_FUZZ_REQUIRE(qarn::PluginDescriptor::fromJson(qarn::json::parse(written)) == descriptor);
    }
    if (culprit) {
        QARN_FUZZ_REQUIRE(!result.finished());
        QARN_FUZZ_REQUIRE(signal || exitCode != 0 || result.timedOut);
        QARN_FUZZ_REQUIRE(probeLines > 0);
        const bool au = culprit->format == qarn::PluginFormat::au;
        const std::string probe = au ? "PROBE-AU " + culprit->key : "PROBE-VST3 " + culprit->key.substr(9);
        QARN_FUZZ_REQUIRE(au ? culprit->name == culprit->key : culprit->key.rfind("vst3path:", 0) == 0);
        QARN_FUZZ_REQUIRE(std::find(result.lines.begin(), result.lines.end(), probe) != result.lines.end());
    } else if (probeLines > 0 && !result.finished()) {
        QARN_FUZZ_REQUIRE(!signal && exitCode == 0 && !result.timedOut);
    }
    return 0;
}
