/*
 * Gives the timeout error its text and describes it as "WriteThroughWait(code: 1)".
 */
#include "ui/WriteThroughWaitError.h"

namespace qarn {

WriteThroughWaitError::WriteThroughWaitError() : Error("写直达等待超时（防抖/在途写未收敛）") {}

std::string WriteThroughWaitError::describe() const { return std::string(errorDomain) + "(code: 1)"; }

}  // namespace qarn
