#pragma once
#include <memory>

namespace morvaglint::recorder {

// A registration with the platform (a property listener, power notifications). Destroying it
// unregisters; afterwards no new callback starts.
class Registration {
public:
    virtual ~Registration() = default;
};

} // namespace morvaglint::recorder
