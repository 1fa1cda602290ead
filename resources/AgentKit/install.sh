#!/bin/bash
# Qarn Agent 接入包 · 安装（生成于 {{GENERATED_AT}}）
# 把 qarn 一项加进本机已知 MCP 客户端的配置：只加这一项，其它字节不动；改文件前留 .bak；
# 任何一步失败都回滚本轮修改并以 1 退出。令牌不进配置，配置里只有令牌文件的路径。

KIT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
TOKEN_FILE="$KIT_DIR/qarn-agent-token"
DEFAULT_BINARY={{MCP_BINARY}}
SOCKET_PATH={{SOCKET_PATH}}
SERVER_NAME="qarn"
HOME_DIR="${HOME:-}"

DRY_RUN=0
PROJECT_DIR=""
ADDED=0
SKIPPED=0
PROJECT_CLIENT=0
WRITTEN=()
SAVED=()
LAST_SNAPSHOT=""
SNAPSHOTS=0

usage() {
  printf '%s\n' "用法：bash install.sh [--dry-run] [--project <项目目录>]" "" \
    "  --dry-run        只打印会改哪些文件，不落盘" \
    "  --project DIR    项目目录（Claude Code 的 .mcp.json / VS Code 的 .vscode/mcp.json）"
}

while [ $# -gt 0 ]; do
  case "$1" in
    --dry-run) DRY_RUN=1 ;;
    --project)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "✗ --project 需要一个目录参数" >&2
        usage >&2
        exit 2
      fi
      PROJECT_DIR="$2"
      shift
      ;;
    -h|--help) usage; exit 0 ;;
    *) echo "✗ 未知参数：$1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/qarn-install.XXXXXX")" || { echo "✗ 无法创建临时目录" >&2; exit 1; }
trap 'rm -rf "$RUN_DIR"' EXIT

rollback() {
  [ "${#WRITTEN[@]}" -eq 0 ] && return
  echo "· 回滚本轮修改" >&2
  local i
  for i in "${!WRITTEN[@]}"; do
    local file="${WRITTEN[$i]}" saved="${SAVED[$i]}"
    if [ -n "$saved" ]; then
      cat "$saved" > "$file" 2>/dev/null
      echo "  恢复 $file" >&2
    else
      rm -f "$file" 2>/dev/null
      echo "  删除本轮新建的 $file" >&2
    fi
  done
  WRITTEN=()
  SAVED=()
}

fail() {
  echo "✗ $1" >&2
  rollback
  exit 1
}

# The content a file had before this run, kept so that a later failure can put it back.
snapshot() {
  LAST_SNAPSHOT=""
  if [ "$DRY_RUN" = 0 ] && [ -f "$1" ]; then
    SNAPSHOTS=$((SNAPSHOTS + 1))
    LAST_SNAPSHOT="$RUN_DIR/$SNAPSHOTS"
    cp "$1" "$LAST_SNAPSHOT" || fail "写入 $1 失败（无法保存原内容）"
  fi
}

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

[ -e "$TOKEN_FILE" ] || fail "接入包不完整：缺少 qarn-agent-token"
[ -r "$TOKEN_FILE" ] || fail "qarn-agent-token 不可读：检查文件权限"
PERM="$(stat -c %a "$TOKEN_FILE" 2>/dev/null || stat -f %Lp "$TOKEN_FILE" 2>/dev/null)"
if [ -n "$PERM" ] && [ "$PERM" != "600" ]; then
  echo "· 提示：qarn-agent-token 权限为 $PERM（建议 600）" >&2
fi
BINARY="$(pick_binary)"
[ -n "$BINARY" ] || fail "找不到 qarn-mcp（Qarn 是否被移动？重新生成接入包即可）"
PYTHON=""
if command -v python3 >/dev/null 2>&1 && python3 -c 'import json' >/dev/null 2>&1; then
  PYTHON="python3"
fi
if [ -n "$PROJECT_DIR" ] && [ ! -d "$PROJECT_DIR" ]; then
  fail "--project 目录不存在：$PROJECT_DIR"
fi

MERGE_PY=$(cat <<'PYTHON_END'
import json, os, sys, tempfile

path, key, name, program, socket, token, dry = sys.argv[1:8]
WS = " \t\r\n"
entry = {"type": "stdio", "command": program, "args": ["--socket", socket, "--token-file", token]}


class MergeError(Exception):
    pass


def js(value):
    return json.dumps(value, ensure_ascii=False)


def skip_ws(t, i):
    while i < len(t) and t[i] in WS:
        i += 1
    return i


def scan_string(t, i):
    i += 1
    while i < len(t):
        if t[i] == "\\":
            i += 2
            continue
        if t[i] == '"':
            return i + 1
        i += 1
    raise MergeError("unterminated string")


def scan_value(t, i):
    i = skip_ws(t, i)
    if i >= len(t):
        raise MergeError("unexpected end of file")
    c = t[i]
    if c == '"':
        return scan_string(t, i)
    if c in "{[":
        close = "}" if c == "{" else "]"
        depth = 0
        while i < len(t):
            ch = t[i]
            if ch == '"':
                i = scan_string(t, i)
                continue
            if ch == c:
                depth += 1
            elif ch == close:
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
        raise MergeError("unbalanced brackets")
    while i < len(t) and t[i] not in ",}\n\t \r":
        i += 1
    return i


def find_member(t, start, end, want):
    i = skip_ws(t, start)
    while i < end:
        if t[i] == ",":
            i = skip_ws(t, i + 1)
            continue
        if t[i] != '"':
            raise MergeError("expected key at offset %d" % i)
        key_end = scan_string(t, i)
        found = json.loads(t[i:key_end])
        j = skip_ws(t, key_end)
        if j >= len(t) or t[j] != ":":
            raise MergeError("expected ':' at offset %d" % j)
        value_start = skip_ws(t, j + 1)
        value_end = scan_value(t, value_start)
        if found == want:
            return value_start, value_end
        i = skip_ws(t, value_end)
    return None


def entry_block():
    rows = [(0, js(name) + ": {"), (4, '"type": "stdio",'), (4, '"command": ' + js(program) + ","),
            (4, '"args": ['), (8, '"--socket", ' + js(socket) + ","), (8, '"--token-file", ' + js(token)),
            (4, "]"), (0, "}")]
    return "\n".join(" " * (8 + n) + text for n, text in rows)


def merged(old):
    try:
        root = json.loads(old)
    except ValueError:
        raise MergeError("root is not a JSON object")
    if not isinstance(root, dict):
        raise MergeError("root is not a JSON object")
    a, b = old.find("{"), old.rfind("}")
    if a < 0 or b <= a:
        raise MergeError("root object not found")
    member = find_member(old, a + 1, b, key)
    if member is None:
        inserted = js(key) + ": {\n" + entry_block() + "\n    }"
        rest = old[a + 1:b].strip(WS)
        return old[:a + 1] + "\n    " + inserted + (",\n" if rest else "\n") + old[a + 1:]
    start, end = member
    if old[start] != "{":
        raise MergeError("'%s' is not an object" % key)
    if find_member(old, start + 1, end - 1, name) is not None:
        return old
    if old[start + 1:end - 1].strip(WS) == "":
        return old[:start + 1] + "\n" + entry_block() + "\n    " + old[end - 1:]
    pos = end - 1
    while pos > start + 1 and old[pos - 1] in WS:
        pos -= 1
    return old[:pos] + ",\n" + entry_block() + old[pos:]


def write_atomically(target, text, mode):
    real = os.path.realpath(target)
    folder = os.path.dirname(real) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(real) + ".qarn-tmp-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, real)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def main():
    existed = os.path.exists(path)
    if existed:
        with open(path, encoding="utf-8") as f:
            old = f.read()
        new = merged(old)
        if new != old:
            check = None
            try:
                check = json.loads(new)
            except ValueError:
                pass
            if not (isinstance(check, dict) and isinstance(check.get(key), dict) and check[key].get(name) == entry):
                raise MergeError("merge result does not contain the expected entry")
    else:
        old = None
        new = json.dumps({key: {name: entry}}, indent=2, ensure_ascii=False) + "\n"
    if existed and new == old:
        print("skip")
        return
    if dry == "1":
        print("dry")
        return
    if existed:
        mode = os.stat(path).st_mode & 0o7777
        backup = path + ".bak"
        if not os.path.lexists(backup):
            fd = os.open(backup, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(old)
            os.chmod(backup, mode)
        write_atomically(path, new, mode)
    else:
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        umask = os.umask(0)
        os.umask(umask)
        write_atomically(path, new, 0o666 & ~umask)
    print("written")


try:
    main()
except (MergeError, OSError, UnicodeDecodeError) as error:
    print("merge failed: %s" % error, file=sys.stderr)
    sys.exit(1)
PYTHON_END
)

report() {
  case "$1" in
    written)
      echo "✓ 已写入 $2"
      WRITTEN+=("$2")
      SAVED+=("$LAST_SNAPSHOT")
      ADDED=$((ADDED + 1))
      ;;
    skip)
      echo "· qarn 已存在，跳过 $2"
      SKIPPED=$((SKIPPED + 1))
      ;;
    dry)
      echo "· 将写入 $2（--dry-run：未落盘）"
      ADDED=$((ADDED + 1))
      ;;
    *) fail "写入 $2 失败（退出码 $3）" ;;
  esac
}

process_json() {
  local file="$1" key="$2" answer status
  if [ -z "$PYTHON" ]; then
    echo "· 缺少 python3，跳过 $file（把 qarn.mcp.json 的片段手贴进去）" >&2
    return
  fi
  snapshot "$file"
  answer="$("$PYTHON" -c "$MERGE_PY" "$file" "$key" "$SERVER_NAME" "$BINARY" "$SOCKET_PATH" "$TOKEN_FILE" "$DRY_RUN")"
  status=$?
  [ "$status" -eq 0 ] || fail "写入 $file 失败（已回滚，原文件未变）"
  report "$answer" "$file" "$status"
}

toml_quote() {
  local text="$1"
  text="${text//\\/\\\\}"
  text="${text//\"/\\\"}"
  printf '"%s"' "$text"
}

process_toml() {
  local file="$1"
  if [ -f "$file" ] && grep -q '^\[mcp_servers\.qarn\]' "$file"; then
    report skip "$file" 0
    return
  fi
  if [ "$DRY_RUN" = 1 ]; then
    report dry "$file" 0
    return
  fi
  snapshot "$file"
  mkdir -p "$(dirname "$file")" || fail "写入 $file 失败（退出码 1）"
  if [ -f "$file" ] && [ ! -e "$file.bak" ]; then
    cp -p "$file" "$file.bak" || fail "写入 $file 失败（退出码 1）"
  fi
  {
    printf '\n[mcp_servers.qarn]\n'
    printf 'command = %s\n' "$(toml_quote "$BINARY")"
    printf 'args = [%s, %s, %s, %s]\n' "$(toml_quote --socket)" "$(toml_quote "$SOCKET_PATH")" \
      "$(toml_quote --token-file)" "$(toml_quote "$TOKEN_FILE")"
  } >> "$file" || fail "写入 $file 失败（退出码 1）"
  report written "$file" 0
}

if [ -f "$HOME_DIR/.cursor/mcp.json" ] || [ -d "$HOME_DIR/.cursor" ]; then
  process_json "$HOME_DIR/.cursor/mcp.json" "mcpServers"
fi
if [ -d "$HOME_DIR/.codex" ] || [ -f "$HOME_DIR/.codex/config.toml" ]; then
  process_toml "$HOME_DIR/.codex/config.toml"
fi
if command -v claude >/dev/null 2>&1 || [ -d "$HOME_DIR/.claude" ] || [ -f "$HOME_DIR/.claude.json" ]; then
  PROJECT_CLIENT=1
  if [ -n "$PROJECT_DIR" ]; then
    process_json "$PROJECT_DIR/.mcp.json" "mcpServers"
  else
    echo "· 检测到 Claude Code：项目级配置需 --project <项目目录>（本次未写）"
  fi
fi
if [ -n "$PROJECT_DIR" ] && { [ -d "$PROJECT_DIR/.vscode" ] || command -v code >/dev/null 2>&1; }; then
  PROJECT_CLIENT=1
  process_json "$PROJECT_DIR/.vscode/mcp.json" "servers"
fi

echo
VERIFY_SCRIPT="$KIT_DIR/verify.sh"
if [ "$ADDED" -eq 0 ] && [ "$SKIPPED" -eq 0 ]; then
  echo "未检测到可自动写入的已知客户端配置。把下面这段 JSON 贴进你客户端的 MCP 配置："
  echo
  cat "$KIT_DIR/qarn.mcp.json"
  echo
  echo "令牌文件（不要外传、不要提交）：$TOKEN_FILE"
  if [ "$PROJECT_CLIENT" = 1 ]; then
    echo "项目级客户端：加 --project <项目目录> 重跑本脚本即可自动写入。"
  fi
  echo "写入后运行：bash \"$VERIFY_SCRIPT\""
elif [ "$ADDED" -eq 0 ]; then
  echo "已配置，无需改动（跳过 $SKIPPED 处）。运行 bash \"$VERIFY_SCRIPT\" 验证。"
else
  echo "完成：新增 $ADDED 处，跳过 $SKIPPED 处。运行 bash \"$VERIFY_SCRIPT\" 验证。"
fi
exit 0
