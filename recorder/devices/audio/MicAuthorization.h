#pragma once
#include <functional>

namespace morvaglint::recorder {

// The platform's microphone authorization. Any thread.
class MicAuthorization {
public:
    // 0 not determined, 1 restricted, 2 denied, 3 authorized; other values are possible and read as denied.
    static constexpr int notDetermined = 0, restricted = 1, denied = 2, authorized = 3;

    virtual ~MicAuthorization() = default;
    virtual int status() = 0;
    // Asks for access; `answer` is called exactly once, on a thread of the backend's choosing.
    virtual void request(std::function<void(bool granted)> answer) = 0;
};

} // namespace morvaglint::recorder
