#include "model/mixer/FxChainTarget.h"

#include "foundation/L10n.h"

namespace qarn {

std::string FxChainTarget::masterDisplayName() { return L10n::shared().t("masterbus.title"); }

}  // namespace qarn
