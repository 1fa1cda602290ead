#pragma once
// Running the independent implementations the tests compare with: Python programs that need a
// module of the system's packages.
#include <filesystem>
#include <string>
#include <vector>

namespace qarn::testing {

// Runs a program (no shell) and returns its exit status, or -1 when it could not run or was
// killed. With `quiet`, its standard error goes to /dev/null.
int runProgram(const std::vector<std::string>& arguments, bool quiet = false);

// The first python3 that can import `module`: /usr/bin/python3 first, for which scripts/install-deps
// installs the packages (a version manager's python3 earlier in PATH may lack them, and its shims
// cost a second a call), then PATH. Throws std::runtime_error naming `package`, the Debian package
// that scripts/install-deps installs for it.
std::filesystem::path pythonWith(const std::string& module, const std::string& package);

}  // namespace qarn::testing
