/*
 * Keeps the account requests' worker pool and sorts their failures by rethrowing the stored
 * exception, the way to reach its type; no error or a foreign one counts as false.
 */
#include "account/AccountRequests.h"

#include "account/QarnAccountError.h"

namespace qarn::account_requests {

WorkerPool& pool() {
    static auto* accountPool = new WorkerPool(4, "qarn.account");
    return *accountPool;
}

bool isHTTPStatus(const std::exception_ptr& error, int status) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const QarnAccountError& refusal) {
        return refusal.isHTTP(status);
    } catch (...) {
        return false;
    }
}

}  // namespace qarn::account_requests
