/*
 * Gives AgentProjectFileError its three spellings, chosen by kind. The constructor hands the base
 * class only the bare kind name, message() builds a sentence for the user, and describe() builds a
 * short form from the kind name and the payload.
 */
#include "agent/executor/AgentProjectLifecycle.h"

namespace qarn {

namespace agent_lifecycle_detail {
const char* lifecycleKindName(AgentProjectFileError::Kind kind) {
    switch (kind) {
        case AgentProjectFileError::Kind::notADirectory: return "notADirectory";
        case AgentProjectFileError::Kind::openFailed: return "openFailed";
        case AgentProjectFileError::Kind::writeFailed: return "writeFailed";
        case AgentProjectFileError::Kind::noProjectOpen: return "noProjectOpen";
    }
    return "unknown";
}
}  // namespace agent_lifecycle_detail

AgentProjectFileError::AgentProjectFileError(Kind kind, std::string payload)
    : Error(agent_lifecycle_detail::lifecycleKindName(kind)), kind_(kind), payload_(std::move(payload)) {}

std::string AgentProjectFileError::message() const {
    switch (kind_) {
        case Kind::notADirectory: return "Not a usable folder: '" + payload_ + "'.";
        case Kind::openFailed: return "Cannot open project: " + payload_;
        case Kind::writeFailed: return "Cannot write project files: " + payload_;
        case Kind::noProjectOpen: return "No project is open; open or save one first.";
    }
    return {};
}

// An openFailed error with the payload disk full gives openFailed("disk full"); noProjectOpen
// gives its bare name, as message() leaves out its payload too.
std::string AgentProjectFileError::describe() const {
    std::string name = agent_lifecycle_detail::lifecycleKindName(kind_);
    if (kind_ == Kind::noProjectOpen) return name;
    return name + "(\"" + payload_ + "\")";
}

}  // namespace qarn
