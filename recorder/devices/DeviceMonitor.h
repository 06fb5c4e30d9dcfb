#pragma once
// Turns the audio hardware's property notifications into the few changes the live recorder rebuilds for.
#include "recorder/devices/audio/AudioHardware.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace morvaglint::recorder {

// Lives on its queue (the capture queue): start, stop, watch and unwatch are called there, and every
// change is delivered there.
class DeviceMonitor {
public:
    struct Change {
        enum class Kind { deviceGone, formatChanged, defaultInput, defaultOutput, deviceList };
        Kind kind;
        ObjectID device = 0;  // deviceGone and formatChanged only

        static Change deviceGone(ObjectID id) { return {Kind::deviceGone, id}; }
        static Change formatChanged(ObjectID id) { return {Kind::formatChanged, id}; }
        static Change defaultInput() { return {Kind::defaultInput, 0}; }
        static Change defaultOutput() { return {Kind::defaultOutput, 0}; }
        static Change deviceList() { return {Kind::deviceList, 0}; }
        bool operator==(const Change&) const = default;
    };

    DeviceMonitor(AudioHardware& hardware, Executor& queue, std::function<void(Change)> onChange);
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // The default input, default output, default system output and device list listeners, once.
    void start();
    // Liveness, nominal rate and input layout of one device, once per device. The entry is kept even
    // when every registration was refused.
    void watch(ObjectID device);
    void unwatch(ObjectID device);
    // Unregisters everything, so start() works again.
    void stop();

private:
    struct Shared {
        AudioHardware& hardware;
        std::function<void(Change)> onChange;
    };
    // Registrations made; refused ones are left out.
    using Registrations = std::vector<std::unique_ptr<Registration>>;
    void add(Registrations& into, ObjectID object, Listenable property, std::function<void(Shared&)> action);

    Executor& queue_;
    // Listeners hold it weakly: one that fires after the monitor is gone does nothing.
    std::shared_ptr<Shared> shared_;
    Registrations systemListeners_;
    std::map<ObjectID, Registrations> deviceListeners_;
};

} // namespace morvaglint::recorder
