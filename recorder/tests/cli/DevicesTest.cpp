/*
 * Checks that Devices::info gathers the default input and output, the microphone permission and
 * the processes using the microphone from a simulated rig into one JSON object, and that
 * Devices::printHuman turns such an object into four text lines. DeviceWorld holds the rig, a
 * queue for authorization answers and the simulated microphone authorization, and passes ownPID so
 * that the recorder's own process is left out. The second test covers the fallbacks: nothing set
 * up, a format that cannot be read, and an object with keys missing.
 */
#include "recorder/cli/Devices.h"

#include "devices/SimRig.h"
#include "recorder/core/SystemInfo.h"
#include "recorder/devices/audio/simulated/SimMicAuthorization.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// The pid that info() treats as the recorder itself; the first test registers a process under it
// and expects it to be absent from mic_users.
constexpr int32_t ownPID = 4242;

struct DeviceWorld {
    SimRig rig;
    // The microphone member is built from *answers, so answers has to be declared before it:
    // members are initialized in declaration order.
    std::unique_ptr<Executor> answers = rig.scheduler.makeQueue("answers");
    SimMicAuthorization microphone{*answers};

    // Reads the rig's hardware and the microphone afresh on each call, so the second test sees the
    // device it adds between calls.
    Json info() { return Devices::info(rig.hw, microphone, ownPID); }
    // Static because printHuman needs only the JSON, which lets a test format an object that
    // info() never produced.
    static std::string human(const Json& info) {
        std::ostringstream out;
        Devices::printHuman(info, out);
        return out.str();
    }
};

} // namespace

TEST(Devices, DefaultsPermissionAndMicrophoneUsers) {
    DeviceWorld w;
    const ObjectID mic = w.rig.addMic("USB Mic", floatFormat(2, false, 44100), fourCC("usb "));
    const ObjectID speakers = w.rig.addSpeakers("Headphones");
    w.rig.hw.setDefault(DefaultDevice::input, mic);
    w.rig.hw.setDefault(DefaultDevice::output, speakers);
    // Only 900 and 901 end up in mic_users. 902 has its third field false, ownPID is matched by
    // pid, and 903 is left out by its bundle id even though its pid differs.
    w.rig.hw.addProcess({900, "zoom", true, true, SimSignal::zeros()});
    w.rig.hw.addProcess({901, std::nullopt, true, false, SimSignal::zeros()});
    w.rig.hw.addProcess({902, "firefox", false, true, SimSignal::zeros()});  // plays only
    w.rig.hw.addProcess({ownPID, "morvaglint-recorder", true, false, SimSignal::zeros()});
    w.rig.hw.addProcess({903, "app.morvaglint.recorder", true, false, SimSignal::zeros()});

    const Json info = w.info();
    // The input carries channels and sample_rate but the output does not. The fourCC "usb " comes
    // back trimmed to "usb", and a device added without a transport reports "built-in". A missing
    // bundle id is written as null, and model and os come from SystemInfo so that the test does
    // not hard-code them.
    EXPECT_EQ(info, Json({{"default_input", {{"id", mic}, {"name", "USB Mic"}, {"transport", "usb"}, {"channels", 2},
                                              {"sample_rate", 44100.0}}},
                          {"default_output", {{"id", speakers}, {"name", "Headphones"}, {"transport", "built-in"}}},
                          {"mic_permission", "authorized"},
                          {"mic_users", Json::array({Json{{"bundle_id", "zoom"}, {"pid", 900}},
                                                     Json{{"bundle_id", nullptr}, {"pid", 901}}})},
                          {"model", SystemInfo::model()},
                          {"os", SystemInfo::osVersion()}}));
    // The float type is pinned on its own, because the human text relies on it to print "44100.0
    // Hz" where an integer rate prints "0 Hz".
    EXPECT_TRUE(info["default_input"]["sample_rate"].is_number_float());
    // A mic user with a null bundle id is printed as "pid 901".
    EXPECT_EQ(DeviceWorld::human(info), "input:  USB Mic (usb, 2 ch, 44100.0 Hz)\n"
                                        "output: Headphones (built-in)\n"
                                        "microphone permission: authorized\n"
                                        "apps using the microphone (recorder excluded): zoom, pid 901\n");
}

// With no devices and permission denied, both defaults are null and mic_users is an empty array.
// The text then falls back to "none", "-", 0 ch and 0 Hz.
TEST(Devices, FallbacksWhenNothingCanBeRead) {
    DeviceWorld w;
    w.microphone.setStatus(MicAuthorization::denied);
    Json info = w.info();
    EXPECT_TRUE(info["default_input"].is_null());
    EXPECT_TRUE(info["default_output"].is_null());
    EXPECT_EQ(info["mic_users"], Json::array());
    EXPECT_EQ(DeviceWorld::human(info), "input:  none (-, 0 ch, 0 Hz)\n"
                                        "output: none (-)\n"
                                        "microphone permission: denied\n"
                                        "apps using the microphone (recorder excluded): none\n");

    // An input whose format cannot be read: the integer 0.
    const ObjectID mic = w.rig.addMic("Broken Mic");
    w.rig.hw.setDefault(DefaultDevice::input, mic);
    // Failing the streamFormat step with -1 makes the format read fail for the default input set
    // just above.
    w.rig.hw.fail(SimStep::streamFormat, -1);
    info = w.info();
    // An integer 0 rather than 0.0, which is why the line below ends in "0 Hz" rather than "0.0
    // Hz".
    EXPECT_TRUE(info["default_input"]["sample_rate"].is_number_integer());
    EXPECT_EQ(info["default_input"]["sample_rate"], 0);
    EXPECT_TRUE(DeviceWorld::human(info).starts_with("input:  Broken Mic (built-in, 1 ch, 0 Hz)\n"));

    // A devices object from elsewhere with keys missing prints the defaults.
    EXPECT_EQ(DeviceWorld::human(Json{{"default_input", {{"name", "X"}}}, {"mic_users", Json::array({Json{{"pid", 7}}})}}),
              "input:  X (-, 0 ch, 0 Hz)\noutput: none (-)\nmicrophone permission: ?\n"
              "apps using the microphone (recorder excluded): pid 7\n");
}
