#pragma once
// Independent checks of configuration texts: python3's json and tomllib read what the editor and
// the writer produce.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/FileText.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn::testing {

inline std::string setupPython() {
    static const std::string python = pythonWith("tomllib", "python3").string();
    return python;
}

// Python reading the file named by its first argument into `d`, past a byte order mark.
inline std::string pythonLoad(std::string_view format) {
    return format == "toml"
               ? "import tomllib\nd = tomllib.loads(open(sys.argv[1], encoding='utf-8-sig', newline='').read())"
               : "import json\nd = json.load(open(sys.argv[1], encoding='utf-8-sig'))";
}

// Whether python3 reads `text` as JSON ("json") or TOML ("toml").
inline bool pythonParses(std::string_view format, std::string_view text) {
    TempDir folder;
    const auto file = folder / "config";
    writeText(file, text);
    const std::string program = "import sys\n" + pythonLoad(format);
    return runProgram({setupPython(), "-c", program, file.string()}, true) == 0;
}

// The value at a dotted path read by python3, as compact JSON; "" when it cannot be read.
inline std::string pythonValue(std::string_view format, std::string_view text, const std::string& path) {
    TempDir folder;
    const auto file = folder / "config";
    const auto out = folder / "out";
    writeText(file, text);
    const std::string program =
        "import sys, json\n" + pythonLoad(format) +
        "\nfor k in sys.argv[3].split('.'):\n    d = d[k]\n"
        "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(d, separators=(',', ':'), ensure_ascii=False))";
    if (runProgram({setupPython(), "-c", program, file.string(), out.string(), path}, true) != 0) return "";
    return readText(out);
}

}  // namespace qarn::testing
