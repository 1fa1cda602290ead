/*
 * Defines the error thrown when the agent socket cannot be opened, as a kind plus the errno of the
 * failed call. The constructor is private, so errors are made through the named factories, which
 * decide whether a number is taken or fixed at 0. The message is built once, at construction, from
 * those two values.
 */
#pragma once
#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace qarn {

// Why the agent socket server could not start. The text is what the user is shown.
class AgentSocketError : public Error {
public:
    enum class Kind {
        socketFailed,
        bindFailed,
        listenFailed,
        chmodFailed,
        pathTooLong,
        alreadyRunning,
        pathOccupied,
        inUseByAnotherProcess
    };

    static AgentSocketError socketFailed(int32_t code) { return {Kind::socketFailed, code}; }
    static AgentSocketError bindFailed(int32_t code) { return {Kind::bindFailed, code}; }
    static AgentSocketError listenFailed(int32_t code) { return {Kind::listenFailed, code}; }
    static AgentSocketError chmodFailed(int32_t code) { return {Kind::chmodFailed, code}; }
    static AgentSocketError pathTooLong() { return {Kind::pathTooLong, 0}; }
    static AgentSocketError alreadyRunning() { return {Kind::alreadyRunning, 0}; }
    static AgentSocketError pathOccupied() { return {Kind::pathOccupied, 0}; }
    static AgentSocketError inUseByAnotherProcess() { return {Kind::inUseByAnotherProcess, 0}; }

    Kind kind() const { return kind_; }
    // 0 for the kinds whose factory takes no code.
    int32_t errnoValue() const { return errno_; }
    // "bindFailed(98)".
    std::string describe() const override;
    static std::string text(Kind kind, int32_t code);

    // The number counts too: bindFailed(98) and bindFailed(13) differ.
    friend bool operator==(const AgentSocketError& a, const AgentSocketError& b) {
        return a.kind_ == b.kind_ && a.errno_ == b.errno_;
    }

private:
    // The base is initialized before the members, so the text is made from the parameters by a
    // static function, not from kind_ and errno_.
    AgentSocketError(Kind kind, int32_t code) : Error(text(kind, code)), kind_(kind), errno_(code) {}
    Kind kind_;
    int32_t errno_;
};

}  // namespace qarn
