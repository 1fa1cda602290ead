#pragma once

namespace qarn::testing {

// Permissions do not bind root, so a failure path that needs a folder it may not write or a file
// it may not read cannot be taken by root. Called where such a path begins: under root, runs the
// current test again, whole, in a new process of this program as the user nobody, reports that
// run's failures here, and answers true (the caller returns); as any other user answers false and
// the test goes on here.
bool rerunAsOrdinaryUser();

}  // namespace qarn::testing
