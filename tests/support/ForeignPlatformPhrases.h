#pragma once
// What a text must not tell a user of this build: the way to a settings screen it does not have
// ("设置 → 插件", "Settings > Plug-ins", "设置页") or a key of another platform (⌘Z, ⌥, Cmd+Z).
// Matched by kind, so a new phrase of the kind is found without being listed.
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qarn::testing {

// The first phrase of the kinds in `text`, or nothing.
inline std::optional<std::string> foreignPlatformPhrase(const std::string& text) {
    static const std::vector<std::regex> kinds = [] {
        const char* screen = "(设置|偏好设置|首选项|Settings|Preferences|Options)";
        const char* arrow = "[ \t]*(→|->|>|›|»|＞)[ \t]*";
        return std::vector<std::regex>{
            // A path through a settings screen, either way round.
            std::regex(std::string(screen) + arrow + "[^ \t\n\"'>]"),
            std::regex(std::string("[^ \t\n\"'<-]") + arrow + screen),
            // A settings screen, page, pane or window by name.
            std::regex("设置(页|面板|窗口|界面|画面|标签)|偏好设置|在设置(里|中)|设置中(打开|启用|关闭|开启)"),
            std::regex("(Settings|Preferences) (screen|page|pane|panel|window|tab|dialog)", std::regex::icase),
            std::regex("(in|open|from) (the )?(Settings|Preferences)\\b"),
            // Keys of another platform, by glyph or by name.
            std::regex("⌘|⌥|⌃"),
            std::regex("\\b(Cmd|Command|Opt|Option)[ \t]*[+-][ \t]*[A-Za-z0-9]\\b"),
        };
    }();
    for (const std::regex& kind : kinds) {
        std::smatch match;
        if (std::regex_search(text, match, kind)) return match.str();
    }
    return std::nullopt;
}

// The string literals of a C++ source, in order: ordinary, prefixed and raw, without the comments
// around them.
inline std::vector<std::string> sourceStringLiterals(const std::string& source) {
    std::vector<std::string> literals;
    const std::size_t n = source.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (c == 'R' && i + 1 < n && source[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(source[i - 1])) || source[i - 1] == '_'))) {
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = source.find(close, open + 1);
            if (end == std::string::npos) break;
            literals.push_back(source.substr(open + 1, end - open - 1));
            i = end + close.size();
        } else if (c == '"' || c == '\'') {
            std::string text;
            std::size_t j = i + 1;
            for (; j < n && source[j] != c && source[j] != '\n'; ++j) {
                if (source[j] == '\\' && j + 1 < n) text += source[j++];
                text += source[j];
            }
            if (c == '"') literals.push_back(std::move(text));
            i = j + 1;
        } else {
            ++i;
        }
    }
    return literals;
}

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qarn::testing
