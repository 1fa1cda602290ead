/*
 * Composes the error text from its kind; the base is initialised first, so `bodySnippet` is read
 * there before the member takes it by move.
 */
#include "account/QarnAccountError.h"

namespace qarn {

QarnAccountError::QarnAccountError(Kind kind, int status, std::string bodySnippet)
    : Error(kind == Kind::invalidResponse
                ? std::string("invalidResponse")
                : "http(status: " + std::to_string(status) + ", bodySnippet: \"" + bodySnippet + "\")"),
      kind_(kind), status_(status), bodySnippet_(std::move(bodySnippet)) {}

}  // namespace qarn
