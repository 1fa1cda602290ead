#pragma once
// Runs a program of the build or a system tool and collects its exit status and standard output.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace qarn::testing {

struct ProgramRun {
    int status = -1;
    std::string output;
};

// `argv[0]` is a path; standard error is dropped. -1 when the program did not exit by itself.
inline ProgramRun runProgram(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.arguments = argv;
    options.error = ProcessOptions::Output::discard;
    options.timeLimit = 120;
    const ProcessResult result = ChildProcess::launch(std::move(options))->wait();
    return ProgramRun{result.exitCode.value_or(-1), result.output.text};
}

// A program built beside the test executable.
inline std::filesystem::path builtProgram(const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

}  // namespace qarn::testing
