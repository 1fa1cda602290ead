// The agent protocol library; its wire model grows here.
namespace qarn::agent {
const char* protocolLibrary() { return "QarnAgentProtocol"; }
}
