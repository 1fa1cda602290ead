#pragma once
// Joining names and parts of the one-line preset reports.
#include <string>
#include <string_view>
#include <vector>

namespace qarn::preset_report_text {

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace qarn::preset_report_text
