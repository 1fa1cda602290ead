#pragma once
#include "HostOptions.h"

namespace qarn {

// Runs qarn-host with parsed options until a termination signal; returns the exit status.
// Call from the process's initial thread before any other thread exists: it blocks the
// termination signals so that only the main loop's signalfd receives them.
int runHost(const HostOptions& options);

// Runs one setup action (--connect-client, --disconnect-client, --write-kit) against the
// host's settings, prints its outcome and returns the exit status. Same thread rule as runHost.
int runHostSetupAction(const HostOptions& options);

// Runs one setup action of the assistant (--ai-provider, --ai-local-model): changes the
// settings, saves them and prints where the key went. Same thread rule as runHost.
int runHostAISetupAction(const HostOptions& options);

}  // namespace qarn
