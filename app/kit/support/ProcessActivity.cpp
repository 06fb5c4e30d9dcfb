/*
 * Keeps the held activity's reason under a mutex, so any thread may begin, end or read it; begin
 * replaces any reason already held.
 */
#include "app/kit/support/ProcessActivity.h"

namespace morvaglint::app {

void RecordedProcessActivity::begin(const std::string& reason) {
    std::lock_guard guard(lock_);
    reason_ = reason;
}

void RecordedProcessActivity::end() {
    std::lock_guard guard(lock_);
    reason_.reset();
}

std::optional<std::string> RecordedProcessActivity::reason() const {
    std::lock_guard guard(lock_);
    return reason_;
}

} // namespace morvaglint::app
