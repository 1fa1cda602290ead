/*
 * Renders a socket start failure in two forms from the same kind and number. One is the sentence
 * that the constructor hands to the base class as the message, the other a compact form named
 * after the kind. With kind bindFailed and code 98 they read "bind() failed (errno 98)" and
 * "bindFailed(98)".
 */
#include "agent/server/AgentSocketError.h"

namespace qarn {

std::string AgentSocketError::text(Kind kind, int32_t code) {
    const std::string number = std::to_string(code);
    switch (kind) {
        case Kind::socketFailed: return "socket() failed (errno " + number + ")";
        case Kind::bindFailed: return "bind() failed (errno " + number + ")";
        case Kind::listenFailed: return "listen() failed (errno " + number + ")";
        case Kind::chmodFailed: return "chmod(0600) failed (errno " + number + ")";
        // From here on the code is left out of the text, since these kinds come from checks and
        // carry 0.
        case Kind::pathTooLong: return "agent.sock path exceeds sun_path limit";
        case Kind::alreadyRunning: return "agent socket is already listening";
        case Kind::pathOccupied: return "agent.sock path is occupied by a non-socket file";
        case Kind::inUseByAnotherProcess:
            return "agent.sock is served by another program, which does not hold this folder's claim.lock";
    }
    // Reached only for a value outside the enumerators; a new kind needs a case in both switches,
    // or it renders as an empty string.
    return {};
}

std::string AgentSocketError::describe() const {
    switch (kind_) {
        case Kind::socketFailed: return "socketFailed(" + std::to_string(errno_) + ")";
        case Kind::bindFailed: return "bindFailed(" + std::to_string(errno_) + ")";
        case Kind::listenFailed: return "listenFailed(" + std::to_string(errno_) + ")";
        case Kind::chmodFailed: return "chmodFailed(" + std::to_string(errno_) + ")";
        case Kind::pathTooLong: return "pathTooLong";
        case Kind::alreadyRunning: return "alreadyRunning";
        case Kind::pathOccupied: return "pathOccupied";
        case Kind::inUseByAnotherProcess: return "inUseByAnotherProcess";
    }
    return {};
}

}  // namespace qarn
