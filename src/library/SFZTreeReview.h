#pragma once
// What the index of the SFZ instrument tree keeps that will not play as its place in the tree
// says: a file in bank 0 of an instrument family whose program belongs to another family (the
// General MIDI sound of that program plays from that family's folder), and a file that cannot be
// read, holds no region, or names samples that are not there. The index itself goes by names
// alone; this reads each instrument file (never its samples), so it runs where the library loads.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "library/SFZAsset.h"

namespace qarn {

struct SFZTreeFinding {
    enum class Reason { otherFamily, unreadable, noRegion, missingSamples };

    // The file as listed below the tree's root ("piano/0/040_Violin.sfz").
    std::string file;
    Reason reason = Reason::unreadable;
    // otherFamily: the program and the family it belongs to.
    int program = 0;
    InstrumentFamily programFamily = InstrumentFamily::piano;
    // missingSamples: the regions without their sample, of all, and a few of the names.
    std::size_t missing = 0;
    std::size_t regions = 0;
    std::vector<std::string> names;

    // One sentence in the current language, naming the file.
    std::string sentence() const;
    bool operator==(const SFZTreeFinding&) const = default;
};

namespace SFZTreeReview {

// The most lines of what a library load passes over that go to the log; one more says how many
// were left out.
inline constexpr std::size_t maxLogged = 100;

// The findings for the assets of a scan of the tree at `root`, in their order; a file may have two.
// Any thread: it reads files only. Once `stop` is set it ends before the next file, with what it found.
std::vector<SFZTreeFinding> review(const std::vector<SFZAsset>& assets, const std::filesystem::path& root,
                                   const std::atomic<bool>* stop = nullptr);

}  // namespace SFZTreeReview

}  // namespace qarn
