#pragma once
// The system's audio output, every process but the excluded ones, through a process tap inside a private
// aggregate device: the recorder's "remote_audio".
#include "recorder/devices/AudioSource.h"
#include "recorder/devices/IOProcRunner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// Threads as AudioSource.
class TapSource final : public AudioSource {
public:
    static constexpr const char* queueLabel = "morvaglint.io.remote";
    static constexpr const char* tapName = "Morvaglint remote_audio";
    static constexpr const char* aggregateName = "Morvaglint system audio";
    static constexpr const char* aggregateUIDPrefix = "app.morvaglint.tap.";

    // newUUID gives a fresh UUID in canonical text form for each call.
    TapSource(AudioHardware& hw, std::vector<std::int32_t> excluding, std::function<std::string()> newUUID);
    ~TapSource() override;

    std::string deviceName() const override { return deviceName_; }
    ObjectID deviceID() const override { return aggregateID_; }
    // Throws CoreAudioError; a failed start leaves no tap and no aggregate device behind.
    void start(BatchCallback onBatch) override;
    void stop() override;

    const std::optional<std::string>& outputName() const { return outputName_; }
    std::optional<ObjectID> outputDeviceID() const { return outputDeviceID_; }
    const std::vector<std::int32_t>& excludePIDs() const { return excludePIDs_; }
    ObjectID tapID() const { return tapID_; }
    ObjectID aggregateID() const { return aggregateID_; }
    const IOProcRunner* runner() const { return runner_.get(); }

private:
    void teardown();
    static std::string nameFor(const std::optional<std::string>& outputName);

    AudioHardware& hw_;
    const std::vector<std::int32_t> excludePIDs_;
    const std::function<std::string()> newUUID_;
    std::string deviceName_;
    std::optional<std::string> outputName_;
    std::optional<ObjectID> outputDeviceID_;
    ObjectID tapID_ = 0;
    ObjectID aggregateID_ = 0;
    std::unique_ptr<IOProcRunner> runner_;
};

} // namespace morvaglint::recorder
