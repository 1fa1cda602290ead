#pragma once
#include <string>

#include "platform/Error.h"

namespace qarn {

// A refusal by the account service or an answer that does not read. It carries no message of its
// own; `what()` and `describe()` both give the case ("http(status: 429, bodySnippet: \"...\")",
// "invalidResponse"). Users see QarnAccountClient::errorText.
class QarnAccountError : public Error {
public:
    enum class Kind { http, invalidResponse };

    // `bodySnippet`: the first 300 bytes of the answer body as UTF-8, or empty when they are not.
    static QarnAccountError http(int status, std::string bodySnippet) {
        return QarnAccountError(Kind::http, status, std::move(bodySnippet));
    }
    static QarnAccountError invalidResponse() { return QarnAccountError(Kind::invalidResponse, 0, {}); }

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const std::string& bodySnippet() const { return bodySnippet_; }
    bool isHTTP(int status) const { return kind_ == Kind::http && status_ == status; }
    std::string describe() const override { return what(); }

    bool operator==(const QarnAccountError& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && bodySnippet_ == other.bodySnippet_;
    }

private:
    QarnAccountError(Kind kind, int status, std::string bodySnippet);
    Kind kind_;
    int status_;
    std::string bodySnippet_;
};

}  // namespace qarn
