#pragma once
#include <string>

#include "platform/Error.h"

namespace qarn {

// A bounded wait for a write-through engine to settle ran out of time; its tasks keep running.
class WriteThroughWaitError : public Error {
public:
    static constexpr const char* errorDomain = "WriteThroughWait";
    static constexpr int timedOutCode = 1;

    WriteThroughWaitError();
    const char* domain() const { return errorDomain; }
    int code() const { return timedOutCode; }
    std::string describe() const override;
};

}  // namespace qarn
