#pragma once
// Property helpers over the audio hardware: the fallbacks and the one error of the capture layer.
#include "recorder/devices/audio/AudioHardware.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// Printed "<operation> failed: <reason>" with the backend's reason, or without one "<operation> failed:
// status <status>", followed by " '<code>'" when the status's four bytes are printable ASCII.
class CoreAudioError : public std::runtime_error {
public:
    CoreAudioError(std::string operation, Status status, std::optional<std::string> reason = std::nullopt);
    // With the hardware's reason for the status.
    CoreAudioError(AudioHardware& hw, std::string operation, Status status);
    const std::string& operation() const { return operation_; }
    Status status() const { return status_; }
    std::string description() const { return what(); }

private:
    std::string operation_;
    Status status_;
};

// Stateless reads and writes; any thread (the hardware is).
class CA {
public:
    static constexpr ObjectID system = AudioHardware::systemObject;

    explicit CA(AudioHardware& hardware) : hw(hardware) {}

    // The value, or CoreAudioError "get property" with the read's status.
    template <class T>
    T get(HwResult<T> read) {
        if (!read) throw CoreAudioError(hw, "get property", read.status());
        return std::move(*read);
    }

    // None when the read fails or gives 0.
    std::optional<ObjectID> defaultInput();
    std::optional<ObjectID> defaultOutput();
    // Throws CoreAudioError "set default device".
    void setDefault(bool input, ObjectID device);
    // The device's name, or "device <id>".
    std::string name(ObjectID device);
    std::optional<std::string> uid(ObjectID device);
    bool isAlive(ObjectID device);
    // "built-in", "bluetooth", "usb", "continuity", "aggregate", "virtual" or "other".
    std::string transport(ObjectID device);
    static std::string transportName(std::uint32_t code);
    // The first input stream's format. Throws "device has no input stream" (-1) or "get property".
    StreamFormat inputFormat(ObjectID device);
    // The input streams; empty when the read fails.
    std::vector<ObjectID> inputStreams(ObjectID device);
    // The sum of the input buffers' channel counts; 0 when unreadable.
    std::uint32_t inputChannels(ObjectID device);
    std::vector<ObjectID> devices();
    // The pid's process object, or 0.
    ObjectID processObject(std::int32_t pid);

    AudioHardware& hw;
};

} // namespace morvaglint::recorder
