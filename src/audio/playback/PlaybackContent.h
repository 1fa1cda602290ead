#pragma once
#include <map>
#include <string>
#include <vector>

#include "model/document/Arrangement.h"
#include "model/document/Block.h"

namespace qarn {

// What the engine plays when it rebuilds during playback: the current document and, per track
// identifier, the blocks an audition sounds in place of the track's own.
struct PlaybackContent {
    Arrangement arrangement;
    std::map<std::string, std::vector<Block>> auditionBlocks;
};

}  // namespace qarn
