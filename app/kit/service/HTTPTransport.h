#pragma once
// One HTTP exchange with the service, behind an interface so tests can stand in for the network.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaglint::app {

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    // In the order they are sent; names compare case-insensitively.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    double timeout = 60;           // seconds without data
    std::optional<size_t> maxBody; // a longer reply body fails the exchange
    std::stop_token cancel;

    // Replaces a field of the same name, else appends.
    void setHeader(std::string_view name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
};

struct HTTPResponse {
    int64_t status = 0; // 0 when the reply was not HTTP
    std::string body;
    bool operator==(const HTTPResponse&) const = default;
};

// No reply arrived: network failure, time-out, cancellation.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// The reply body outgrew HTTPRequest::maxBody: a reply arrived but was not read to its end.
class ReplyTooLong : public TransportError {
public:
    explicit ReplyTooLong(size_t limit)
        : TransportError("the reply is longer than " + std::to_string(limit) + " bytes") {}
};

// Any thread; send() calls may overlap.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    // Returns every reply that arrives, whatever its status; throws only when none arrives.
    virtual HTTPResponse send(const HTTPRequest& request) = 0;
};

// libcurl: no cookies, no cache, redirects not followed, http and https only, connections reused.
// Any thread; send() calls may overlap.
class CurlTransport final : public HTTPTransport {
public:
    // `timeout`: seconds without data (connecting included); the whole exchange may take 3 x timeout.
    explicit CurlTransport(double timeout = 60);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    HTTPResponse send(const HTTPRequest& request) override;

private:
    struct Shared;
    double timeout_;
    std::unique_ptr<Shared> shared_;
};

} // namespace morvaglint::app
