#pragma once

namespace qarn {

// Blocks the process-directed termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and SIGPIPE
// on the calling thread, so they reach the main loop's signalfd and never interrupt a worker.
void blockAsyncSignalsOnCurrentThread();

}  // namespace qarn
