#pragma once
// Test helpers of the service client: a scripted transport, and the error a call ends with.
#include "app/kit/service/APIError.h"
#include "app/kit/service/HTTPTransport.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <variant>
#include <vector>

namespace morvaglint::app::test {

// Answers from a script and keeps every request it was given. Any thread.
class FakeTransport : public HTTPTransport {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

    void reply(int64_t status, std::string body = {}) {
        std::lock_guard guard(lock_);
        script_.push_back(HTTPResponse{status, std::move(body)});
    }
    void fail(std::string description) {
        std::lock_guard guard(lock_);
        script_.push_back(TransportError(description));
    }
    // Answers every request once the script is used up.
    void setHandler(Handler handler) {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    std::vector<HTTPRequest> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    HTTPRequest last() const {
        std::lock_guard guard(lock_);
        return requests_.back();
    }

    HTTPResponse send(const HTTPRequest& request) override {
        Handler handler;
        {
            std::lock_guard guard(lock_);
            requests_.push_back(request);
            if (!script_.empty()) {
                auto next = std::move(script_.front());
                script_.pop_front();
                if (auto* error = std::get_if<TransportError>(&next)) throw *error;
                return std::get<HTTPResponse>(next);
            }
            handler = handler_;
        }
        if (!handler) throw TransportError("no scripted reply");
        return handler(request);
    }

private:
    mutable std::mutex lock_;
    std::deque<std::variant<HTTPResponse, TransportError>> script_;
    Handler handler_;
    std::vector<HTTPRequest> requests_;
};

// The APIError `call` throws; a test failure when it throws none.
template <typename Call> APIError errorOf(Call&& call) {
    try {
        call();
    } catch (const APIError& error) {
        return error;
    }
    ADD_FAILURE() << "no APIError thrown";
    return APIError::badResponse("none thrown");
}

} // namespace morvaglint::app::test
