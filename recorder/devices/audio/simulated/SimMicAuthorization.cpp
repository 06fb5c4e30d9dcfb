/*
 * A scripted microphone permission for tests. Status, scripted answer and counters sit behind one
 * mutex, and request() either leaves the answer unsent or posts it to the answer queue after the
 * scripted delay.
 */
#include "recorder/devices/audio/simulated/SimMicAuthorization.h"

namespace morvaglint::recorder {

SimMicAuthorization::SimMicAuthorization(Executor& answerQueue, int status) : queue_(answerQueue), status_(status) {}

int SimMicAuthorization::status() {
    std::lock_guard lock(mutex_);
    return status_;
}

void SimMicAuthorization::setStatus(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void SimMicAuthorization::answer(bool granted, double delay) {
    std::lock_guard lock(mutex_);
    grant_ = granted;
    delay_ = delay;
}

void SimMicAuthorization::neverAnswer() {
    std::lock_guard lock(mutex_);
    grant_.reset();
}

// Every call is counted, even one never answered; the granted value is copied now, so a later
// answer() or neverAnswer() does not change a request already posted.
void SimMicAuthorization::request(std::function<void(bool granted)> answer) {
    std::lock_guard lock(mutex_);
    ++requests_;
    if (!grant_) return;
    const bool granted = *grant_;
    queue_.asyncAfter(delay_, [this, granted, answer = std::move(answer)] {
        {
            std::lock_guard inner(mutex_);
            status_ = granted ? authorized : denied;
            ++answers_;
        }
        // Runs outside the lock, so the callback may call status() or answers() without
        // deadlocking.
        answer(granted);
    });
}

int SimMicAuthorization::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int SimMicAuthorization::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

} // namespace morvaglint::recorder
