#pragma once
// What storage needs of the arranger: read access to the live document it owns (main thread).
#include "model/document/Arrangement.h"

namespace qarn {

class ArrangerDocument {
public:
    virtual ~ArrangerDocument() = default;
    virtual const Arrangement& arrangement() const = 0;
};

}  // namespace qarn
