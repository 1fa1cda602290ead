#pragma once
#include <string>

namespace qarn::testing {

// The settings file an earlier version left when stopped on its first start between saving the
// default agent client and saving it as the default: the client (name, every scope, destructive
// methods) with no default id. `autoProvisioned` is what every later start of that version set.
inline std::string halfProvisionedSettings(const std::string& clientID, const std::string& tokenHint,
                                           const std::string& name, bool autoProvisioned) {
    return R"({
  "agentAccess" : {
    "autoProvisioned" : )" +
           std::string(autoProvisioned ? "true" : "false") + R"(,
    "clients" : [
      {
        "allowsDestructive" : true,
        "createdAt" : 787708800.5,
        "id" : ")" +
           clientID + R"(",
        "isEnabled" : true,
        "name" : ")" +
           name + R"(",
        "scopes" : [
          "read",
          "import",
          "edit",
          "mix",
          "project",
          "transport",
          "export"
        ],
        "tokenHint" : ")" +
           tokenHint + R"("
      }
    ],
    "enabled" : true,
    "inbox" : {
      "directory" : "",
      "enabled" : false
    },
    "requireToken" : false
  }
}
)";
}

}  // namespace qarn::testing
