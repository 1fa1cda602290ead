#pragma once
#include <string>

#include "model/document/Arrangement.h"

namespace qarn {

// Two short texts that change exactly when the music (structure) or the mix of a document
// changes, so that a caller can tell what changed with two string comparisons. Each is the
// 64-bit FNV-1a of an ordered list of text lines, as 16 lower-case hexadecimal digits. Only
// compared with values made by the same build.
namespace ArrangementFingerprint {

std::string structure(const Arrangement& arrangement);
std::string mix(const Arrangement& arrangement);

}  // namespace ArrangementFingerprint

}  // namespace qarn
