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

// Python lines that read the 32-bit float WAV named by sys.argv[1] (what the null device captures)
// into `rate` and `left`, its first channel as float64; a capture check's script goes on from there.
inline constexpr const char* kCaptureLeftChannelReader = R"(
import sys, json, numpy as np
raw = open(sys.argv[1], 'rb').read()
at = 12
while at + 8 <= len(raw):
    tag = raw[at:at+4]; size = int.from_bytes(raw[at+4:at+8], 'little')
    if tag == b'fmt ':
        channels = int.from_bytes(raw[at+10:at+12], 'little'); rate = int.from_bytes(raw[at+12:at+16], 'little')
    if tag == b'data':
        data = np.frombuffer(raw[at+8:at+8+size], dtype='<f4').reshape(-1, channels)
        break
    at += 8 + size + (size & 1)
left = data[:, 0].astype(np.float64)
)";

}  // namespace qarn::testing
