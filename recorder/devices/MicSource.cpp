/*
 * Wraps one input device as an AudioSource. The device's name and transport are read once at
 * construction. start() builds an IOProcRunner on the device's current input format and hands it
 * the batch callback; stop() releases and drops it. The static helpers map the platform's
 * microphone authorization onto Permission, and rawValue and parsePermission convert Permission to
 * and from text.
 */
#include "recorder/devices/MicSource.h"

#include "recorder/core/RawValue.h"
#include "recorder/devices/CA.h"

#include <array>

namespace morvaglint::recorder {

MicSource::MicSource(AudioHardware& hw, ObjectID device)
    : hw_(hw), deviceID_(device), deviceName_(CA(hw).name(device)), transport_(CA(hw).transport(device)) {}

MicSource::~MicSource() { stop(); }

void MicSource::start(BatchCallback onBatch) {
    const StreamFormat format = CA(hw_).inputFormat(deviceID_);
    auto runner = std::make_unique<IOProcRunner>(hw_, deviceID_, format, queueLabel);
    // runner_ is assigned only after start returns, so if start throws, the new runner is
    // destroyed here and runner_ keeps its previous value.
    runner->start(std::move(onBatch));
    runner_ = std::move(runner);
}

void MicSource::stop() {
    if (!runner_) return;
    // The runner is released before the reset. The null check makes repeated stops, including the
    // destructor's, do nothing.
    runner_->release();
    runner_.reset();
}

MicSource::Permission MicSource::permission(MicAuthorization& authorization) {
    switch (authorization.status()) {
    case MicAuthorization::notDetermined: return Permission::notDetermined;
    case MicAuthorization::restricted: return Permission::restricted;
    case MicAuthorization::authorized: return Permission::authorized;
    default: return Permission::denied;
    }
}

void MicSource::requestPermission(MicAuthorization& authorization, std::function<void(bool granted)> answer) {
    authorization.request(std::move(answer));
}

std::string_view rawValue(MicSource::Permission permission) {
    switch (permission) {
    case MicSource::Permission::authorized: return "authorized";
    case MicSource::Permission::notDetermined: return "not_determined";
    case MicSource::Permission::denied: return "denied";
    case MicSource::Permission::restricted: return "restricted";
    }
    return "denied";
}

std::optional<MicSource::Permission> parsePermission(std::string_view raw) {
    using Permission = MicSource::Permission;
    static constexpr std::array all{Permission::authorized, Permission::notDetermined, Permission::denied,
                                    Permission::restricted};
    return parseRawValue<Permission>(raw, all);
}

} // namespace morvaglint::recorder
