/*
 * Registers hardware property listeners that run on the monitor's queue and turns each
 * notification into a Change for onChange. System-wide listeners come from start and per-device
 * ones from watch. Each is kept as a Registration the monitor owns, so clearing or erasing the
 * registrations (unwatch, stop, destruction) ends that listening. Listeners reach the hardware and
 * the callback only through a weak pointer to the shared part.
 */
#include "recorder/devices/DeviceMonitor.h"

#include <cassert>

namespace morvaglint::recorder {

DeviceMonitor::DeviceMonitor(AudioHardware& hardware, Executor& queue, std::function<void(Change)> onChange)
    : queue_(queue), shared_(std::make_shared<Shared>(Shared{hardware, std::move(onChange)})) {}

DeviceMonitor::~DeviceMonitor() = default;

void DeviceMonitor::add(Registrations& into, ObjectID object, Listenable property, std::function<void(Shared&)> action) {
    // Each listener captures only the weak pointer, so one firing after the monitor is destroyed
    // finds nothing and returns.
    std::weak_ptr<Shared> weak = shared_;
    auto registration = shared_->hardware.listen(object, property, queue_, [weak, action = std::move(action)] {
        if (auto shared = weak.lock()) action(*shared);
    });
    // A refused registration comes back null and is not stored.
    if (registration) into.push_back(std::move(registration));
}

void DeviceMonitor::start() {
    assert(queue_.isCurrent());
    // A non-empty list means already started. If every registration was refused, the list stays
    // empty and a later start tries again.
    if (!systemListeners_.empty()) return;
    const ObjectID system = AudioHardware::systemObject;
    auto raise = [](Change change) { return [change](Shared& shared) { shared.onChange(change); }; };
    add(systemListeners_, system, Listenable::defaultInput, raise(Change::defaultInput()));
    add(systemListeners_, system, Listenable::defaultOutput, raise(Change::defaultOutput()));
    // The system output listener raises the same defaultOutput change, so consumers see one kind
    // for either default.
    add(systemListeners_, system, Listenable::defaultSystemOutput, raise(Change::defaultOutput()));
    add(systemListeners_, system, Listenable::deviceList, raise(Change::deviceList()));
}

void DeviceMonitor::watch(ObjectID device) {
    assert(queue_.isCurrent());
    // A second watch of the same device is ignored, even when its first registrations were all
    // refused.
    if (deviceListeners_.contains(device)) return;
    // operator[] creates the entry before any add, which is why the entry exists even with no
    // accepted registration.
    Registrations& registrations = deviceListeners_[device];
    // Liveness is read afresh: the notification alone does not say which way it changed.
    add(registrations, device, Listenable::deviceAlive, [device](Shared& shared) {
        auto alive = shared.hardware.alive(device);
        if (!alive || *alive == 0) shared.onChange(Change::deviceGone(device));
    });
    add(registrations, device, Listenable::nominalSampleRate,
        [device](Shared& shared) { shared.onChange(Change::formatChanged(device)); });
    add(registrations, device, Listenable::inputStreamConfiguration,
        [device](Shared& shared) { shared.onChange(Change::formatChanged(device)); });
}

void DeviceMonitor::unwatch(ObjectID device) {
    assert(queue_.isCurrent());
    // Erasing the entry destroys its registrations; an unwatched device is a no-op.
    deviceListeners_.erase(device);
}

void DeviceMonitor::stop() {
    assert(queue_.isCurrent());
    systemListeners_.clear();
    deviceListeners_.clear();
}

} // namespace morvaglint::recorder
