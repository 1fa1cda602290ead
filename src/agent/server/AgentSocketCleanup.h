#pragma once
#include <string>

namespace qarn {

// Socket files to remove when the process exits normally, whoever forgot to stop its server.
class AgentSocketCleanup {
public:
    // Remembers the path; the first call registers the exit hook.
    static void registerPath(const std::string& path);
    static void unregisterPath(const std::string& path);
    // Unlinks every remembered path that is still a socket, and forgets them.
    static void unlinkAll();
    static bool isRegistered(const std::string& path);
};

}  // namespace qarn
