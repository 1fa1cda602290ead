/*
 * Creates the folder and optionally sets the environment variable, undoing both on destruction.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace qarn::testing {

TempDir::TempDir(bool asAppSupportHome) : setHome_(asAppSupportHome) {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/q-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (setHome_) setenv("QARN_APP_SUPPORT_HOME", pattern, 1);
}

TempDir::~TempDir() {
    if (setHome_) unsetenv("QARN_APP_SUPPORT_HOME");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qarn::testing
