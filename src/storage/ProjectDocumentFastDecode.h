#pragma once
// The quick decode of a document file read into a buffer of its own, for ProjectDocument::load.
#include <optional>

#include "storage/ProjectDocument.h"

namespace qarn {

class FileBuffer;

// Snapshot::decodeQuicklyReleasing over a file read with the parser's room past its end: the
// buffer is read in place and let go once parsed.
std::optional<ProjectDocument::Snapshot> decodeProjectQuicklyReleasing(FileBuffer& bytes);

}  // namespace qarn
