#pragma once
// What project storage needs of the user's sound library: where user sounds keep their files,
// looking sounds up, and adding the sounds a package brings. The library itself implements it.
#include <filesystem>
#include <optional>
#include <string>

#include "model/catalogue/Sound.h"

namespace qarn {

class SoundLibraryStore {
public:
    virtual ~SoundLibraryStore() = default;

    // The folder of the user sound library; each user sound keeps its files in a sub-folder
    // named by the sound's identifier.
    virtual std::filesystem::path baseDirectory() const = 0;

    // The sound with exactly that identifier from any of the library's lists (user sounds first),
    // or nothing.
    virtual std::optional<Sound> sound(const std::string& id) const = 0;

    // The user sound with exactly that identifier, or nothing.
    virtual std::optional<Sound> userSound(const std::string& id) const = 0;

    // Adds the sound to the user sounds or replaces the user sound with its identifier, saves the
    // library and announces the change.
    virtual bool upsert(const Sound& sound) = 0;
};

}  // namespace qarn
