/*
 * Hands out two fixed sets of lower-case file extensions, written without a dot, each built on
 * first use and shared by reference from then on.
 */
#include "agent/protocol/AgentAPIProtocolInfo.h"

namespace qarn::AgentAPIProtocolInfo {

const std::set<std::string, std::less<>>& midiFileExtensions() {
    static const std::set<std::string, std::less<>> extensions{"mid", "midi"};
    return extensions;
}

const std::set<std::string, std::less<>>& audioFileExtensions() {
    static const std::set<std::string, std::less<>> extensions{"wav", "aiff", "aif", "mp3", "m4a", "caf", "flac"};
    return extensions;
}

}  // namespace qarn::AgentAPIProtocolInfo
