#pragma once
// Subscribers to one kind of change of a model object, told in the order they subscribed.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace morvaglint::app {

// Thread: its owner's (connect, disconnect and emit on the owner's executor).
template <class... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;

    uint64_t connect(Slot slot) {
        slots_.emplace_back(++last_, std::move(slot));
        return last_;
    }
    void disconnect(uint64_t id) {
        std::erase_if(slots_, [id](const auto& entry) { return entry.first == id; });
    }
    // A slot may connect or disconnect others: this round tells those subscribed when it began.
    void emit(Args... args) const {
        const auto round = slots_;
        for (const auto& entry : round) entry.second(args...);
    }

private:
    std::vector<std::pair<uint64_t, Slot>> slots_;
    uint64_t last_ = 0;
};

} // namespace morvaglint::app
