#pragma once
#include <string>

#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn::testing {

// The shared localisation service in a fixed language, with user packs looked up in a temporary
// folder instead of the user's own; the service is rebuilt afterwards.
class LanguageScope {
public:
    explicit LanguageScope(const std::string& language) {
        AppPaths::resetForTesting();
        L10n::resetForTesting();
        L10n::shared().setPreferredLanguage(language);
    }
    ~LanguageScope() {
        L10n::resetForTesting();
        AppPaths::resetForTesting();
    }
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    TempDir data_;
    ScopedEnv xdgData_{"XDG_DATA_HOME", data_.path().c_str()};
};

}  // namespace qarn::testing
