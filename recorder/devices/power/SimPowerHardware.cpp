/*
 * Simulates system power notifications and idle-sleep assertions for tests. All bookkeeping lives
 * in one State behind one mutex, so registrations, queued handler calls and the inspection getters
 * all read and write the same record. registerSystemPower stores the queue, the handler and an
 * active flag under a new id. send posts one task per registered client to that client's queue,
 * and each task checks the flag before calling the handler. The AllowPowerChange passed to the
 * handler records one Acknowledgement, noting whether it came before or after the handler
 * returned. Assertions are kept by id, so tests can read which were granted, refused or released
 * without being held.
 */
#include "recorder/devices/power/SimPowerHardware.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace morvaglint::recorder {

// Owned through a shared_ptr; registrations and queued tasks keep only weak_ptrs, so one that
// outlives the SimPowerHardware finds the state gone and leaves it alone.
struct SimPowerHardware::State {
    struct Client {
        Executor* queue;
        std::shared_ptr<Handler> handler;
        // Shared with the PowerRegistration, which sets it false on destruction, so tasks already
        // posted but not yet run skip the handler.
        std::shared_ptr<std::atomic<bool>> active;
    };
    mutable std::mutex mutex;
    std::map<uint64_t, Client> clients;
    uint64_t nextClient = 1;
    // Counts every accepted registration and never goes down, unlike clients.size(), which drops
    // as registrations are destroyed.
    int registrations = 0;
    bool refuseRegistration = false;
    bool refuseAssertions = false;
    uint32_t nextAssertion = 1;
    // Granted ids and their reasons; reasons below logs every request, refused ones included.
    std::map<uint32_t, std::string> held;
    std::vector<std::string> reasons;
    // Counts releases of ids that were not held, either never granted or already released.
    int badReleases = 0;
    std::vector<Acknowledgement> acks;
};

class SimPowerHardware::PowerRegistration final : public Registration {
public:
    PowerRegistration(std::weak_ptr<State> state, uint64_t id, std::shared_ptr<std::atomic<bool>> active)
        : state_(std::move(state)), id_(id), active_(std::move(active)) {}
    // The flag is cleared before the state is looked up, so pending tasks stop even when the state
    // is already gone.
    ~PowerRegistration() override {
        *active_ = false;
        if (auto state = state_.lock()) {
            std::lock_guard lock(state->mutex);
            state->clients.erase(id_);
        }
    }

private:
    std::weak_ptr<State> state_;
    uint64_t id_;
    std::shared_ptr<std::atomic<bool>> active_;
};

SimPowerHardware::SimPowerHardware() : state_(std::make_shared<State>()) {}
SimPowerHardware::~SimPowerHardware() = default;

std::unique_ptr<Registration> SimPowerHardware::registerSystemPower(Executor& queue, Handler handler) {
    std::lock_guard lock(state_->mutex);
    if (state_->refuseRegistration) return nullptr;
    const uint64_t id = state_->nextClient++;
    auto active = std::make_shared<std::atomic<bool>>(true);
    // The handler sits behind a shared_ptr so each posted task shares the one object. Only a
    // pointer to the queue is stored, so the queue must outlive the registration.
    state_->clients.emplace(id, State::Client{&queue, std::make_shared<Handler>(std::move(handler)), active});
    ++state_->registrations;
    return std::make_unique<PowerRegistration>(state_, id, std::move(active));
}

void SimPowerHardware::send(PowerMessage message) {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, client] : state_->clients) {
        // A weak reference keeps a pending task from holding the State alive after its owner is
        // destroyed.
        std::weak_ptr<State> weak = state_;
        client.queue->async([weak, message, handler = client.handler, active = client.active] {
            if (!*active) return;
            // returned turns true only once the handler has returned. An AllowPowerChange called
            // inside the handler records false; one called later, for example from another task,
            // records true.
            auto returned = std::make_shared<bool>(false);
            auto acknowledged = std::make_shared<bool>(false);
            (*handler)(message, [weak, message, returned, acknowledged] {
                // Only the first call records anything, matching the rule that further calls do
                // nothing more.
                if (*acknowledged) return;
                *acknowledged = true;
                if (auto state = weak.lock()) {
                    // The task does not hold the state mutex while the handler runs, so an
                    // acknowledgement made from inside the handler can take it here.
                    std::lock_guard inner(state->mutex);
                    state->acks.push_back({message, *returned});
                }
            });
            *returned = true;
        });
    }
}

// Each trigger sends one message to every client registered at the moment of the call.
void SimPowerHardware::canSleep() { send(PowerMessage::canSystemSleep); }
void SimPowerHardware::sleep() { send(PowerMessage::systemWillSleep); }
void SimPowerHardware::wake() { send(PowerMessage::systemHasPoweredOn); }

void SimPowerHardware::refuseRegistration(bool refuse) {
    std::lock_guard lock(state_->mutex);
    state_->refuseRegistration = refuse;
}

void SimPowerHardware::refuseAssertions(bool refuse) {
    std::lock_guard lock(state_->mutex);
    state_->refuseAssertions = refuse;
}

std::optional<uint32_t> SimPowerHardware::createIdleSleepAssertion(const std::string& reason) {
    std::lock_guard lock(state_->mutex);
    state_->reasons.push_back(reason);
    // The reason is logged before the refusal check, so assertionReasons also lists requests that
    // got nothing.
    if (state_->refuseAssertions) return std::nullopt;
    // Ids start at 1 and only go up, so a released id is never handed out again.
    const uint32_t id = state_->nextAssertion++;
    state_->held.emplace(id, reason);
    return id;
}

void SimPowerHardware::releaseAssertion(uint32_t id) {
    std::lock_guard lock(state_->mutex);
    // erase returns 0 for an id not in held, which is counted as a bad release.
    if (!state_->held.erase(id)) ++state_->badReleases;
}

// Returns a copy taken under the lock, in the order the acknowledgements were made.
std::vector<SimPowerHardware::Acknowledgement> SimPowerHardware::acknowledgements() const {
    std::lock_guard lock(state_->mutex);
    return state_->acks;
}

int SimPowerHardware::registrations() const {
    std::lock_guard lock(state_->mutex);
    return state_->registrations;
}

int SimPowerHardware::activeRegistrations() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->clients.size());
}

int SimPowerHardware::heldAssertions() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->held.size());
}

std::vector<std::string> SimPowerHardware::assertionReasons() const {
    std::lock_guard lock(state_->mutex);
    return state_->reasons;
}

int SimPowerHardware::badReleases() const {
    std::lock_guard lock(state_->mutex);
    return state_->badReleases;
}

} // namespace morvaglint::recorder
