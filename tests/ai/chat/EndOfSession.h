#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ai/chat/AISession.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"

namespace qarn::testing {

// Before a test's session goes with the arranger, the settings and the service it uses: a turn that
// a failed wait left running is stopped, and the main loop runs until the turn's work has let go of
// the session. Nothing of it reports to the test's variables, which are gone by then.
inline void endSession(const std::shared_ptr<AISession>& session) {
    if (!session) return;
    session->historySink = nullptr;
    if (session->streamTask || session->isThinking.get()) session->cancel();
    if (!MainLoop::shared().runUntil([&] { return session.use_count() == 1; }, kPatience))
        ADD_FAILURE() << "the session's turn did not end";
}

}  // namespace qarn::testing
