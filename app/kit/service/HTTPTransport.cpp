/*
 * Sends one HTTP request through libcurl and turns its outcome into an HTTPResponse or a
 * TransportError. send() checks the header fields and builds a fresh easy handle. It sets limits
 * on time, protocols and reply size, and attaches the process-wide Shared cache so that
 * connections, DNS answers and TLS sessions carry over between requests. perform() drives the
 * handle on a private multi handle whose wait a stop request interrupts, while appendBody collects
 * the reply into a BodySink and checkCancel aborts on a stop. Failures are then sorted:
 * cancellation first, then an oversized body, then libcurl's own text.
 */
#include "app/kit/service/HTTPTransport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <stop_token>

namespace morvaglint::app {

namespace {

// ASCII-only case folding: bytes outside A-Z compare as they are, so "content-type" matches
// "Content-Type", and strings of different lengths never match.
bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A field that could end the header line early would let its text add fields of its own.
bool safeHeaderText(std::string_view text) {
    // The explicit length 3 puts the NUL byte in the set; a view built from the literal alone
    // would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// These deleters let unique_ptr own the libcurl handles, so every early throw in send() and
// perform() still releases them.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the exchange to its end. A stop wakes the wait for the socket at once; left to the progress
// callback, it would be seen only at its next tick, up to a second later.
CURLcode perform(CURL* easy, const std::stop_token& cancel) {
    // A multi handle per call, rather than a blocking easy perform, gives a wait (curl_multi_poll)
    // that curl_multi_wakeup can interrupt.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        throw TransportError("cannot start an HTTP request");
    // Detach is declared after `multi`, so it is destroyed first and takes the easy handle off
    // before the multi handle is cleaned up, on every return or throw.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};
    // If the stop was already requested, the callback runs at once; being declared last, it is
    // destroyed before the handles it wakes.
    std::stop_callback wake(cancel, [multi = multi.get()] { curl_multi_wakeup(multi); });
    for (;;) {
        int running = 0;
        CURLMcode status = curl_multi_perform(multi.get(), &running);
        // running == 0 means the transfer has ended; its result is read from the message queue
        // below.
        if (status == CURLM_OK && running == 0) break;
        // This returns the same code the progress callback would give, so send() reports both
        // routes to a stop as "cancelled".
        if (cancel.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
        // Waits at most 1000 ms for socket activity, so libcurl's own timers are still serviced
        // when nothing arrives.
        if (status == CURLM_OK) status = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (status != CURLM_OK) throw TransportError(curl_multi_strerror(status));
    }
    int left = 0;
    // The result comes from this handle's CURLMSG_DONE message; CURLE_OK is returned when none is
    // queued.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    return CURLE_OK;
}

struct BodySink {
    std::string body;
    // Empty means no limit on the reply body.
    std::optional<size_t> max;
    bool overflowed = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    // The check runs before appending, so the body never exceeds max. With max 10 and 8 bytes
    // held, a 4-byte block gives 12 > 10 and sets overflowed.
    if (sink->max && sink->body.size() + size * count > *sink->max) {
        sink->overflowed = true;
        return 0; // ends the exchange with a write error
    }
    sink->body.append(data, size * count);
    return size * count;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
int checkCancel(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

} // namespace

void HTTPRequest::setHeader(std::string_view name, std::string value) {
    // Only the first field with a matching name is replaced, keeping its place in the send order;
    // new names go at the end.
    for (auto& [fieldName, fieldValue] : headers) {
        if (sameName(fieldName, name)) {
            fieldValue = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    // Returns the first match, the same field that setHeader would replace.
    for (const auto& [fieldName, fieldValue] : headers) {
        if (sameName(fieldName, name)) return fieldValue;
    }
    return std::nullopt;
}

// The connection and name caches every request shares, so a burst of chunk uploads reuses one connection.
struct CurlTransport::Shared {
    CURLSH* share = nullptr;
    // There is one mutex per curl_lock_data kind, indexed by its value. lock ignores the access
    // mode, so shared access is exclusive too.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        share = curl_share_init();
        // When the share cannot be made, requests still run, just without the common caches (see
        // send).
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // libcurl keeps `this`, so Shared must stay at one address; CurlTransport holds it through
        // a unique_ptr.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<size_t>(data)).unlock();
    }
};

CurlTransport::CurlTransport(double timeout) : timeout_(timeout) {
    // Reference-counted and thread-safe in the libcurl we build against; main() also calls it before any
    // thread.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    shared_ = std::make_unique<Shared>();
}

CurlTransport::~CurlTransport() {
    // The share is cleaned up before curl_global_cleanup, while libcurl is still initialised.
    shared_.reset();
    curl_global_cleanup();
}

HTTPResponse CurlTransport::send(const HTTPRequest& request) {
    // A token that is already stopped never opens a connection.
    if (request.cancel.stop_requested()) throw TransportError("cancelled");
    for (const auto& [name, value] : request.headers) {
        // A colon would split name from value, and CR, LF or NUL could end the line, so any of
        // these fails the whole request before anything is sent.
        if (name.empty() || name.find(':') != std::string::npos || !safeHeaderText(name) ||
            !safeHeaderText(value)) {
            throw TransportError("invalid header field");
        }
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw TransportError("cannot start an HTTP request");
    CURL* h = easy.get();

    std::array<char, CURL_ERROR_SIZE> errorText{};
    BodySink sink{{}, request.maxBody};
    // A local copy whose address goes to the progress callback; it outlives the transfer, since
    // perform() returns before send() does.
    std::stop_token cancel = request.cancel;

    // libcurl writes a message here on failure; the buffer is zero-filled, so an empty first byte
    // means no message.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters when several threads send
    // at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    // quiet is the smaller of the request's and the transport's timeouts, at least 1 ms. With
    // request 60 and transport 20, quiet is 20: the connection gets 20000 ms, and under 1 byte/s
    // for 20 s aborts the exchange.
    const double quiet = std::max(0.001, std::min(request.timeout, timeout_));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(quiet * 1000)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(quiet))));
    // The overall cap uses only the transport timeout: 20 gives 60000 ms, whatever the request
    // asks.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(3 * timeout_ * 1000)));

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Progress reporting must be on, or checkCancel is never called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);

    // A bodyless POST or PUT still goes out with "Content-Length: 0".
    const bool sendsBody = request.body.has_value() || request.method == "POST" || request.method == "PUT";
    if (sendsBody) {
        // "" gives a valid pointer for an empty body.
        const char* data = request.body ? request.body->data() : "";
        const size_t size = request.body ? request.body->size() : 0;
        // Setting the size first stops libcurl measuring the data with strlen, so binary bodies
        // with NUL bytes go out whole.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        // libcurl keeps this pointer rather than copying it, so request.body must stay unchanged
        // until perform() returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }

    std::unique_ptr<curl_slist, ListDeleter> fields;
    // On success the list is owned through its new head. release() first keeps reset() from
    // freeing nodes that `grown` still links. On failure the old list stays owned and is freed.
    auto add = [&fields](const std::string& line) {
        curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
        if (!grown) throw TransportError("cannot build the request headers");
        (void)fields.release();
        fields.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is how libcurl sends a field whose value is empty.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Empty values remove libcurl's own: no form Content-Type on a bodyless POST, no wait for "100 Continue".
    if (sendsBody && !request.header("Content-Type")) add("Content-Type:");
    if (!request.header("Expect")) add("Expect:");
    // The list must live until perform() ends; `fields` is destroyed only when send() returns.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());

    const CURLcode result = perform(h, cancel);
    if (result != CURLE_OK) {
        // Cancellation is checked before overflow, so a stop during a long reply reports
        // "cancelled".
        if (result == CURLE_ABORTED_BY_CALLBACK && cancel.stop_requested()) throw TransportError("cancelled");
        // An overflow shows up as a write error. overflowed is only ever set when max has a value,
        // so the dereference holds.
        if (sink.overflowed) throw ReplyTooLong(*sink.max);
        throw TransportError(errorText[0] != '\0' ? std::string(errorText.data())
                                                  : curl_easy_strerror(result));
    }
    long status = 0;
    // Any status, 4xx and 5xx included, is returned rather than thrown; 0 stays when no HTTP
    // status was read.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HTTPResponse{static_cast<int64_t>(status), std::move(sink.body)};
}

} // namespace morvaglint::app
