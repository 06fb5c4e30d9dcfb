#pragma once
#include "recorder/devices/audio/MicAuthorization.h"
#include "recorder/devices/dispatch/Executor.h"

#include <functional>
#include <mutex>
#include <optional>

namespace morvaglint::recorder {

// A scripted microphone authorization. Any thread; answers come on the queue given at construction.
class SimMicAuthorization final : public MicAuthorization {
public:
    explicit SimMicAuthorization(Executor& answerQueue, int status = authorized);

    int status() override;
    void request(std::function<void(bool granted)> answer) override;

    void setStatus(int status);
    // Requests are answered after `delay` seconds (a grant also sets the status to authorized, a refusal
    // to denied); with no answer set they stay unanswered.
    void answer(bool granted, double delay = 0);
    void neverAnswer();
    int requests() const;
    int answers() const;

private:
    Executor& queue_;
    mutable std::mutex mutex_;
    int status_;
    std::optional<bool> grant_;
    double delay_ = 0;
    int requests_ = 0;
    int answers_ = 0;
};

} // namespace morvaglint::recorder
