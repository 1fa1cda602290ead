#pragma once
// A stand-in for Claude Code's `claude` program: it keeps its servers in a file "registry" beside
// it (one line "NAME: COMMAND ARGS..." per server), appends each call to "calls", and fails on
// request: a file "no-add" beside it makes `claude mcp add --help` fail (the setup then falls back
// to Claude Code's file), "fail-add" and "fail-remove" make adding or removing a server fail.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/FileText.h"

namespace qarn::testing {

inline void writeFakeClaude(const std::filesystem::path& bin) {
    writeText(bin / "claude",
              "#!/bin/bash\nd=\"$(dirname \"$0\")\"\nprintf '%s\\n' \"$*\" >> \"$d/calls\"\n"
              "if [ \"$3\" = --help ]; then [ -e \"$d/no-add\" ] && exit 1\n"
              "  echo 'claude mcp add [options] <name> --scope'; exit 0; fi\n"
              "case \"$2\" in\n"
              "  list) cat \"$d/registry\" 2>/dev/null ;;\n"
              "  add) [ -e \"$d/fail-add\" ] && { echo 'cannot add'; exit 1; }\n"
              "    printf '%s: %s\\n' \"$5\" \"${*:7}\" >> \"$d/registry\" ;;\n"
              "  remove) [ -e \"$d/fail-remove\" ] && { echo 'cannot remove'; exit 1; }\n"
              "    grep -q \"^$3:\" \"$d/registry\" 2>/dev/null || { echo 'No MCP server found'; exit 1; }\n"
              "    grep -v \"^$3:\" \"$d/registry\" > \"$d/registry.new\"; mv \"$d/registry.new\" \"$d/registry\" ;;\n"
              "esac\nexit 0\n");
    ::chmod((bin / "claude").c_str(), 0755);
}

// The token files the servers registered with the stand-in in `bin` read.
inline std::vector<std::string> fakeClaudeTokenFiles(const std::filesystem::path& bin) {
    std::vector<std::string> paths;
    const std::string text = readText(bin / "registry");
    const std::string option = "--token-file ";
    for (std::size_t at = text.find(option); at != std::string::npos; at = text.find(option, at)) {
        at += option.size();
        paths.push_back(text.substr(at, text.find_first_of(" \n", at) - at));
    }
    return paths;
}

}  // namespace qarn::testing
