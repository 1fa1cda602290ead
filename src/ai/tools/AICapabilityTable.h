#pragma once
// Which capabilities the outside agents (over MCP) and the in-app assistant each offer, the family
// each is reported under, and the in-app tools that perform each. Static data, read from any thread.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qarn {

struct AICapability {
    std::string id;  // an agent method's wire name, or an in-app tool name
    bool mcp = false;
    bool inAppAI = false;
    std::string family;
    std::string note;
    bool operator==(const AICapability&) const = default;
};

namespace AIFamily {
inline constexpr const char* defaultFace = "默认面";
inline constexpr const char* mcpOnly = "仅MCP";
inline constexpr const char* notImplemented = "未实现";
inline constexpr const char* nonCreative = "非创作";
}  // namespace AIFamily

namespace AICapabilityTable {
// The 124 rows in their fixed order.
const std::vector<AICapability>& capabilities();
const std::map<std::string, std::vector<std::string>, std::less<>>& aiEquivalents();
// The equivalents of the id when it has some, else the id itself for an in-app row, else none.
std::vector<std::string> aiToolNames(const AICapability& capability);
std::vector<std::string> inAppAICapabilityIDs();
std::vector<std::string> mcpOnlyCapabilityIDs();
}  // namespace AICapabilityTable

}  // namespace qarn
