#pragma once
// The one error of every service request, sorted so callers know what to retry.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace morvaglint::app {

class APIError : public std::exception {
public:
    enum class Kind { offline, http, badResponse, later, unauthorized };

    static APIError offline(std::string message);
    static APIError http(int64_t status, std::string code, std::string message);
    static APIError badResponse(std::string message);
    static APIError later(std::string message);
    static APIError unauthorized();

    Kind kind() const { return kind_; }
    // The HTTP status of an `http` error, else 0.
    int64_t status() const { return status_; }
    // The payload text: the message of `offline`, `http`, `badResponse`, `later`; empty for `unauthorized`.
    const std::string& message() const { return message_; }
    // Present only for `http`.
    std::optional<std::string> code() const;
    // What callers retry later: no connection, "later", HTTP 5xx, 408 and 429.
    bool isTransient() const;
    // Russian, for the user and for log lines.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const APIError& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && code_ == other.code_ &&
               message_ == other.message_;
    }

private:
    APIError(Kind kind, int64_t status, std::string code, std::string message);

    Kind kind_;
    int64_t status_;
    std::string code_;
    std::string message_;
    std::string description_;
};

} // namespace morvaglint::app
