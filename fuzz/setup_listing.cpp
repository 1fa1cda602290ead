// The reading of `claude mcp list` output (the client's program prints what it likes): lines are
// cleaned of colour and list marks, the server's lines found, and each read for a token file.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agent/setup/AgentSetupCLI.h"

namespace {

// C0, DEL, and C1 as UTF-8 writes it.
bool hasControl(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using qarn::AgentSetupCLI;
    const std::string_view listing = qarn::fuzz::text(data, size);
    const std::string path = "/home/a b/.qarn-agent-token-claude_code";

    const auto lines = AgentSetupCLI::listedServerLines("qarn", listing);
    for (const auto& line : lines) {
        // A found line is plain already: no control bytes, nothing left to strip, and it is found
        // again on its own.
        QARN_FUZZ_REQUIRE(!line.empty() && !hasControl(line));
        QARN_FUZZ_REQUIRE(AgentSetupCLI::plainListingLine(line) == line);
        QARN_FUZZ_REQUIRE(AgentSetupCLI::listedServerLines("qarn", line).size() == 1);
        const auto reading = AgentSetupCLI::lineReads(line, path);
        // The path given whole to the option is always read as ours.
        QARN_FUZZ_REQUIRE(AgentSetupCLI::lineReads(line + " --token-file " + path, path) ==
                          AgentSetupCLI::Reading::names);
        // A line that does not show the path for certain is never taken for one that does.
        if (reading == AgentSetupCLI::Reading::names)
            QARN_FUZZ_REQUIRE(line.find(".qarn-agent-token-claude_code") != std::string::npos);
    }
    const std::string plain = AgentSetupCLI::plainListingLine(listing);
    QARN_FUZZ_REQUIRE(!hasControl(plain));
    QARN_FUZZ_REQUIRE(plain.size() <= listing.size());
    QARN_FUZZ_REQUIRE(AgentSetupCLI::plainListingLine(plain) == plain);
    (void)AgentSetupCLI::namesProgram(plain, AgentSetupCLI::mcpProgramName);
    return 0;
}
