/*
 * Builds each error through a factory that zeroes the fields its kind does not use. The
 * user-facing description is composed once, in the constructor, from the kind.
 */
#include "app/kit/service/APIError.h"
#include "app/kit/support/LinuxTexts.h"

#include <utility>

namespace morvaglint::app {

namespace {

std::string describe(APIError::Kind kind, int64_t status, const std::string& code,
                     const std::string& message) {
    switch (kind) {
    // `offline` wraps the transport message in parentheses.
    case APIError::Kind::offline:
        return "нет связи с сервером (" + message + ")";
    case APIError::Kind::http:
        return "сервер ответил " + std::to_string(status) + " " + code + ": " + message;
    case APIError::Kind::badResponse:
        return "непонятный ответ сервера: " + message;
    case APIError::Kind::later:
        // `later` shows the message unchanged.
        return message;
    case APIError::Kind::unauthorized:
        // `unauthorized` ignores the message and always uses the shared fixed text.
        return std::string(linuxText::unauthorized);
    }
    // Reached only for a value outside the enum.
    return message;
}

} // namespace

APIError::APIError(Kind kind, int64_t status, std::string code, std::string message)
    : kind_(kind), status_(status), code_(std::move(code)), message_(std::move(message)),
      description_(describe(kind_, status_, code_, message_)) {}

APIError APIError::offline(std::string message) {
    return APIError(Kind::offline, 0, {}, std::move(message));
}

APIError APIError::http(int64_t status, std::string code, std::string message) {
    return APIError(Kind::http, status, std::move(code), std::move(message));
}

APIError APIError::badResponse(std::string message) {
    return APIError(Kind::badResponse, 0, {}, std::move(message));
}

APIError APIError::later(std::string message) {
    return APIError(Kind::later, 0, {}, std::move(message));
}

APIError APIError::unauthorized() {
    return APIError(Kind::unauthorized, 0, {}, {});
}

std::optional<std::string> APIError::code() const {
    if (kind_ != Kind::http) return std::nullopt;
    // For `http` this is the stored code even when it is empty.
    return code_;
}

bool APIError::isTransient() const {
    switch (kind_) {
    case Kind::offline:
    case Kind::later:
        return true;
    case Kind::http:
        // Every status above 499 counts as transient, not just 5xx. For example, 503, 408 and 429
        // are retried, while 404 and 401 are not.
        return status_ > 499 || status_ == 408 || status_ == 429;
    case Kind::badResponse:
    case Kind::unauthorized:
        return false;
    }
    return false;
}

} // namespace morvaglint::app
