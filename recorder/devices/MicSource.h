/*
 * A microphone AudioSource whose runner exists only between start() and stop(), together with the
 * Permission states and their text form.
 */
#pragma once
// One input device, the recorder's "local_mic".
#include "recorder/devices/AudioSource.h"
#include "recorder/devices/IOProcRunner.h"
#include "recorder/devices/audio/MicAuthorization.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::recorder {

// Threads as AudioSource.
class MicSource final : public AudioSource {
public:
    enum class Permission { authorized, notDetermined, denied, restricted };
    // Label given to IOProcRunner for the queue its input callback runs on.
    static constexpr const char* queueLabel = "morvaglint.io.mic";

    MicSource(AudioHardware& hw, ObjectID device);
    ~MicSource() override;

    std::string deviceName() const override { return deviceName_; }
    ObjectID deviceID() const override { return deviceID_; }
    const std::string& transport() const { return transport_; }
    void start(BatchCallback onBatch) override;
    void stop() override;
    // Null before start(), after stop() and after a start() that threw; otherwise the runner this
    // source owns.
    const IOProcRunner* runner() const { return runner_.get(); }

    static Permission permission(MicAuthorization& authorization);
    // The answer comes on a thread of the platform's choosing.
    static void requestPermission(MicAuthorization& authorization, std::function<void(bool granted)> answer);

private:
    AudioHardware& hw_;
    const ObjectID deviceID_;
    // deviceName_ and transport_ are fixed at construction, so a later rename of the device is not
    // reflected.
    const std::string deviceName_;
    const std::string transport_;
    std::unique_ptr<IOProcRunner> runner_;
};

std::string_view rawValue(MicSource::Permission permission);
std::optional<MicSource::Permission> parsePermission(std::string_view raw);

} // namespace morvaglint::recorder
