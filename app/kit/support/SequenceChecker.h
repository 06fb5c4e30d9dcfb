#pragma once
// The one check that an object is used on the executor it lives on; compiled out of release builds.
#include "app/kit/support/Executor.h"

#include <cassert>

namespace morvaglint::app {

// Thread: any (it only asks its executor).
class SequenceChecker {
public:
    explicit SequenceChecker(const Executor& executor) : executor_(executor) {}
    // Stops a debug build when called off the executor.
    void check() const { assert(executor_.isCurrent() && "called off the executor it lives on"); }

private:
    [[maybe_unused]] const Executor& executor_;
};

} // namespace morvaglint::app
