# Qarn Agent 接入包 · 验证（生成于 {{GENERATED_AT}}）
# 像 MCP 客户端一样启动 qarn-mcp.exe，跑 initialize、tools/list、tools/call query_state。
# 退出码：0 通过；2 配置或环境问题；3 握手或连接失败；4 工具调用失败；5 qarn-mcp 没有正常结束。
param(
    [string]$TokenFile = "",
    [string]$Socket = ""
)

$ErrorActionPreference = "Stop"
$utf8 = New-Object System.Text.UTF8Encoding($false)
$stdout = New-Object System.IO.StreamWriter([Console]::OpenStandardOutput(), $utf8)
$stdout.AutoFlush = $true
$stderr = New-Object System.IO.StreamWriter([Console]::OpenStandardError(), $utf8)
$stderr.AutoFlush = $true
function Out-Line([string]$Text) { $stdout.WriteLine($Text) }
function Err-Line([string]$Text) { $stderr.WriteLine($Text) }

$KitDir = if ($PSScriptRoot) { $PSScriptRoot } else { (Get-Location).Path }
$DefaultBinary = {{MCP_BINARY}}
$SocketPath = {{SOCKET_PATH}}
if ($Socket) { $SocketPath = $Socket } elseif ($env:QARN_AGENT_SOCKET) { $SocketPath = $env:QARN_AGENT_SOCKET }

if ($TokenFile) {
    if (-not (Test-Path -LiteralPath $TokenFile -PathType Leaf)) {
        Err-Line ("✗ 读不到令牌文件 " + $TokenFile + "：接入包不完整，请用 qarn-host --write-kit <文件夹> 重新生成"); exit 2
    }
} else {
    # Only the kit's own token: a file in the home folder belongs to another client's setup.
    $TokenFile = Join-Path $KitDir "qarn-agent-token"
    if (-not (Test-Path -LiteralPath $TokenFile -PathType Leaf)) { Err-Line "✗ 读不到令牌文件：接入包不完整，请用 qarn-host --write-kit <文件夹> 重新生成"; exit 2 }
}
$TokenFile = [System.IO.Path]::GetFullPath($TokenFile)

$Binary = $null
foreach ($candidate in @($env:QARN_MCP_BINARY, $DefaultBinary, (Join-Path $KitDir "qarn-mcp.exe"))) {
    if ($candidate -and (Test-Path -LiteralPath $candidate -PathType Leaf)) { $Binary = $candidate; break }
}
if (-not $Binary) {
    $command = Get-Command "qarn-mcp.exe" -ErrorAction SilentlyContinue
    if ($command) { $Binary = $command.Source }
}
if (-not $Binary) { Err-Line "✗ 找不到 qarn-mcp.exe：请用 QARN_MCP_BINARY 指明它的位置，或用 qarn-host --write-kit <文件夹> 重新生成接入包"; exit 2 }

$Advice = @(
    @(@("connection_failed"), 'qarn-host 没在运行，或它的代理接口关着（settings.json 里 "agentAccess" 的 "enabled" 为 false；默认开着）：启动 qarn-host 并保持它运行后重跑本脚本'),
    @(@("unauthorized"), "令牌失效（令牌已更换，或客户端被移除或停用）：用 qarn-host --write-kit <文件夹> 重新生成接入包；它若说没有默认客户端的令牌（默认客户端已被移除或停用），就停掉 qarn-host，改用 qarn-host --connect-client <客户端> 接入（cursor、codex、claude_code、vscode、qoder、zcode；别的客户端用 other，再按它打印的片段手动配置），之后用它写的配置和令牌文件，不再用本接入包"),
    @(@("scope_denied"), '该客户端缺对应权限：停掉 qarn-host，在 settings.json 里 "agentAccess" 的 "clients" 中该客户端一项的 "scopes" 加上缺的权限，再启动 qarn-host'),
    @(@("cannot reach qarn", "no such file"), 'qarn-host 没在运行，或它的代理接口关着（settings.json 里 "agentAccess" 的 "enabled" 为 false；默认开着）'),
    @(@("missing token", "cannot read token"), "读不到令牌：接入包不完整，请用 qarn-host --write-kit <文件夹> 重新生成"),
    @(@("超时", "timeout"), 'qarn-host 没在运行，或它的代理接口关着（settings.json 里 "agentAccess" 的 "enabled" 为 false；默认开着）（等待回执超时）')
)
function Get-Advice([string]$Text) {
    $lowered = $Text.Trim().ToLowerInvariant()
    foreach ($row in $Advice) {
        foreach ($marker in $row[0]) { if ($lowered.Contains($marker)) { return $row[1] } }
    }
    return $Text.Trim()
}

$info = New-Object System.Diagnostics.ProcessStartInfo
$info.FileName = $Binary
$info.Arguments = '--socket "' + $SocketPath + '" --token-file "' + $TokenFile + '"'
$info.UseShellExecute = $false
$info.CreateNoWindow = $true
$info.RedirectStandardInput = $true
$info.RedirectStandardOutput = $true
$info.RedirectStandardError = $true
$info.StandardOutputEncoding = $utf8
$info.StandardErrorEncoding = $utf8

Out-Line ("· qarn-mcp: " + $Binary)
Out-Line ("· socket:   " + $SocketPath)
Out-Line ("· token:    " + $TokenFile + "（内容不外传）")

try { $proc = [System.Diagnostics.Process]::Start($info) } catch { Err-Line ("✗ 拉起 qarn-mcp.exe 失败：" + $_.Exception.Message); exit 2 }
$errorTask = $proc.StandardError.ReadToEndAsync()
$script:NextId = 0

function Close-Server {
    try { $proc.StandardInput.Close() } catch { }
    if (-not $proc.WaitForExit(10000)) { try { $proc.Kill() } catch { }; return -1 }
    return $proc.ExitCode
}

function Stop-With([string]$Prefix, [string]$Text, [int]$Status) {
    Out-Line ("✗ " + $Prefix + (Get-Advice $Text))
    $null = Close-Server
    if (-not $proc.HasExited) { try { $proc.Kill() } catch { } }
    exit $Status
}

function Send-Message($Message) {
    $proc.StandardInput.WriteLine((ConvertTo-Json -InputObject $Message -Compress -Depth 10))
    $proc.StandardInput.Flush()
}

function Invoke-Request([string]$Method, $Params, [int]$TimeoutSeconds, [string]$Prefix, [int]$Status) {
    $script:NextId++
    $message = [ordered]@{ jsonrpc = "2.0"; id = $script:NextId; method = $Method }
    if ($null -ne $Params) { $message.params = $Params }
    try { Send-Message $message } catch { }
    $read = $proc.StandardOutput.ReadLineAsync()
    if (-not $read.Wait($TimeoutSeconds * 1000)) { Stop-With $Prefix ("等待 " + $Method + " 回执超时") $Status }
    $line = $read.Result
    if ($null -eq $line) { Stop-With $Prefix "qarn-mcp.exe 无输出即退出" $Status }
    try { $answer = ConvertFrom-Json $line } catch { Stop-With $Prefix ("unparseable response: " + $line) $Status }
    if ($null -ne $answer.error) { Stop-With $Prefix (ConvertTo-Json -InputObject $answer.error -Compress) $Status }
    return $answer.result
}

$result = Invoke-Request "initialize" ([ordered]@{ protocolVersion = "2025-06-18"; capabilities = @{}; clientInfo = [ordered]@{ name = "qarn-kit-verify"; version = "1.0" } }) 10 "握手失败：" 3
Out-Line ("✓ initialize — " + $result.serverInfo.name + " " + $result.serverInfo.version)
Send-Message ([ordered]@{ jsonrpc = "2.0"; method = "notifications/initialized" })

$result = Invoke-Request "tools/list" @{} 30 "tools/list 失败：" 3
$tools = @($result.tools)
Out-Line ("✓ tools/list — " + $tools.Count + " tools: " + (($tools | ForEach-Object { $_.name }) -join ", "))

$result = Invoke-Request "tools/call" ([ordered]@{ name = "query_state"; arguments = @{} }) 60 "query_state 失败：" 4
if ($result.isError -eq $true) {
    $err = $result.structuredContent.error
    $reason = "unknown"
    if ($err.reason) { $reason = $err.reason } elseif ($err.message) { $reason = $err.message }
    Stop-With "query_state 失败：" $reason 4
}
$state = $result.structuredContent
Out-Line ("✓ query_state — project=" + $state.project.name + " tracks=" + @($state.tracks).Count + " audio_tracks=" + @($state.audio_tracks).Count)

$status = Close-Server
if (-not $proc.HasExited) { try { $proc.Kill() } catch { } }
if ($status -ne 0) { Out-Line ("✗ qarn-mcp.exe 退出码 " + $status + "（预期 0）"); exit 5 }
Out-Line ""
Out-Line ("✓ 接入包可用：客户端可照 " + $TokenFile + " 所在包的 qarn.mcp.json 配置直接使用。")
exit 0
