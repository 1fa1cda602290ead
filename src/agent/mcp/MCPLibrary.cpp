// The MCP server grows here.
namespace qarn::mcp {
const char* mcpLibrary() { return "QarnMCP"; }
}
