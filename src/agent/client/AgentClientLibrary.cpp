// The socket client and the command-line client grow here.
namespace qarn::agent {
const char* clientLibrary() { return "QarnAgentCLI"; }
}
