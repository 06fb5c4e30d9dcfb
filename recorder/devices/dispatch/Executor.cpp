/*
 * Group counts jobs under a mutex and wakes waiters when the count returns to 0; the group
 * overload of async wraps a task so that it leaves the group after running.
 */
#include "recorder/devices/dispatch/Executor.h"

#include <cassert>
#include <chrono>

namespace morvaglint::recorder {

void Group::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void Group::leave() {
    std::lock_guard lock(mutex_);
    assert(count_ > 0 && "Group::leave without enter");
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
}

int Group::pending() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool Group::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    // A negative timeout becomes 0, which only checks the count; the predicate also covers
    // spurious wakeups.
    const auto timeout = std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0);
    return zero_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

void Executor::async(Group& group, std::function<void()> task) {
    // Entering before posting keeps wait() from seeing 0 before the job ran; the group is held by
    // reference and must outlive the job.
    group.enter();
    async([&group, task = std::move(task)] {
        task();
        group.leave();
    });
}

} // namespace morvaglint::recorder
