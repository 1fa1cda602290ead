#pragma once
#include "HostOptions.h"

namespace qarn {

// Runs qarn-host with parsed options until a termination signal; returns the exit status.
// Call from the process's initial thread before any other thread exists: it blocks the
// termination signals so that only the main loop's signalfd receives them.
int runHost(const HostOptions& options);

}  // namespace qarn
