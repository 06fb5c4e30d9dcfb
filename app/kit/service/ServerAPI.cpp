/*
 * A client for the service's REST API. Each public method builds a path and an optional JSON or
 * raw body and passes them to call(). call() adds Accept, Content-Type, the bearer token and any
 * extra headers, sends through the HTTPTransport, and maps the outcome to a Reply or an APIError.
 * Transport failures become offline errors and an oversized reply becomes a retry-later error.
 * Statuses outside a method's accepted set become http errors carrying the service's code and
 * message, cut to bounded UTF-8 text. Reply bodies that are not JSON objects read as empty
 * objects, so field lookups just come back empty.
 */
#include "app/kit/service/ServerAPI.h"

#include "app/kit/support/Config.h"
#include "app/kit/service/DeviceIdentity.h"
#include "app/kit/support/FileIO.h"
#include "app/kit/recorder/RecorderProtocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <openssl/evp.h>
#include <stdexcept>

namespace morvaglint::app {

namespace {

// Seconds without data for each request; CurlTransport uses the smaller of this and its own
// timeout.
constexpr double requestTimeout = 60;
// An error code longer than this is no code of the service's.
constexpr size_t maxErrorCodeBytes = 64;

// A parse failure, an array or a scalar all give an empty object, so callers read fields without
// checking the type.
Json parseObject(std::string_view body) {
    auto value = parseJson(body);
    return value && value->is_object() ? std::move(*value) : Json::object();
}

// The first `limit` bytes as text; a character the limit cuts becomes one U+FFFD.
std::string textPrefix(std::string_view bytes, size_t limit) {
    // Only the last three bytes can hold a cut lead byte. Take "abc" followed by the three-byte
    // sequence E2 82 AC. Limit 4 keeps "abc" plus E2, which needs 3 bytes but has 1, so the result
    // is "abc" plus U+FFFD. Limit 5 skips continuation byte 82 and finds E2 with only 2 bytes
    // kept, giving the same result.
    if (bytes.size() <= limit) return lossyUTF8(bytes);
    std::string_view head = bytes.substr(0, limit);
    for (size_t back = 1; back <= std::min<size_t>(3, head.size()); ++back) {
        const auto c = static_cast<unsigned char>(head[head.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length > back) return lossyUTF8(head.substr(0, head.size() - back)) + "\xEF\xBF\xBD";
        // A complete or ASCII last character leaves the head whole.
        break;
    }
    return lossyUTF8(head);
}

// RFC 3986 unreserved characters stay, everything else is %XX.
std::string percentEncoded(std::string_view segment) {
    // Uppercase hex: a space becomes "%20" and '/' becomes "%2F", so an encoded segment can never
    // add path levels.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string recordingPath(std::string_view recordingID, std::string_view suffix = {}) {
    // The id is checked before use. Echoing it percent-encoded keeps its raw bytes out of the
    // message.
    if (!isLowerCaseUUID(recordingID)) {
        throw APIError::badResponse("recording id is not a lower-case UUID: " + percentEncoded(recordingID));
    }
    return "/api/v1/recordings/" + percentEncoded(recordingID) + std::string(suffix);
}

// Entries lacking a string "track" or an integer "seq" are skipped; a missing key or a non-array
// gives an empty list.
std::vector<ChunkKey> chunkKeys(const Json& object, const char* key) {
    std::vector<ChunkKey> keys;
    if (!object.is_object()) return keys;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return keys;
    for (const Json& entry : *it) {
        auto track = jsonString(entry, "track");
        auto seq = jsonInteger(entry, "seq");
        if (track && seq) keys.push_back(ChunkKey{*track, *seq});
    }
    return keys;
}

// "user" -> "display_name" (else "name"), "user" -> "email", "workspace" -> "name".
ServerAPI::Me account(const Json& reply) {
    // Members that are absent or of the wrong type leave their fields empty.
    ServerAPI::Me me;
    if (auto user = reply.find("user"); user != reply.end() && user->is_object()) {
        me.user = jsonString(*user, "display_name");
        if (!me.user) me.user = jsonString(*user, "name");
        me.email = jsonString(*user, "email");
    }
    if (auto workspace = reply.find("workspace"); workspace != reply.end() && workspace->is_object()) {
        me.workspace = jsonString(*workspace, "name");
    }
    return me;
}

} // namespace

bool isWebURL(std::string_view text) {
    auto url = URLComponents::parse(text);
    if (!url) return false;
    std::string scheme = url->scheme;
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https";
}

std::string requestBody(const Json& value) {
    // Any exception from serialisation gives an empty object as the body instead of propagating.
    try {
        return dumpCompact(value);
    } catch (const std::exception&) {
        return "{}";
    }
}

// MARK: chunks and digests

std::string ChunkKey::fileName() const {
    std::array<char, 32> digits{};
    // %06lld pads to six digits: seq 42 on track T gives "T-000042.ogg", while 1234567 just grows
    // to seven digits.
    std::snprintf(digits.data(), digits.size(), "%06lld", static_cast<long long>(seq));
    return track + "-" + digits.data() + ".ogg";
}

Json ChunkKey::typedJson() const {
    return Json{{"track", track}, {"seq", seq}};
}

ChunkKey ChunkKey::fromTypedJson(const Json& value) {
    auto track = jsonString(value, "track");
    auto seq = jsonInteger(value, "seq");
    // Unlike the reply readers, which skip incomplete entries, this throws JsonError.
    if (!track || !seq) throw JsonError("a chunk key needs \"track\" and \"seq\"");
    return ChunkKey{*track, *seq};
}

// Throws unless OpenSSL yields exactly 32 bytes; the result is always 64 lowercase hex characters.
std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != 32) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

// MARK: reply types

std::optional<ServerAPI::LessonCheck> ServerAPI::LessonCheck::fromReply(const Json& value) {
    auto state = jsonString(value, "state");
    // Only "state" is required; a reply without it yields no check at all.
    if (!state) return std::nullopt;
    return LessonCheck{*state, jsonString(value, "reason"), jsonNumber(value, "confidence"),
                       jsonNumber(value, "auto_stop_s")};
}

Json ServerAPI::LessonCheck::typedJson() const {
    Json out{{"state", state}};
    if (reason) out["reason"] = *reason;
    if (confidence) out["confidence"] = *confidence;
    // The stored form uses the key "autoStopS" while replies use "auto_stop_s", so fromReply and
    // fromTypedJson are not interchangeable.
    if (autoStopS) out["autoStopS"] = *autoStopS;
    return out;
}

ServerAPI::LessonCheck ServerAPI::LessonCheck::fromTypedJson(const Json& value) {
    auto state = jsonString(value, "state");
    if (!state) throw JsonError("a lesson check needs \"state\"");
    return LessonCheck{*state, jsonString(value, "reason"), jsonNumber(value, "confidence"),
                       jsonNumber(value, "autoStopS")};
}

ServerAPI::RecordingState::RecordingState(const Json& object)
    : recordingID(jsonString(object, "recording_id").value_or("")), lessonID(jsonString(object, "lesson_id")),
      status(jsonString(object, "status")), lessonStatus(jsonString(object, "lesson_status")),
      lessonURL(jsonString(object, "lesson_url")) {
    // The remaining fields need find(), so a non-object keeps its defaults from here on; "final"
    // is taken only when it is a boolean.
    if (!object.is_object()) return;
    if (auto it = object.find("final"); it != object.end() && it->is_boolean()) final = it->get<bool>();
    if (auto job = object.find("job"); job != object.end()) jobStatus = jsonString(*job, "status");
    if (auto chunks = object.find("chunks"); chunks != object.end()) {
        missing = chunkKeys(*chunks, "missing");
        // Here "present" is a count. In ChunkList it is a list of keys.
        present = jsonInteger(*chunks, "present").value_or(0);
    }
    // A lesson_check without "state" leaves lessonCheck empty.
    if (auto check = object.find("lesson_check"); check != object.end())
        lessonCheck = LessonCheck::fromReply(*check);
}

ServerAPI::ChunkList::ChunkList(const Json& object)
    : present(chunkKeys(object, "present")), missing(chunkKeys(object, "missing")) {
    if (!object.is_object()) return;
    if (auto it = object.find("final"); it != object.end() && it->is_boolean()) final = it->get<bool>();
}

// MARK: the request path

ServerAPI::ServerAPI(std::string base, std::optional<std::string> token,
                     std::shared_ptr<HTTPTransport> transport)
    : base_(std::move(base)), transport_(std::move(transport)), token_(std::move(token)) {}

std::optional<std::string> ServerAPI::token() const {
    std::lock_guard guard(lock_);
    // Returns a copy taken under the lock, so a concurrent setToken cannot change it mid-use.
    return token_;
}

void ServerAPI::setToken(std::optional<std::string> token) {
    std::lock_guard guard(lock_);
    token_ = std::move(token);
}

ServerAPI::Reply ServerAPI::call(std::string_view method, std::string_view path,
                                 std::optional<std::string> json, std::optional<std::string> raw,
                                 const Headers& headers, bool auth, const std::set<int64_t>& accept,
                                 std::stop_token stop) {
    // Headers go in this order: Accept, Content-Type, Authorization, then the caller's. setHeader
    // lets a caller's field replace one of the same name, case-insensitively.
    HTTPRequest request;
    request.method = std::string(method);
    request.url = base_ + std::string(path);
    request.timeout = requestTimeout;
    request.cancel = std::move(stop);
    request.maxBody = maxReplyBytes;
    request.setHeader("Accept", "application/json");
    // When both are given, json wins and raw is ignored.
    if (json) {
        request.body = std::move(*json);
        request.setHeader("Content-Type", "application/json");
    } else if (raw) {
        request.body = std::move(*raw);
        request.setHeader("Content-Type", "application/octet-stream");
    }
    if (auth) {
        // The token is read once per call. Without one the request is never sent.
        auto current = token();
        if (!current) throw APIError::unauthorized();
        request.setHeader("Authorization", "Bearer " + *current);
    }
    for (const auto& [name, value] : headers)
        request.setHeader(name, value);

    HTTPResponse response;
    try {
        response = transport_->send(request);
    } catch (const APIError&) {
        throw;
    } catch (const ReplyTooLong&) {
        throw APIError::later("ответ сервера длиннее " + std::to_string(maxReplyBytes) +
                              " байт — повторю позже");
    } catch (const std::exception& failure) {
        throw APIError::offline(failure.what());
    } catch (...) {
        throw APIError::offline("unknown failure");
    }

    // Parsed before the status is judged, so success and error paths both read the same object.
    Json object = parseObject(response.body);
    if (accept.contains(response.status)) return Reply{response.status, std::move(object)};
    // Status 0 means the transport got no HTTP status, which counts as offline.
    if (response.status == 0) throw APIError::offline("no HTTP status");
    // A 401 means unauthorized only when a token was sent; otherwise it falls through to the
    // generic http error.
    if (response.status == 401 && auth) throw APIError::unauthorized();
    auto code = jsonString(object, "error");
    auto message = jsonString(object, "message");
    // The code is cut to 64 bytes, or becomes "http_<status>" (say "http_503") when absent. The
    // text is "message", else the raw body, cut to maxErrorTextBytes.
    throw APIError::http(response.status,
                         code ? textPrefix(*code, maxErrorCodeBytes)
                              : "http_" + std::to_string(response.status),
                         textPrefix(message ? *message : response.body, maxErrorTextBytes));
}

// MARK: linking, profile and releases

namespace {

// The "package" member of a release, when it is complete and well formed.
std::optional<ServerAPI::Package> releasePackage(const Json& release) {
    const Json* package = member(release, "package");
    if (!package || !package->is_object()) return std::nullopt;
    auto url = jsonString(*package, "url");
    auto size = jsonInteger(*package, "size");
    auto sha256 = jsonString(*package, "sha256");
    auto signature = jsonString(*package, "signature");
    // Any missing, empty or malformed part drops the whole package, not just that field.
    if (!url || !isWebURL(*url) || !size || *size <= 0 || !sha256 || !signature || signature->empty())
        return std::nullopt;
    if (sha256->size() != 64 ||
        !std::ranges::all_of(*sha256, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    // Lowercased to the form that sha256Hex produces.
    std::ranges::transform(*sha256, sha256->begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return ServerAPI::Package{*url, *size, *sha256, *signature};
}

} // namespace

std::optional<ServerAPI::Release> ServerAPI::latestRelease(std::string_view platform, std::stop_token stop) {
    // Encoding keeps the platform a single path segment; base_ + page also goes back as the
    // release's page address.
    const std::string page = "/download/" + percentEncoded(platform);
    // No token is sent. A 404 is accepted and means no release for this platform.
    Reply reply = call("GET", page + "/latest.json", std::nullopt, std::nullopt, {}, false, {200, 404},
                       std::move(stop));
    if (reply.status == 404) return std::nullopt;
    auto version = jsonString(reply.object, "version");
    if (!version || version->empty()) return std::nullopt;
    return Release{*version, jsonString(reply.object, "build").value_or(""), base_ + page,
                   releasePackage(reply.object)};
}

ServerAPI::Authorization ServerAPI::authorize(std::string_view deviceID, std::string_view appVersion,
                                              std::stop_token stop) {
    Json body{{"device_id", deviceID},
              {"model", Machine::model()},
              {"os_family", "linux"},
              {"os_version", Machine::osVersion()},
              {"app_version", appVersion}};
    Reply reply = call("POST", "/api/v1/device/authorize", requestBody(body), std::nullopt, {}, false,
                       {200, 201}, std::move(stop));
    auto deviceCode = jsonString(reply.object, "device_code");
    auto userCode = jsonString(reply.object, "user_code");
    auto uri = jsonString(reply.object, "verification_uri_complete");
    // All three fields are required and the uri must be http or https. expires_in defaults to 600
    // and interval to 5.
    if (!deviceCode || !userCode || !uri || !isWebURL(*uri))
        throw APIError::badResponse("authorize: fields missing");
    return Authorization{*deviceCode, *userCode, *uri,
                         jsonNumber(reply.object, "expires_in").value_or(600),
                         jsonNumber(reply.object, "interval").value_or(5)};
}

ServerAPI::TokenPoll ServerAPI::pollToken(std::string_view deviceCode, std::stop_token stop) {
    Reply reply;
    try {
        reply = call("POST", "/api/v1/device/token", requestBody(Json{{"device_code", deviceCode}}),
                     std::nullopt, {}, false, {200, 201}, std::move(stop));
    } catch (const APIError& error) {
        // Only a 400 is read as a polling answer; offline and other errors propagate.
        if (error.kind() != APIError::Kind::http || error.status() != 400) throw;
        const std::string code = *error.code();
        if (code == "authorization_pending") return TokenPoll::pending();
        if (code == "slow_down") return TokenPoll::slowDown(5);
        if (code == "access_denied") return TokenPoll::denied();
        // Any other 400 code, the fallback "http_400" included, ends polling as expired.
        return TokenPoll::expired();
    }
    auto accessToken = jsonString(reply.object, "access_token");
    // A success without access_token is a bad response; the account fields may each be missing.
    if (!accessToken) throw APIError::badResponse("token: no access_token");
    Me me = account(reply.object);
    return TokenPoll::token(*accessToken, me.user, me.email, me.workspace);
}

ServerAPI::Me ServerAPI::me(std::stop_token stop) {
    Reply reply =
        call("GET", "/api/v1/device/self", std::nullopt, std::nullopt, {}, true, {200, 201}, std::move(stop));
    return account(reply.object);
}

void ServerAPI::revokeSelf(std::stop_token stop) {
    call("DELETE", "/api/v1/device/self", std::nullopt, std::nullopt, {}, true, {200, 201}, std::move(stop));
}

std::string ServerAPI::loginLink(std::stop_token stop) {
    Reply reply = call("POST", "/api/v1/device/login-link", std::nullopt, std::nullopt, {}, true, {200, 201},
                       std::move(stop));
    auto url = jsonString(reply.object, "url");
    // A missing url, or one that is not http or https, is a bad response.
    if (!url || !isWebURL(*url)) throw APIError::badResponse("login-link: no url");
    return *url;
}

// MARK: recordings and chunks

std::string ServerAPI::chunkPath(std::string_view recordingID, std::string_view track, int64_t seq) {
    // The track is checked against the known set, so it can go into the path without encoding. For
    // id I, track T and seq 7 the path is "/api/v1/recordings/I/chunks/T/7".
    if (!RecorderTrack::known(track)) {
        throw APIError::badResponse("unknown track: " + percentEncoded(track));
    }
    if (seq < 0) throw APIError::badResponse("negative chunk number: " + std::to_string(seq));
    return recordingPath(recordingID, "/chunks/" + std::string(track) + "/" + std::to_string(seq));
}

ServerAPI::RecordingState ServerAPI::createRecording(std::string manifest, std::stop_token stop) {
    // The manifest goes out unchanged as the JSON body.
    Reply reply = call("POST", "/api/v1/recordings", std::move(manifest), std::nullopt, {}, true, {200, 201},
                       std::move(stop));
    return RecordingState(reply.object);
}

ServerAPI::RecordingState ServerAPI::postManifest(std::string_view recordingID, std::string manifest,
                                                  std::stop_token stop) {
    Reply reply = call("POST", recordingPath(recordingID, "/manifest"), std::move(manifest), std::nullopt, {},
                       true, {200, 201}, std::move(stop));
    return RecordingState(reply.object);
}

std::string ServerAPI::putChunk(std::string_view recordingID, std::string_view track, int64_t seq,
                                std::string data, std::string_view sha256, std::stop_token stop) {
    // Sent as a raw octet-stream body with its digest in X-Content-SHA256; a reply without
    // "status" counts as "stored".
    Reply reply = call("PUT", chunkPath(recordingID, track, seq), std::nullopt, std::move(data),
                       {{"X-Content-SHA256", std::string(sha256)}}, true, {200, 201}, std::move(stop));
    return jsonString(reply.object, "status").value_or("stored");
}

ServerAPI::ChunkList ServerAPI::chunks(std::string_view recordingID, std::stop_token stop) {
    Reply reply = call("GET", recordingPath(recordingID, "/chunks"), std::nullopt, std::nullopt, {}, true,
                       {200, 201}, std::move(stop));
    return ChunkList(reply.object);
}

ServerAPI::RecordingState ServerAPI::recording(std::string_view recordingID, std::stop_token stop) {
    Reply reply = call("GET", recordingPath(recordingID), std::nullopt, std::nullopt, {}, true, {200, 201},
                       std::move(stop));
    return RecordingState(reply.object);
}

std::string ServerAPI::discardRecording(std::string_view recordingID, std::stop_token stop) {
    try {
        Reply reply = call("DELETE", recordingPath(recordingID), std::nullopt, std::nullopt, {}, true,
                           {200, 201}, std::move(stop));
        return jsonString(reply.object, "status").value_or("discarded");
    } catch (const APIError& error) {
        // A 405 is retried later, and a 404 counts as already gone; any other error propagates.
        if (error.kind() == APIError::Kind::http && error.status() == 405) {
            throw APIError::later("сервер ещё не умеет удалять записи — повторю позже");
        }
        if (error.kind() == APIError::Kind::http && error.status() == 404) return "not_on_server";
        throw;
    }
}

std::optional<ServerAPI::LessonCheck> ServerAPI::confirmLesson(std::string_view recordingID,
                                                               std::string_view via, std::stop_token stop) {
    try {
        Reply reply =
            call("POST", recordingPath(recordingID, "/confirm-lesson"), requestBody(Json{{"via", via}}),
                 std::nullopt, {}, true, {200, 201}, std::move(stop));
        auto check = reply.object.find("lesson_check");
        return check == reply.object.end() ? std::nullopt : LessonCheck::fromReply(*check);
    } catch (const APIError& error) {
        if (error.kind() != APIError::Kind::http) throw;
        // The code must be exactly "no_recording" for a retry. Any other 404, or a 405, means no
        // check is available and yields nullopt.
        if (error.status() == 404 && error.code() == "no_recording") {
            throw APIError::later("запись ещё не на сервере — подтвержу позже");
        }
        if (error.status() == 404 || error.status() == 405) return std::nullopt;
        throw;
    }
}

void ServerAPI::processIncomplete(std::string_view recordingID, std::stop_token stop) {
    // The reply body is ignored; only a non-accepted status or a failure shows, as an APIError.
    call("POST", recordingPath(recordingID, "/process-incomplete"), std::nullopt, std::nullopt, {}, true,
         {200, 201}, std::move(stop));
}

} // namespace morvaglint::app
