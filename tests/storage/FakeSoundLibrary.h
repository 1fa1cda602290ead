/*
 * Stands in for the real store by keeping sounds in two public lists that a test can fill and
 * inspect directly. Lookups go through the user sounds first, so an entry there hides one with the
 * same id in the other list.
 */
#pragma once
// A sound library in memory, with its files in a folder of the test's choosing.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "library/SoundLibraryStore.h"

namespace qarn::testing {

class FakeSoundLibrary : public SoundLibraryStore {
public:
    // The folder is not created here; a test that needs files passes one of its own.
    explicit FakeSoundLibrary(std::filesystem::path base = "/nonexistent/qarn-sounds") : base_(std::move(base)) {}

    std::filesystem::path baseDirectory() const override { return base_; }
    std::optional<Sound> sound(const std::string& id) const override {
        if (auto s = userSound(id)) return s;
        return find(otherSounds, id);
    }
    std::optional<Sound> userSound(const std::string& id) const override { return find(userSounds, id); }
    // Replaces the user sound with the same id in place, or appends it. Replacements count in
    // upserts too, and the other list is never touched.
    bool upsert(const Sound& sound) override {
        ++upserts;
        auto it = std::find_if(userSounds.begin(), userSounds.end(), [&](const Sound& s) { return s.id == sound.id; });
        if (it != userSounds.end())
            *it = sound;
        else
            userSounds.push_back(sound);
        return true;
    }

    static Sound makeSound(const std::string& id, const std::string& name) {
        Sound s;
        s.id = id;
        s.origin = SoundOrigin::user;
        s.name = name;
        return s;
    }

    std::vector<Sound> userSounds;
    std::vector<Sound> otherSounds;
    int upserts = 0;

private:
    // Returns a copy of the first match, so changing the result leaves the list alone.
    static std::optional<Sound> find(const std::vector<Sound>& list, const std::string& id) {
        auto it = std::find_if(list.begin(), list.end(), [&](const Sound& s) { return s.id == id; });
        if (it == list.end()) return std::nullopt;
        return *it;
    }
    std::filesystem::path base_;
};

}  // namespace qarn::testing
