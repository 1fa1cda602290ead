# Qarn Agent 接入包 · 安装（生成于 {{GENERATED_AT}}）
# 把 qarn 一项加进本机已知 MCP 客户端的配置：只加这一项，其它字节不动；改文件前留 .bak；
# 任何一步失败都回滚本轮修改并以 1 退出。令牌不进配置，配置里只有令牌文件的路径。
param(
    [switch]$DryRun,
    [string]$Project = "",
    [string]$TokenFile = "",
    [switch]$Help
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
$ServerName = "qarn"
$HomeDir = $env:USERPROFILE

if ($Help) {
    Out-Line "用法：powershell -ExecutionPolicy Bypass -File install.ps1 [-DryRun] [-Project <项目目录>]"
    Out-Line ""
    Out-Line "  -DryRun          只打印会改哪些文件，不落盘"
    Out-Line "  -Project DIR     项目目录（项目级 .mcp.json / .vscode\mcp.json）"
    Out-Line "  -TokenFile PATH  指定令牌文件（默认本包 qarn-agent-token）"
    exit 0
}

$script:Added = 0
$script:Skipped = 0
$script:ProjectClient = $false
$script:Written = New-Object System.Collections.ArrayList

function Invoke-Rollback {
    if ($script:Written.Count -eq 0) { return }
    Err-Line "· 回滚本轮修改"
    foreach ($item in $script:Written) {
        try {
            if ($null -ne $item.Before) {
                [System.IO.File]::WriteAllBytes($item.Path, $item.Before)
                Err-Line ("  恢复 " + $item.Path)
            } else {
                Remove-Item -LiteralPath $item.Path -Force
                Err-Line ("  删除本轮新建的 " + $item.Path)
            }
        } catch { }
    }
    $script:Written.Clear()
}

function Fail([string]$Message) {
    Err-Line ("✗ " + $Message)
    Invoke-Rollback
    exit 1
}

if ($TokenFile) {
    if (-not (Test-Path -LiteralPath $TokenFile -PathType Leaf)) { Fail ("令牌文件不存在：" + $TokenFile) }
} else {
    # Only the kit's own token: a file in the home folder belongs to another client's setup.
    $TokenFile = Join-Path $KitDir "qarn-agent-token"
    if (-not (Test-Path -LiteralPath $TokenFile -PathType Leaf)) { Fail "接入包不完整：缺少 qarn-agent-token" }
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
if (-not $Binary) { Fail "找不到 qarn-mcp.exe（Qarn 是否被移动？重新生成接入包即可）" }
if ($Project -and -not (Test-Path -LiteralPath $Project -PathType Container)) { Fail ("-Project 目录不存在：" + $Project) }

function ConvertTo-JsonText($Value) { return (ConvertTo-Json -InputObject $Value -Compress) }

function Read-TextFile([string]$Path) {
    $bytes = [System.IO.File]::ReadAllBytes($Path)
    if ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) {
        $encoding = New-Object System.Text.UTF8Encoding($true); $skip = 3
    } elseif ($bytes.Length -ge 2 -and $bytes[0] -eq 0xFF -and $bytes[1] -eq 0xFE) {
        $encoding = New-Object System.Text.UnicodeEncoding($false, $true); $skip = 2
    } elseif ($bytes.Length -ge 2 -and $bytes[0] -eq 0xFE -and $bytes[1] -eq 0xFF) {
        $encoding = New-Object System.Text.UnicodeEncoding($true, $true); $skip = 2
    } else {
        $encoding = New-Object System.Text.UTF8Encoding($false); $skip = 0
    }
    return @{ Bytes = $bytes; Encoding = $encoding; Text = $encoding.GetString($bytes, $skip, $bytes.Length - $skip) }
}

function Write-TextFile([string]$Path, [string]$Text, $Encoding) {
    $preamble = $Encoding.GetPreamble()
    $body = $Encoding.GetBytes($Text)
    $all = New-Object byte[] ($preamble.Length + $body.Length)
    [System.Array]::Copy($preamble, 0, $all, 0, $preamble.Length)
    [System.Array]::Copy($body, 0, $all, $preamble.Length, $body.Length)
    $tmp = $Path + ".qarn-tmp-" + [System.Guid]::NewGuid().ToString("N")
    [System.IO.File]::WriteAllBytes($tmp, $all)
    try {
        Move-Item -LiteralPath $tmp -Destination $Path -Force
    } catch {
        Copy-Item -LiteralPath $tmp -Destination $Path -Force
        Remove-Item -LiteralPath $tmp -Force
    }
}

function Skip-Ws([string]$T, [int]$I) {
    while ($I -lt $T.Length -and " `t`r`n".Contains($T[$I])) { $I++ }
    return $I
}

function Scan-String([string]$T, [int]$I) {
    $I++
    while ($I -lt $T.Length) {
        if ($T[$I] -eq '\') { $I += 2; continue }
        if ($T[$I] -eq '"') { return $I + 1 }
        $I++
    }
    throw "JSON 字符串未闭合"
}

function Scan-Value([string]$T, [int]$I) {
    $I = Skip-Ws $T $I
    if ($I -ge $T.Length) { throw "JSON 意外结束" }
    $c = $T[$I]
    if ($c -eq '"') { return Scan-String $T $I }
    if ($c -eq '{' -or $c -eq '[') {
        $close = if ($c -eq '{') { '}' } else { ']' }
        $depth = 0
        while ($I -lt $T.Length) {
            $ch = $T[$I]
            if ($ch -eq '"') { $I = Scan-String $T $I; continue }
            if ($ch -eq $c) { $depth++ } elseif ($ch -eq $close) { $depth--; if ($depth -eq 0) { return $I + 1 } }
            $I++
        }
        throw "JSON 括号不平衡"
    }
    while ($I -lt $T.Length -and -not ",}`n`t `r".Contains($T[$I])) { $I++ }
    return $I
}

function Find-Member([string]$T, [int]$Start, [int]$End, [string]$Want) {
    $I = Skip-Ws $T $Start
    while ($I -lt $End) {
        if ($T[$I] -eq ',') { $I = Skip-Ws $T ($I + 1); continue }
        if ($T[$I] -ne '"') { throw ("JSON 期望键（偏移 " + $I + "）") }
        $keyEnd = Scan-String $T $I
        $key = ConvertFrom-Json ("[" + $T.Substring($I, $keyEnd - $I) + "]")
        $J = Skip-Ws $T $keyEnd
        if ($J -ge $T.Length -or $T[$J] -ne ':') { throw ("JSON 期望冒号（偏移 " + $J + "）") }
        $valueStart = Skip-Ws $T ($J + 1)
        $valueEnd = Scan-Value $T $valueStart
        if ($key -ceq $Want) { return @($valueStart, $valueEnd) }
        $I = Skip-Ws $T $valueEnd
    }
    return $null
}

function Get-EntryBlock([string]$Nl) {
    $rows = @(
        @(0, ((ConvertTo-JsonText $ServerName) + ": {")),
        @(4, '"type": "stdio",'),
        @(4, ('"command": ' + (ConvertTo-JsonText $Binary) + ",")),
        @(4, '"args": ['),
        @(8, ('"--socket", ' + (ConvertTo-JsonText $SocketPath) + ",")),
        @(8, ('"--token-file", ' + (ConvertTo-JsonText $TokenFile))),
        @(4, "]"),
        @(0, "}")
    )
    return (($rows | ForEach-Object { (" " * (8 + $_[0])) + $_[1] }) -join $Nl)
}

function Merge-Json([string]$Path, [string]$Key) {
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        $nl = "`r`n"
        $text = "{" + $nl + "  " + (ConvertTo-JsonText $Key) + ": {" + $nl +
            "    " + (ConvertTo-JsonText $ServerName) + ": {" + $nl +
            '      "type": "stdio",' + $nl +
            '      "command": ' + (ConvertTo-JsonText $Binary) + "," + $nl +
            '      "args": [' + ((@("--socket", $SocketPath, "--token-file", $TokenFile) | ForEach-Object { ConvertTo-JsonText $_ }) -join ", ") + "]" + $nl +
            "    }" + $nl + "  }" + $nl + "}" + $nl
        try { $null = ConvertFrom-Json $text } catch { throw "新建配置校验失败" }
        if ($DryRun) { return "dry" }
        $folder = Split-Path -Parent $Path
        if ($folder -and -not (Test-Path -LiteralPath $folder)) { $null = New-Item -ItemType Directory -Path $folder -Force }
        [void]$script:Written.Add(@{ Path = $Path; Before = $null })
        Write-TextFile $Path $text (New-Object System.Text.UTF8Encoding($false))
        return "written"
    }
    $file = Read-TextFile $Path
    $old = $file.Text
    $nl = if ($old.Contains("`r`n")) { "`r`n" } else { "`n" }
    try { $null = ConvertFrom-Json $old } catch { throw "JSON 根对象未找到" }
    $a = $old.IndexOf("{"); $b = $old.LastIndexOf("}")
    if ($a -lt 0 -or $b -le $a) { throw "JSON 根对象未找到" }
    $member = Find-Member $old ($a + 1) $b $Key
    if ($null -eq $member) {
        $inserted = (ConvertTo-JsonText $Key) + ": {" + $nl + (Get-EntryBlock $nl) + $nl + "    }"
        $rest = $old.Substring($a + 1, $b - $a - 1).Trim()
        $new = $old.Substring(0, $a + 1) + $nl + "    " + $inserted + $(if ($rest) { "," + $nl } else { $nl }) + $old.Substring($a + 1)
    } else {
        $start = $member[0]; $end = $member[1]
        if ($old[$start] -ne '{') { throw ("JSON 键 '" + $Key + "' 不是对象") }
        if ($null -ne (Find-Member $old ($start + 1) ($end - 1) $ServerName)) {
            $new = $old
        } elseif ($old.Substring($start + 1, $end - $start - 2).Trim() -eq "") {
            $new = $old.Substring(0, $start + 1) + $nl + (Get-EntryBlock $nl) + $nl + "    " + $old.Substring($end - 1)
        } else {
            $pos = $end - 1
            while ($pos -gt $start + 1 -and " `t`r`n".Contains($old[$pos - 1])) { $pos-- }
            $new = $old.Substring(0, $pos) + "," + $nl + (Get-EntryBlock $nl) + $old.Substring($pos)
        }
    }
    if ($new -ceq $old) { return "skip" }
    $check = ConvertFrom-Json $new
    $entry = $check.$Key.$ServerName
    if ($null -eq $entry -or $entry.command -ne $Binary) { throw "合并结果缺少预期条目" }
    if ($DryRun) { return "dry" }
    if (-not (Test-Path -LiteralPath ($Path + ".bak"))) { Copy-Item -LiteralPath $Path -Destination ($Path + ".bak") }
    [void]$script:Written.Add(@{ Path = $Path; Before = $file.Bytes })
    Write-TextFile $Path $new $file.Encoding
    return "written"
}

function Report([string]$Answer, [string]$Target) {
    switch ($Answer) {
        "written" { Out-Line ("✓ 已写入 " + $Target); $script:Added++ }
        "skip" { Out-Line ("· qarn 已存在，跳过 " + $Target); $script:Skipped++ }
        "dry" { Out-Line ("· 将写入 " + $Target + "（-DryRun：未落盘）"); $script:Added++ }
        default { Fail ("写入 " + $Target + " 失败") }
    }
}

function Process-Json([string]$Path, [string]$Key) {
    try { $answer = Merge-Json $Path $Key } catch { Fail ("写入 " + $Path + " 失败（已回滚，原文件未变）：合并 " + $Path + " 失败：" + $_.Exception.Message) }
    Report $answer $Path
}

function Process-Toml([string]$Path) {
    if (Test-Path -LiteralPath $Path -PathType Leaf) {
        $file = Read-TextFile $Path
        if (($file.Text -split "`n") | Where-Object { $_.StartsWith("[mcp_servers.qarn]") }) { Report "skip" $Path; return }
    }
    if ($DryRun) { Report "dry" $Path; return }
    $folder = Split-Path -Parent $Path
    if ($folder -and -not (Test-Path -LiteralPath $folder)) { $null = New-Item -ItemType Directory -Path $folder -Force }
    $args4 = (@("--socket", $SocketPath, "--token-file", $TokenFile) | ForEach-Object { ConvertTo-JsonText $_ }) -join ", "
    $block = "`n[mcp_servers.qarn]`ncommand = " + (ConvertTo-JsonText $Binary) + "`nargs = [" + $args4 + "]`n"
    try {
        if (Test-Path -LiteralPath $Path -PathType Leaf) {
            if (-not (Test-Path -LiteralPath ($Path + ".bak"))) { Copy-Item -LiteralPath $Path -Destination ($Path + ".bak") }
            [void]$script:Written.Add(@{ Path = $Path; Before = $file.Bytes })
            Write-TextFile $Path ($file.Text + $block) $file.Encoding
        } else {
            [void]$script:Written.Add(@{ Path = $Path; Before = $null })
            Write-TextFile $Path $block (New-Object System.Text.UTF8Encoding($false))
        }
    } catch { Fail ("写入 " + $Path + " 失败") }
    Report "written" $Path
}

if ((Test-Path -LiteralPath (Join-Path $HomeDir ".cursor\mcp.json")) -or (Test-Path -LiteralPath (Join-Path $HomeDir ".cursor"))) {
    Process-Json (Join-Path $HomeDir ".cursor\mcp.json") "mcpServers"
}
if ((Test-Path -LiteralPath (Join-Path $HomeDir ".codex")) -or (Test-Path -LiteralPath (Join-Path $HomeDir ".codex\config.toml"))) {
    Process-Toml (Join-Path $HomeDir ".codex\config.toml")
}
if ((Get-Command "claude" -ErrorAction SilentlyContinue) -or (Test-Path -LiteralPath (Join-Path $HomeDir ".claude")) -or (Test-Path -LiteralPath (Join-Path $HomeDir ".claude.json"))) {
    $script:ProjectClient = $true
    if ($Project) { Process-Json (Join-Path $Project ".mcp.json") "mcpServers" }
    else { Out-Line "· 检测到 Claude Code：项目级配置需 -Project <项目目录>（本次未写）" }
}
if ($Project -and ((Test-Path -LiteralPath (Join-Path $Project ".vscode")) -or (Get-Command "code" -ErrorAction SilentlyContinue))) {
    $script:ProjectClient = $true
    Process-Json (Join-Path $Project ".vscode\mcp.json") "servers"
}

Out-Line ""
if ($script:Added -eq 0 -and $script:Skipped -eq 0) {
    Out-Line "未检测到可自动写入的已知客户端配置。把下面这段 JSON 贴进你客户端的 MCP 配置："
    Out-Line ""
    Out-Line ([System.IO.File]::ReadAllText((Join-Path $KitDir "qarn.mcp.json")))
    Out-Line ""
    Out-Line ("令牌文件（不要外传、不要提交）：" + $TokenFile)
    if ($script:ProjectClient) { Out-Line "项目级客户端：加 -Project <项目目录> 重跑本脚本即可自动写入。" }
    Out-Line ("写入后运行：powershell -ExecutionPolicy Bypass -File `"" + (Join-Path $KitDir "verify.ps1") + "`"")
} elseif ($script:Added -eq 0) {
    Out-Line ("已配置，无需改动（跳过 " + $script:Skipped + " 处）。运行 verify.ps1 验证。")
} else {
    Out-Line ("完成：新增 " + $script:Added + " 处，跳过 " + $script:Skipped + " 处。运行 verify.ps1 验证。")
}
exit 0
