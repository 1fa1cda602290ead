#pragma once
// Reads a file of JSON lines with python3's own json module: every line must parse, and every
// object's keys must stand in code-point order.
#include <filesystem>
#include <string>

#include "support/FileText.h"
#include "support/PythonPeer.h"

namespace qarn::testing {

inline bool pythonReadsSortedJsonLines(const std::filesystem::path& file, const std::filesystem::path& scratch) {
    const std::filesystem::path script = scratch / "sorted_lines.py";
    writeText(script, R"(import json, sys
def check(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise SystemExit("unsorted keys: %r" % keys)
    return dict(pairs)
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
if lines[-1] != "":
    raise SystemExit("no final line feed")
for line in lines[:-1]:
    json.loads(line, object_pairs_hook=check)
)");
    return runProgram({pythonWith("json", "python3").string(), script.string(), file.string()}) == 0;
}

}  // namespace qarn::testing
