/*
 * Renders the connection details as a one-line JSON configuration, wraps that line in a Markdown
 * card and puts the card on disk. `write` calls `markdown`, which calls `oneLineJSON`, so a change
 * to the JSON also shows in the card. Rendering leaves the disk alone; `write` creates the folder
 * and settles what already stands at the card's path before it replaces it. The path builder for
 * the token file at the end needs nothing from the card.
 */
#include "agent/server/AgentAccessCard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/Json.h"

namespace qarn {

std::string AgentAccessCard::oneLineJSON() const {
    try {
        Json server = Json::object();
        server["command"] = mcpBinaryPath;
        server["args"] = Json::array({"--socket", socketPath, "--token-file", tokenFilePath});
        Json root = Json::object();
        root["mcpServers"]["qarn"] = server;
        std::string text = json::write(root, json::Style::compact);
        // JSON escapes a line break inside a string value, so this drops breaks between tokens and
        // leaves the values as they are.
        std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
        return text;
    } catch (const std::exception&) {
        // A standard exception while building or encoding gives a valid object without servers, so
        // the card can still be written.
        return "{\"mcpServers\":{}}";
    }
}

std::string AgentAccessCard::markdown() const {
    std::string text = "# Qarn 接入卡片（MCP）\n\n助手：";
    text += assistantName;
    text += "\n\n请把下面这段加入你自己的 MCP 配置（servers），然后重启你自己。\n\n```json\n";
    text += oneLineJSON();
    text +=
        "\n```\n\n三句说明：\n\n1. 上面是标准 `mcpServers` 片段——找到你自己的 MCP 配置文件，把 `qarn` "
        "一项加进去（已有就跳过，不要重复加；改前先备份）。\n2. 令牌文件是 `";
    text += tokenFilePath;
    // The token can be rotated, so the card does not call it fixed.
    text +=
        "`：如果它不存在或为空，把下面这行原样写入该文件（首行；Unix 权限 0600）。\n3. 重启你自己后确认 `qarn` "
        "工具出现，可以调用 `query_state` 验证；不知道配置文件在哪请查你自己的文档。\n\n宿主能力：音频 → MIDI "
        "交接（Qarn 不附带转换器）：\n\n1. `query_state` → `audio_tracks[].clips[]`（clip `id` 与 "
        "`start_bar`）。\n2. `export_audio_clip`（`track`、`clip`、`path`=绝对 .wav）导出干声 WAV。\n3. "
        "用你自己的音频转 MIDI 模型/工具转写——模型/工具/许可/质量由你方负责。\n4. `import_midi`（`path`=绝对 "
        ".mid、`at_bar`=clip 的 `start_bar`、\n   `channel_per_track=true`）建轨落音符；一次导入=一个撤销单元。\n5. "
        "`set_instrument` / `add_notes` / `apply_track_preset` / `export_mix` 继续。\n\n所有写操作一次一个撤销单元；"
        "`export_audio_clip` 只写文件、不产生撤销。\n\n令牌：\n\n```\n";
    text += token;
    text +=
        "\n```\n\n- Windows 路径请使用双反斜杠。\n- 该助手可以修改/删除你的工程内容（`undo` 可撤回）。\n- 连不上：确认 "
        "qarn-host 正在运行，且它的代理接口开着（settings.json 里 \"agentAccess\" 的 \"enabled\" 为 true，默认即是）。";
    return text;
}

std::filesystem::path AgentAccessCard::write(const std::filesystem::path& folder) const {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw FileError(folder, "Could not create", error.value());
    std::filesystem::path file = folder / fileName;
    // The card holds the token in clear: an existing card readable by others is tightened before
    // it is replaced (the replacement keeps the old file's bits), a new one is created private.
    struct stat info {};
    // `lstat` describes a link itself, which the next test relies on. When it fails, as it does
    // for a first card, there is nothing to tighten.
    if (::lstat(file.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            // The replacement would take the link target's bits: drop the link instead.
            if (::unlink(file.c_str()) != 0) throw FileError(file, "Could not replace", errno);
        } else if (S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
            // The mask 077 picks the group and other bits: 0640 leaves 040 and is tightened, 0600
            // leaves 0 and is not.
            if (::chmod(file.c_str(), 0600) != 0) throw FileError(file, "Could not restrict the permissions of", errno);
        }
    }
    writeFileAtomically(file, markdown(), 0600);
    return file;
}

std::string AgentAccessTokenPath::defaultPath(const std::filesystem::path& home) {
    std::string literal = std::string("~/") + fileName;
    if (literal == "~") return home.string();
    // With home "/home/u", dropping the two characters "~/" gives "/home/u/.qarn-mcp-token".
    if (literal.rfind("~/", 0) == 0) return (home / literal.substr(2)).string();
    return literal;
}

}  // namespace qarn
