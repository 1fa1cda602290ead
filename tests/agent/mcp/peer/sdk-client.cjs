// Drives qarn-mcp with the official MCP TypeScript SDK client over stdio.
// Usage: node sdk-client.cjs <sdk-dir> <qarn-mcp> <socket> <token-file> <missing-socket>
// Prints one JSON report on standard output; exits 0 when every step succeeded.
"use strict";
const path = require("path");
const { createRequire } = require("module");

const [sdkDir, program, socket, tokenFile, missingSocket] = process.argv.slice(2);
const sdkRequire = createRequire(path.join(sdkDir, "package.json"));
const { Client } = sdkRequire("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = sdkRequire("@modelcontextprotocol/sdk/client/stdio.js");
const Ajv = sdkRequire("ajv");

// A hung peer must not hang the test.
const deadline = setTimeout(() => {
  console.error("sdk-client: timed out");
  process.exit(3);
}, 60000);

async function session(socketPath, body) {
  const transport = new StdioClientTransport({
    command: program,
    args: ["--socket", socketPath, "--token-file", tokenFile, "--heartbeat", "0"],
    stderr: "pipe",
  });
  let stderr = "";
  const client = new Client({ name: "qarn-sdk-peer", version: "1.0.0" });
  await client.connect(transport);
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => transport._process.once("exit", (code) => resolve(code)));
  const result = await body(client);
  await client.close();
  result.exitCode = await exited;
  result.stderr = stderr;
  return result;
}

(async () => {
  const report = {};
  report.live = await session(socket, async (client) => {
    const out = {
      serverVersion: client.getServerVersion(),
      instructionsStart: (client.getInstructions() || "").split("\n")[0],
    };
    const listed = await client.listTools();
    out.toolCount = listed.tools.length;
    out.firstTool = listed.tools[0].name;
    out.lastTool = listed.tools[listed.tools.length - 1].name;
    const ajv = new Ajv({ strict: false });
    out.schemaFailures = listed.tools.filter((tool) => {
      try {
        ajv.compile(tool.inputSchema);
        return false;
      } catch (error) {
        return true;
      }
    }).map((tool) => tool.name);
    out.read = await client.callTool({ name: "query_state", arguments: {} });
    out.write = await client.callTool({ name: "add_bus", arguments: { name: "Drums" } });
    out.ping = await client.ping();
    return out;
  });
  report.missing = await session(missingSocket, async (client) => ({
    read: await client.callTool({ name: "query_state", arguments: {} }),
  }));
  clearTimeout(deadline);
  process.stdout.write(JSON.stringify(report));
})().catch((error) => {
  console.error("sdk-client: " + (error && error.stack ? error.stack : error));
  process.exit(2);
});
