#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::testing {

// One running stand-in of the web service on a free loopback port, for one test. It is stopped (SIGTERM,
// then SIGKILL after 5 s) and reaped when the object goes; should the test process die first, the stand-in
// ends with its standard input. Thread: the test's; not shared.
class StandInService {
public:
    struct Reply {
        int status = 0;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };

    // `extraArgs` are more command-line options, e.g. {"--prefix", "/svc"} or {"--state", dir}.
    explicit StandInService(std::vector<std::string> extraArgs = {}, bool quiet = true);
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:<port>" followed by the --prefix, if one was given.
    std::string baseURL() const;

    // One plain HTTP/1.1 exchange (Connection: close). Throws std::runtime_error when no reply arrives.
    Reply request(std::string_view method, std::string_view path, std::string_view body = {},
                  const std::map<std::string, std::string>& headers = {}) const;

    // A control call, `path` relative to /_control/ ("reset", "faults", "recordings/<id>/forget"). A null
    // body sends none. Returns the reply's JSON; throws std::runtime_error for a status of 300 or more.
    nlohmann::json control(std::string_view method, std::string_view path,
                           const nlohmann::json& body = nullptr) const;

    std::string token(std::string_view deviceID = {}) const;  // a fresh device token
    void advanceClock(double seconds) const;
    nlohmann::json journal() const;  // the request journal's entries

private:
    void stop();

    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
};

}  // namespace morvaglint::testing
