/*
 * Writes log lines to stderr; the three public functions differ only in the level word they hand
 * to `emit`.
 */
#include "storage/StorageLog.h"

#include <cstdio>
#include <string>

namespace qarn::storagelog {

namespace {
void emit(const char* level, std::string_view message, const std::source_location& where) {
    std::string line = std::string(level) + " [" + where.file_name() + ":" + std::to_string(where.line()) + "] ";
    line.append(message);
    line.push_back('\n');
    // Written by length, so a NUL in the message does not cut the line.
    std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

void info(std::string_view message, std::source_location where) { emit("info", message, where); }
// A warning shows as "default", not "warn".
void warn(std::string_view message, std::source_location where) { emit("default", message, where); }
void error(std::string_view message, std::source_location where) { emit("error", message, where); }

}  // namespace qarn::storagelog
