#pragma once
// One visitor out of several lambdas, for std::visit over a variant's cases.

namespace morvaglint::app {

template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace morvaglint::app
