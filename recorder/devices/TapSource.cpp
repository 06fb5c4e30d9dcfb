/*
 * Records system output through a process tap that excludes the given PIDs, placed in a private
 * aggregate device built around the default output. start() creates the tap, then the aggregate,
 * then an IOProcRunner reading the tap's buffer. teardown() undoes these steps for stop(), for the
 * destructor and for a start that fails after the tap exists.
 */
#include "recorder/devices/TapSource.h"

#include "recorder/devices/CA.h"

namespace morvaglint::recorder {

TapSource::TapSource(AudioHardware& hw, std::vector<int32_t> excluding, std::function<std::string()> newUUID)
    : hw_(hw), excludePIDs_(std::move(excluding)), newUUID_(std::move(newUUID)) {
    CA ca(hw_);
    if (auto output = ca.defaultOutput()) outputName_ = ca.name(*output);
    deviceName_ = nameFor(outputName_);
}

TapSource::~TapSource() { teardown(); }

std::string TapSource::nameFor(const std::optional<std::string>& outputName) {
    return outputName ? "system audio (output: " + *outputName + ")" : "system audio";
}

void TapSource::start(BatchCallback onBatch) {
    CA ca(hw_);

    TapDescription tap;
    tap.uuid = newUUID_();
    tap.name = tapName;
    for (int32_t pid : excludePIDs_) {
        // A process without an audio object has nothing to exclude.
        if (ObjectID process = ca.processObject(pid); process != 0) tap.excludedProcesses.push_back(process);
    }
    auto createdTap = hw_.createProcessTap(tap);
    // This throws before tapID_ is set, so nothing needs undoing yet.
    if (!createdTap) throw CoreAudioError(hw_, "create process tap", createdTap.status());
    tapID_ = *createdTap;

    try {
        AggregateDescription aggregate;
        aggregate.name = aggregateName;
        // A second call to newUUID_, so the aggregate's uid differs from the tap's.
        aggregate.uid = aggregateUIDPrefix + newUUID_();
        aggregate.isPrivate = true;
        aggregate.stacked = false;
        aggregate.tapAutoStart = false;
        aggregate.taps.push_back({tap.uuid, true});
        const std::optional<ObjectID> output = ca.defaultOutput();
        bool outputHasInput = false;
        if (output) {
            if (auto uid = ca.uid(*output)) {
                aggregate.masterUID = *uid;
                aggregate.subdeviceUIDs.push_back(*uid);
                outputHasInput = !ca.inputStreams(*output).empty();
            }
        }

        auto createdAggregate = hw_.createAggregateDevice(aggregate);
        if (!createdAggregate) throw CoreAudioError(hw_, "create aggregate device", createdAggregate.status());
        aggregateID_ = *createdAggregate;

        const StreamFormat format = ca.get(hw_.tapFormat(tapID_));
        auto runner = std::make_unique<IOProcRunner>(hw_, aggregateID_, format, queueLabel);
        // The tap's stream follows the output device's own input streams.
        const auto streams = ca.inputStreams(aggregateID_).size();
        // An aggregate's input streams are its subdevice's followed by the tap's, so the tap is
        // the last one. An output with one input stream gives 2 streams and index 1; an output
        // with none gives 1 stream and index 0.
        runner->bufferIndex = streams >= 1 ? static_cast<int>(streams - 1) : 0;
        // With an input-capable output, fewer than 2 streams means the tap's stream is absent.
        if (outputHasInput && streams < 2) {
            throw CoreAudioError("tap stream not found in the aggregate device", -1);
        }
        runner->start(std::move(onBatch));
        runner_ = std::move(runner);

        // Output details are recorded only once the runner is running.
        if (output) {
            outputName_ = ca.name(*output);
            outputDeviceID_ = *output;
        } else {
            outputName_.reset();
            outputDeviceID_.reset();
        }
        deviceName_ = nameFor(outputName_);
    } catch (...) {
        teardown();
        throw;
    }
}

void TapSource::stop() { teardown(); }

void TapSource::teardown() {
    // The runner goes first, so no callback runs while the aggregate and then the tap are
    // destroyed. The zeroed ids make a repeat call do nothing.
    if (runner_) runner_->release();
    runner_.reset();
    if (aggregateID_ != 0) hw_.destroyAggregateDevice(aggregateID_);
    if (tapID_ != 0) hw_.destroyProcessTap(tapID_);
    tapID_ = 0;
    aggregateID_ = 0;
}

} // namespace morvaglint::recorder
