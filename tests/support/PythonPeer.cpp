/*
 * Starts child programs through runProcess and, on top of that, finds an interpreter by trying the
 * import itself. The search goes through candidates in order, and the first whose probe exits with
 * 0 wins.
 */
#include "support/PythonPeer.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "platform/ChildProcess.h"
#include "platform/Environment.h"

namespace qarn::testing {

int runProgram(const std::vector<std::string>& arguments, bool quiet) {
    ProcessOptions options;
    options.arguments = arguments;
    options.output = ProcessOptions::Output::inherit;
    options.error = quiet ? ProcessOptions::Output::discard : ProcessOptions::Output::inherit;
    // Keeps a started program from outliving a test run that is killed midway.
    options.endWithParent = true;
    try {
        const ProcessResult result = runProcess(std::move(options));
        return result.exitCode.value_or(-1);
    } catch (const ProcessLaunchError&) {
        return -1;
    }
}

std::filesystem::path pythonWith(const std::string& module, const std::string& package) {
    std::vector<std::filesystem::path> candidates{"/usr/bin/python3"};
    std::stringstream folders(environment::get("PATH").value_or(""));
    // An empty PATH entry is skipped: "/a::/b" adds /a/python3 and /b/python3.
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty()) candidates.push_back(std::filesystem::path(folder) / "python3");
    for (const auto& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) != 0) continue;
        // Quiet, because a candidate without the module prints a traceback, and that is an
        // expected outcome here.
        if (runProgram({candidate.string(), "-c", "import " + module}, true) == 0) return candidate;
    }
    throw std::runtime_error("no python3 with " + module +
                             " found (/usr/bin/python3 and PATH); scripts/install-deps "
                             "installs " +
                             package);
}

}  // namespace qarn::testing
