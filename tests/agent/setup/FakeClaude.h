#pragma once
// A stand-in for Claude Code's `claude` program: it keeps its servers in a file "registry" beside
// it (one line "NAME: COMMAND ARGS..." per server), appends each call to "calls", and fails on
// request: a file "no-add" beside it makes `claude mcp add --help` fail (the setup then falls back
// to Claude Code's file), "fail-add" and "fail-remove" make adding or removing a server fail. With a
// file "quote" beside it, `add` keeps each argument in double quotes; with "hang-remove", `remove`
// writes its process id to "hung" and never ends. Three files make `add` register the server and
// then go wrong: "fail-after-add" exits 1, "hang-after-add" writes its process id to "hung" and never
// ends, "kill-after-add" kills the program that called it (SIGKILL); "kill-after-remove" kills it
// once `remove` took a server out. With "colour", `list` dresses
// each line up as a terminal would (colour codes and a bullet); with "cut", `list` cuts each line
// short after 60 bytes with "…". The user's own servers of another scope are lines in
// "registry-local": listed first, removed only by a `remove` that names no scope. With "no-scope" no
// help offers --scope (an add then names none), with "no-remove-scope" only the remove's; "fail-list"
// makes `list` fail. With "pause-add",
// "pause-remove" or "pause-list", that command writes its process id to "hung" and waits for a line
// on the pipe "go" before it does its work; with "hang-list", `list` writes its process id to "hung"
// and never ends.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/FileText.h"

namespace qarn::testing {

inline void writeFakeClaude(const std::filesystem::path& bin) {
    writeText(
        bin / "claude",
        "#!/bin/bash\nd=\"$(dirname \"$0\")\"\nprintf '%s\\n' \"$*\" >> \"$d/calls\"\n"
        "if [ \"$3\" = --help ]; then [ -e \"$d/no-add\" ] && exit 1\n"
        "  if [ -e \"$d/no-scope\" ] || { [ \"$2\" = remove ] && [ -e \"$d/no-remove-scope\" ]; }; then\n"
        "    echo \"claude mcp $2 [options] <name>\"; exit 0; fi\n"
        "  echo 'claude mcp add [options] <name> --scope'; exit 0; fi\n"
        "[ -e \"$d/pause-$2\" ] && { echo $$ > \"$d/hung\"; read -r _ < \"$d/go\"; }\n"
        "[ \"$2\" = list ] && [ -e \"$d/hang-list\" ] && { echo $$ > \"$d/hung\"; exec sleep 600; }\n"
        "[ \"$2\" = list ] && [ -e \"$d/fail-list\" ] && { echo 'cannot list' >&2; exit 1; }\n"
        "case \"$2\" in\n"
        "  list) for f in registry-local registry; do if [ -e \"$d/colour\" ]; then\n"
        "      sed 's/^\\([^:]*\\):/\\x1b[32m\\xe2\\x80\\xa2\\x1b[0m \\x1b[1m\\1\\x1b[0m:/' \"$d/$f\" "
        "2>/dev/null\n"
        "    elif [ -e \"$d/cut\" ]; then sed -E 's/^(.{60}).+$/\\1\xe2\x80\xa6/' \"$d/$f\" 2>/dev/null\n"
        "    else cat \"$d/$f\" 2>/dev/null; fi; done ;;\n"
        "  add) [ -e \"$d/fail-add\" ] && { echo 'cannot add'; exit 1; }\n"
        "    if [ \"$3\" = --scope ]; then n=\"$5\"; shift 6; else n=\"$3\"; shift 4; fi\n"
        "    if [ -e \"$d/quote\" ]; then printf '%s:' \"$n\" >> \"$d/registry\"\n"
        "      printf ' \"%s\"' \"$@\" >> \"$d/registry\"; echo >> \"$d/registry\"\n"
        "    else printf '%s: %s\\n' \"$n\" \"$*\" >> \"$d/registry\"; fi\n"
        "    [ -e \"$d/fail-after-add\" ] && { echo \"Added stdio MCP server $n\"; echo 'then failed' >&2; exit 1; }\n"
        "    [ -e \"$d/hang-after-add\" ] && { echo $$ > \"$d/hung\"; exec sleep 600; }\n"
        "    [ -e \"$d/kill-after-add\" ] && { kill -9 $PPID; exit 0; }\n"
        "    ;;\n"
        "  remove) [ -e \"$d/fail-remove\" ] && { echo 'cannot remove'; exit 1; }\n"
        "    [ -e \"$d/hang-remove\" ] && { echo $$ > \"$d/hung\"; exec sleep 600; }\n"
        "    if [ \"$3\" = --scope ]; then n=\"$5\"; f=registry; else n=\"$3\"; f=registry\n"
        "      grep -q \"^$n:\" \"$d/registry-local\" 2>/dev/null && f=registry-local; fi\n"
        "    grep -q \"^$n:\" \"$d/$f\" 2>/dev/null || { echo 'No MCP server found'; exit 1; }\n"
        "    grep -v \"^$n:\" \"$d/$f\" > \"$d/$f.new\"; mv \"$d/$f.new\" \"$d/$f\"\n"
        "    [ -e \"$d/kill-after-remove\" ] && { kill -9 $PPID; exit 0; }\n"
        "    ;;\n"
        "esac\nexit 0\n");
    ::chmod((bin / "claude").c_str(), 0755);
}

// The token files the servers registered with the stand-in in `bin` read (the last argument of each
// line, unquoted, spaces and all).
inline std::vector<std::string> fakeClaudeTokenFiles(const std::filesystem::path& bin) {
    std::vector<std::string> paths;
    const std::string text = readText(bin / "registry");
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        for (const std::string option : {"--token-file \"", "--token-file\" \"", "--token-file "}) {
            const std::size_t from = line.find(option);
            if (from == std::string::npos) continue;
            std::string path = line.substr(from + option.size());
            if (!path.empty() && path.back() == '"') path.pop_back();
            paths.push_back(path);
            break;
        }
    }
    return paths;
}

}  // namespace qarn::testing
