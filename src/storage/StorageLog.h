#pragma once
// Log lines of project storage ("[ProjectDocument] …"), with the caller's place.
#include <source_location>
#include <string_view>

namespace qarn::storagelog {

void info(std::string_view message, std::source_location where = std::source_location::current());
void warn(std::string_view message, std::source_location where = std::source_location::current());
void error(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace qarn::storagelog
