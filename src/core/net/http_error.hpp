// The HTTP client's error: its kind, the URL when known, and the status of a status error.
#pragma once

#include <optional>
#include <string>

#include "util/error_cause.hpp"

namespace kiv {

class HttpError {
  public:
    enum class Kind { Builder, Request, Redirect, Status, Body, Decode };

    HttpError(Kind kind, std::optional<std::string> url, std::string detail = {})
        : kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}
    static HttpError status_error(int status, std::string url) {
        HttpError e(Kind::Status, std::move(url));
        e.status_ = status;
        return e;
    }

    Kind kind() const { return kind_; }
    const std::optional<std::string>& url() const { return url_; }
    int status() const { return status_; }
    // What went wrong underneath (for instance libcurl's text); never part of message().
    const std::string& detail() const { return detail_; }
    bool is_timeout() const { return timeout_; }
    HttpError& set_timeout(bool timeout = true) {
        timeout_ = timeout;
        return *this;
    }

    // Why the request failed, as the user should see it beside message(): set where the
    // transport or the server said why.
    const OptionalCause& cause() const { return cause_; }
    HttpError& set_cause(ErrorCause::Kind kind, std::string text) {
        cause_ = ErrorCause{kind, std::move(text), nullptr};
        return *this;
    }

    // "error sending request for url (https://...)", "HTTP status client error (404 Not Found)
    // for url (...)", ...
    std::string message() const;

  private:
    Kind kind_;
    std::optional<std::string> url_;
    std::string detail_;
    int status_ = 0;
    bool timeout_ = false;
    OptionalCause cause_;
};

// The canonical reason phrase of an HTTP status code, or "" when there is none.
const char* http_reason_phrase(int status);

}  // namespace kiv
