/*
 * Renders a Markdown note as one string, either for a connected client record or for one that has
 * been removed, and stores such text under a fixed file name. Both renderers begin with the same
 * heading helper, which stamps the note with the local time. write chains the connected renderer
 * to writeText, while the disconnected text is only returned, so its caller has to pass it on. No
 * state is kept between calls, and of the token only the path passes through here.
 */
#include "agent/setup/AgentSetupPayload.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "agent/setup/AgentOnboardingKit.h"
#include "platform/Files.h"

namespace qarn {

// For 9:05 on 7 March 2025 the compact form is 20250307-0905 and the other 2025-03-07 09:05.
// Seconds are dropped, so two calls within one minute give the same text.
std::string agentSetupLocalTime(Date date, bool compact) {
    // floor rounds towards the past before 1970 as well: -0.5 becomes -1, where a bare cast would
    // give 0.
    const double seconds = std::floor(date.timeIntervalSince1970());
    // Converting NaN, an infinity or a number beyond time_t's range is undefined in C++, so such
    // dates fall back to 0, the Unix epoch.
    const std::time_t t = std::isfinite(seconds) && std::fabs(seconds) < 1e15 ? static_cast<std::time_t>(seconds) : 0;
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    // tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 2 print as 2025 and
    // 03.
    std::snprintf(buffer, sizeof buffer, compact ? "%04d%02d%02d-%02d%02d" : "%04d-%02d-%02d %02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return buffer;
}

std::filesystem::path AgentSetupPayload::defaultDirectory(const std::filesystem::path& root) {
    return root / "AgentSetup";
}

namespace {

// The title and the line naming the client record, ended by `state` ("" or "已断开").
std::string payloadHeading(const std::string& clientName, const std::string& clientID, Date generatedAt,
                           const std::string& state) {
    return "# Qarn 接入任务（给 AI 读）\n\n> 生成于 " + agentSetupLocalTime(generatedAt, false) + "｜客户端记录「" +
           clientName + "」（id " + clientID + "）" + state + "\n";
}

}  // namespace

std::string AgentSetupPayload::markdown(const std::string& clientName, const std::string& clientID,
                                        const std::string& tokenFilePath, const std::string& socketPath,
                                        const std::string& mcpBinaryPath, Date generatedAt) {
    std::string t = payloadHeading(clientName, clientID, generatedAt, "");
    t += "> 你被要求把一个 MCP 客户端接到 **Qarn**（本机音乐工作站）。按下面的步骤做完，\n";
    t += "> 然后回报结果——不要跳步，也不要猜。\n\n";
    t += "## 先判断你在哪：本地还是云端\n\n";
    t += "- **本地 Agent（Codex / Claude Code / Cursor 等，能读写本机文件）**：\n";
    t += "  你可以自己完成接入——继续往下做。\n";
    t += "- **云端聊天窗（豆包 / Kimi / 网页版等，只能读文本、碰不到本机文件）**：\n";
    t += "  你无法自己写配置。请把下面「配置片段」原样交给用户，让他手动贴进客户端\n";
    t += "  的 MCP 设置里；贴完由用户让客户端调用 `query_state` 检测。**不要假装你已经接好了。**\n\n";
    t += "## 配置片段（标准 mcpServers，直接可用）\n\n";
    t += "```json\n";
    // configJSON takes binary, socket, token file, the reverse of this method's parameter order.
    // All three are strings, so a swap would compile and put the wrong path into the entry.
    t += AgentOnboardingKit::configJSON(mcpBinaryPath, socketPath, tokenFilePath) + "\n";
    t += "```\n\n";
    t += "## 令牌\n\n";
    t += "令牌在文件里，**只传路径，不要读取/打印/复制它的内容**：\n\n";
    t += "```\n" + tokenFilePath + "\n```\n\n";
    t += "配置里的 `--token-file` 已经指向它——你不需要、也不应该把令牌文本写进任何配置。\n\n";
    t += "## 步骤（本地 Agent）\n\n";
    t += "1. 找到你这个客户端自己的 MCP 配置文件（各客户端不同，按它自己的文档）；\n";
    t += "2. 把上面的 `qarn` 一项**新增**进服务器表（`mcpServers` 或 `servers`，看你的\n";
    t += "   客户端用哪个键）；\n";
    t += "   - 改前先备份原文件；\n";
    t += "   - 只加这一项，其它内容一个字节都不要动；\n";
    t += "   - 已经有 `qarn` 项就跳过（不要重复加）。\n";
    t += "3. 验证：让你的客户端重新加载 MCP，然后调用 `query_state`（无参数）。\n";
    t += "   成功会返回工程名与轨道列表。\n\n";
    t += "## 验证与失败处置\n\n";
    t += "| 现象 | 含义 | 怎么办 |\n";
    t += "|---|---|---|\n";
    // Adjacent literals join into one string, so a table row stays on one line of output; a line
    // feed inside a row would break the Markdown table.
    t += "| 连不上 / `connection_failed` | qarn-host 没运行，或它的代理接口关着（settings.json 里 `\"agentAccess\"` 的 "
         "`\"enabled\"` 为 false） | 请用户启动 qarn-host 并保持它运行（接口关着时先停掉它，把该项改为 true 再启动） "
         "|\n";
    t += "| `unauthorized` | 令牌失效（令牌已更换，或客户端被移除或停用） | 请用户停掉 qarn-host，重新运行 `qarn-host "
         "--connect-client` 加这个客户端的 ID（cursor、codex 等；停用的客户端先在 settings.json 里把它一项的 "
         "`\"isEnabled\"` 改为 true） |\n";
    t += "| `scope_denied` | 客户端缺对应权限 | 请用户停掉 qarn-host 后重新运行 `qarn-host --connect-client` "
         "加这个客户端的 "
         "ID（给回它的全部权限），或在 settings.json 里它一项的 `\"scopes\"` 加上缺的权限 |\n";
    t += "| 找不到 `qarn-mcp` | qarn-mcp 被移动或未安装 | 请用户确认 qarn-mcp 与 qarn-host 在同一文件夹，再重新运行 "
         "`qarn-host --connect-client` 加这个客户端的 ID |\n\n";
    t += "## 回报格式（四项，别写长篇）\n\n";
    t += "1. 你写进了哪个配置文件（完整路径）；\n";
    t += "2. 你的客户端里 `tools/list` 报了多少个工具——**以实际输出为准**，不要凭记忆；\n";
    t += "3. `query_state` 返回的工程名与轨道数；\n";
    t += "4. 有没有需要用户处理的事项。\n\n";
    t += "## 背景（不必逐条回读）\n\n";
    t += "Qarn 暴露一个**仅本机**的本地接口（Unix socket，权限 0600、同用户校验），\n";
    t += "`qarn-mcp` 把同一批能力包成 MCP 工具走 stdio。权限、令牌、审计都在 Qarn 侧，\n";
    t += "MCP 层不绕过任何一条；一次工具调用 = 一个撤销单元。";
    return t;
}

std::string AgentSetupPayload::disconnectedMarkdown(const std::string& clientName, const std::string& clientID,
                                                    Date generatedAt) {
    // The heading still names the removed record, so a reader can tell which connection has ended.
    // No path is taken as a parameter, because none works any more.
    std::string t = payloadHeading(clientName, clientID, generatedAt, "已断开");
    t += "> 这份说明原先给出的令牌文件已删除，对应的客户端也已从 Qarn 移除。\n\n";
    t += "## 现在没有可用的接入\n\n";
    t += "旧的配置片段和令牌文件路径都不再可用，**不要**再把它们写进任何配置。\n";
    t += "请用户在 Qarn 里重新连接一个客户端（例如 `qarn-host --connect-client cursor`），\n";
    t += "然后按新生成的说明接入。";
    return t;
}

std::filesystem::path AgentSetupPayload::writeText(const std::filesystem::path& folder, const std::string& text) {
    std::error_code error;
    // An existing folder is no error here. The error_code overload does not throw for a system
    // error, so a failure leaves as FileError with the system's number.
    std::filesystem::create_directories(folder, error);
    if (error) throw FileError(folder, "Could not create", error.value());
    const std::filesystem::path file = folder / fileName;
    writeFileAtomically(file, text);
    return file;
}

std::filesystem::path AgentSetupPayload::write(const std::filesystem::path& folder, const std::string& clientName,
                                               const std::string& clientID, const std::string& tokenFilePath,
                                               const std::string& socketPath, const std::string& mcpBinaryPath,
                                               Date generatedAt) {
    return writeText(folder, markdown(clientName, clientID, tokenFilePath, socketPath, mcpBinaryPath, generatedAt));
}

}  // namespace qarn
