#pragma once
// Running the Node.js scripts of the peer tests (official clients that check our wire formats).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qarn::testing {

// The `node` program on PATH, if any.
std::optional<std::filesystem::path> findNode();

// Runs a program to its end with standard output sent to a file (0600) and standard input from
// /dev/null; returns its exit status, or -1 when it could not start or did not exit normally.
int runToEnd(const std::vector<std::string>& command, const std::filesystem::path& outputFile);

}  // namespace qarn::testing
