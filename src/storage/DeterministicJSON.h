#pragma once
#include <string>

#include "platform/Json.h"

namespace qarn {

// Canonical JSON bytes of a value: keys sorted, no white space, "/" written as "\/", so that the
// same content always gives the same bytes to feed a digest with. Throws JsonError for values
// the writer refuses (NaN, infinities).
namespace DeterministicJSON {

std::string bytes(const Json& value);

// Any record with a JSON form.
template <class T> std::string bytes(const T& value) { return bytes(value.toJson()); }

}  // namespace DeterministicJSON

}  // namespace qarn
