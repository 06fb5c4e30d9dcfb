/*
 * Test helpers for a simulated audio setup on virtual time. SimRig owns a scheduler, a host clock
 * driven by it and simulated hardware built on both, so every delay in a test follows scheduler
 * advances. Members initialise in declaration order, which is why scheduler comes before clock and
 * clock before hw.
 */
#pragma once
// A simulated audio world on virtual time for the capture tests.
#include "recorder/devices/HostClock.h"
#include "recorder/devices/audio/simulated/SimAudioHardware.h"
#include "recorder/devices/dispatch/VirtualScheduler.h"

#include <string>

namespace morvaglint::recorder::testing {

inline StreamFormat floatFormat(uint32_t channels, bool nonInterleaved = false, double rate = 48000) {
    return StreamFormat{StreamFormat::linearPCM,
                        StreamFormat::flagIsFloat | (nonInterleaved ? StreamFormat::flagIsNonInterleaved : 0u), rate,
                        channels, 32};
}

// Signed integer 16-bit, packed: what a device that is not float delivers.
inline StreamFormat int16Format(uint32_t channels) {
    return StreamFormat{StreamFormat::linearPCM, 4 | 8, 48000, channels, 16};
}

struct SimRig {
    VirtualScheduler scheduler;
    SimHostClock clock{scheduler};
    SimAudioHardware hw{scheduler.queueFactory(), clock};

    // Each device's uid is its name plus "-uid", so "Speakers" yields "Speakers-uid". A mic gets
    // exactly one input stream of the given format.
    ObjectID addMic(const std::string& name, StreamFormat format = floatFormat(1), uint32_t transport = fourCC("bltn")) {
        SimDevice d;
        d.name = name;
        d.uid = name + "-uid";
        d.transport = transport;
        d.inputStreams = {format};
        return hw.addDevice(d);
    }
    // Any formats passed become the output device's own input streams, as a headset has.
    ObjectID addSpeakers(const std::string& name, std::vector<StreamFormat> inputs = {}) {
        SimDevice d;
        d.name = name;
        d.uid = name + "-uid";
        d.hasOutput = true;
        d.inputStreams = std::move(inputs);
        return hw.addDevice(d);
    }
};

} // namespace morvaglint::recorder::testing
