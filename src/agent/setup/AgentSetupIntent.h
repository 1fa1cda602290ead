#pragma once
// What a connection is about to do, written (and synced) before its first outside step and
// brought up to date after each, so that a later run can settle a connection that was killed
// half way: it takes back what that connection may have made, or keeps this record and says why.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/AgentSetupRecord.h"
#include "platform/Json.h"

namespace qarn {

struct AgentSetupIntent {
    std::string adapterID;
    // A disconnection's record: written before it changes anything, dropped once the instructions
    // no longer name the client it removed.
    bool disconnecting = false;
    // The disconnection's outside steps are done: only the client's record is left to go.
    bool disconnected = false;
    std::string tokenFilePath;
    // SHA-256 of the token the connection writes there (hexadecimal), on record before the file is
    // written: what the file holds is this connection's only when it is that token. Another
    // application-support folder under the same home may take the name while it is free.
    std::optional<std::string> tokenHash;
    std::vector<std::string> configPaths;  // every file the connection may edit
    // The client's own program was found: it may register the server.
    bool mayRegister = false;
    std::string clientName;
    std::vector<std::string> clientsBefore;  // ids of the clients there before
    std::optional<std::string> clientID;     // once created or chosen
    // The client was connected before: its record as it was then.
    std::optional<AgentSetupRecord> previous;
    // Once the files are written: what they held, and whether the program added the server.
    std::optional<std::vector<AgentSetupRecord::FileReceipt>> receipts;
    std::optional<bool> cliRegistered;
    // The record about to be saved: once the client carries it, the connection is complete.
    std::optional<AgentSetupRecord> finalRecord;

    Json toJson() const;
    static AgentSetupIntent fromJson(const Json& json);

    // "connecting-KIND.json" in `folder` ("disconnecting-KIND.json" for a disconnection).
    static std::filesystem::path path(const std::filesystem::path& folder, std::string_view adapterID,
                                      bool disconnecting = false);
    std::filesystem::path path(const std::filesystem::path& folder) const {
        return path(folder, adapterID, disconnecting);
    }
    // Atomic, with the file and its folder synced; creates the folder. Throws FileError.
    void save(const std::filesystem::path& folder) const;
    // Those in `folder`, each with the path it was read from; a file that cannot be read as one
    // comes with none.
    static std::vector<std::pair<std::filesystem::path, std::optional<AgentSetupIntent>>> pending(
        const std::filesystem::path& folder);
    // Removes the file and syncs its folder; best effort.
    static void discard(const std::filesystem::path& file);
};

}  // namespace qarn
