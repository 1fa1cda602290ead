#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace qarn {

// The assistant's skill store as the settings store creates it. The skill store itself installs
// its maker; until it does, no skill store is made.
class AISkillStoring {
public:
    virtual ~AISkillStoring() = default;
};

struct AISkillStoreFactory {
    AISkillStoreFactory() = delete;

    // Without a user file the store keeps its own default place; without a built-in file it reads
    // the application's resources.
    using Maker = std::function<std::shared_ptr<AISkillStoring>(std::optional<std::filesystem::path> userFileURL,
                                                                std::optional<std::filesystem::path> builtinFileURL)>;

    static std::shared_ptr<AISkillStoring> make(std::optional<std::filesystem::path> userFileURL,
                                                std::optional<std::filesystem::path> builtinFileURL);
    // nullptr removes the maker.
    static void setMaker(Maker maker);
};

}  // namespace qarn
