#!/bin/bash
# Qarn Agent 接入包 · 验证（生成于 {{GENERATED_AT}}）
# 像 MCP 客户端一样启动 qarn-mcp，跑 initialize、tools/list、tools/call query_state。
# 退出码：0 通过；2 配置或环境问题；3 握手或连接失败；4 工具调用失败；5 qarn-mcp 没有正常结束。

KIT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
TOKEN_FILE="$KIT_DIR/qarn-agent-token"
DEFAULT_BINARY={{MCP_BINARY}}
SOCKET_PATH={{SOCKET_PATH}}
if [ -n "${QARN_AGENT_SOCKET:-}" ]; then
  SOCKET_PATH="$QARN_AGENT_SOCKET"
fi
HOME_DIR="${HOME:-}"

pick_binary() {
  if [ -n "${QARN_MCP_BINARY:-}" ] && [ -f "$QARN_MCP_BINARY" ] && [ -x "$QARN_MCP_BINARY" ]; then
    printf '%s\n' "$QARN_MCP_BINARY"
    return 0
  fi
  local candidate
  for candidate in "$DEFAULT_BINARY" "/Applications/Qarn.app/Contents/MacOS/qarn-mcp" \
    "$HOME_DIR/Applications/Qarn.app/Contents/MacOS/qarn-mcp"; do
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  command -v qarn-mcp 2>/dev/null
}

BINARY="$(pick_binary)"
if [ -z "$BINARY" ]; then
  echo "✗ 找不到 qarn-mcp：请用 QARN_MCP_BINARY 指明它的位置，或用 qarn-host --write-kit <文件夹> 重新生成接入包" >&2
  exit 2
fi
if [ ! -r "$TOKEN_FILE" ]; then
  echo "✗ 读不到令牌文件 $TOKEN_FILE：接入包不完整，请用 qarn-host --write-kit <文件夹> 重新生成" >&2
  exit 2
fi
if ! command -v python3 >/dev/null 2>&1; then
  echo "✗ 需要 python3（用系统的包管理器安装 python3）" >&2
  exit 2
fi

VERIFY_PY=$(cat <<'PYTHON_END'
import json, queue, subprocess, sys, threading

program, socket, token = sys.argv[1:4]
ADVICE = [
    (("connection_failed",), "qarn-host 没在运行，或它的代理接口关着（settings.json 里 \"agentAccess\" 的 \"enabled\" 为 false；默认开着）：启动 qarn-host 并保持它运行后重跑本脚本", True),
    (("unauthorized",), "令牌失效（令牌已更换，或客户端被移除或停用）：用 qarn-host --write-kit <文件夹> 重新生成接入包；它若说没有默认客户端的令牌（默认客户端已被移除或停用），就停掉 qarn-host，改用 qarn-host --connect-client <客户端> 接入（cursor、codex、claude_code、vscode、qoder、zcode；别的客户端用 other，再按它打印的片段手动配置），之后用它写的配置和令牌文件，不再用本接入包", True),
    (("scope_denied",), "该客户端缺对应权限：停掉 qarn-host，在 settings.json 里 \"agentAccess\" 的 \"clients\" 中该客户端一项的 \"scopes\" 加上缺的权限，再启动 qarn-host", True),
    (("cannot reach qarn", "no such file"), "qarn-host 没在运行，或它的代理接口关着（settings.json 里 \"agentAccess\" 的 \"enabled\" 为 false；默认开着）", False),
    (("missing token", "cannot read token"), "读不到令牌：接入包不完整，请用 qarn-host --write-kit <文件夹> 重新生成", False),
]


def advice(text):
    trimmed = text.strip()
    lowered = trimmed.lower()
    for markers, message, show_marker in ADVICE:
        for marker in markers:
            if marker in lowered:
                return message + "（%s）" % (marker if show_marker else trimmed)
    return trimmed


print("· qarn-mcp: " + program)
print("· socket:   " + socket)
print("· token:    " + token + "（内容不外传）")
sys.stdout.flush()

try:
    proc = subprocess.Popen([program, "--socket", socket, "--token-file", token], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
except OSError as error:
    print("✗ 握手失败：" + advice(str(error)), file=sys.stderr)
    sys.exit(3)

lines = queue.Queue()
errors = []
END = object()


def read_output():
    for raw in iter(proc.stdout.readline, b""):
        text = raw.decode("utf-8", "replace").strip()
        if text:
            lines.put(text)
    lines.put(END)


def read_errors():
    for raw in iter(proc.stderr.readline, b""):
        text = raw.decode("utf-8", "replace").strip()
        if text:
            errors.append(text)


out_thread = threading.Thread(target=read_output, daemon=True)
err_thread = threading.Thread(target=read_errors, daemon=True)
out_thread.start()
err_thread.start()
next_id = [0]


class StepError(Exception):
    pass


def send(message):
    try:
        proc.stdin.write((json.dumps(message) + "\n").encode("utf-8"))
        proc.stdin.flush()
    except OSError:
        pass


def request(method, params, timeout):
    next_id[0] += 1
    message = {"jsonrpc": "2.0", "id": next_id[0], "method": method}
    if params is not None:
        message["params"] = params
    send(message)
    try:
        line = lines.get(timeout=timeout)
    except queue.Empty:
        raise StepError("等待 %s 回执超时" % method)
    if line is END:
        lines.put(END)
        err_thread.join(2)
        raise StepError(" ".join(errors) or "qarn-mcp 无输出即退出")
    try:
        return json.loads(line)
    except ValueError:
        raise StepError("unparseable response: " + line)


def close():
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        return proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return -1


def die(prefix, text, status):
    print("✗ " + prefix + advice(text), file=sys.stderr)
    close()
    sys.exit(status)


def step(method, params, timeout, prefix, status):
    try:
        answer = request(method, params, timeout)
    except StepError as error:
        die(prefix, str(error), status)
    if not isinstance(answer, dict):
        die(prefix, "unparseable response", status)
    if "error" in answer:
        die(prefix, json.dumps(answer["error"], ensure_ascii=False), status)
    result = answer.get("result")
    return result if isinstance(result, dict) else {}


result = step("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": "qarn-kit-verify", "version": "1.0"}}, 30, "握手失败：", 3)
info = result.get("serverInfo") if isinstance(result.get("serverInfo"), dict) else {}
print("✓ initialize — %s %s" % (info.get("name", ""), info.get("version", "")))
sys.stdout.flush()
send({"jsonrpc": "2.0", "method": "notifications/initialized"})

result = step("tools/list", {}, 30, "tools/list 失败：", 3)
tools = result.get("tools") if isinstance(result.get("tools"), list) else []
names = [str(tool.get("name", "")) for tool in tools if isinstance(tool, dict)]
print("✓ tools/list — %d tools: %s" % (len(tools), ", ".join(names)))
sys.stdout.flush()

result = step("tools/call", {"name": "query_state", "arguments": {}}, 60, "query_state 失败：", 4)
if result.get("isError") is True:
    structured = result.get("structuredContent") if isinstance(result.get("structuredContent"), dict) else {}
    error = structured.get("error") if isinstance(structured.get("error"), dict) else {}
    reason = error.get("reason") or error.get("message") or "unknown"
    die("query_state 失败：", str(reason), 4)
state = result.get("structuredContent") if isinstance(result.get("structuredContent"), dict) else {}
project = state.get("project")
project_name = project.get("name") if isinstance(project, dict) else project
tracks = state.get("tracks") if isinstance(state.get("tracks"), list) else []
audio_tracks = state.get("audio_tracks") if isinstance(state.get("audio_tracks"), list) else []
print("✓ query_state — project=%s tracks=%d audio_tracks=%d" % (project_name, len(tracks), len(audio_tracks)))
sys.stdout.flush()

status = close()
if status != 0:
    print("✗ qarn-mcp 退出码 %d（预期 0）" % status, file=sys.stderr)
    sys.exit(5)
print()
print("✓ 接入包可用：客户端可照 " + token + " 所在包的 qarn.mcp.json 配置直接使用。")
sys.exit(0)
PYTHON_END
)

exec python3 -c "$VERIFY_PY" "$BINARY" "$SOCKET_PATH" "$TOKEN_FILE"
