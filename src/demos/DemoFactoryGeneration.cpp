/*
 * Generates the demos with sounds from a factory preset pack, the given one or the default. The
 * provider is a local that both lambdas capture by reference, so neither may be called after this
 * function returns.
 */
#include "arranger/Arranger.h"
#include "demos/DemoProjectTool.h"
#include "presets/FactoryPresetProvider.h"

namespace qarn {

DemoProjectTool::GenerateResult DemoProjectTool::generateFactory(const std::filesystem::path& root,
                                                                 const std::optional<std::filesystem::path>& packURL) {
    const FactoryPresetProvider provider(packURL ? packURL : FactoryPresetProvider::defaultPackURL());
    return generate(root, [&provider](Arrangement& arrangement, const Bindings& bindings) {
        Arranger::materializeDemoBindings(arrangement, bindings,
                                          [&provider](const std::string& id) { return provider.load(id); });
    });
}

}  // namespace qarn
