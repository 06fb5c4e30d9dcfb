/*
 * Tests the CA wrapper against the simulated rig. It covers error text built from an operation, a
 * status and an optional reason; transport codes mapped to names; reads that fall back to a
 * default when a device or property read fails; and the two calls, input format and set default,
 * that throw CoreAudioError instead.
 */
#include "recorder/devices/CA.h"

#include "SimRig.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

TEST(CoreAudioError, PrintsTheReasonOrElseTheStatusAndItsCodeWhenPrintable) {
    struct Case {
        const char* what;
        Status status;
        const char* text;
        std::optional<std::string> reason = std::nullopt;
    };
    // A reason replaces the status in the text. Without one, the text shows the status number and,
    // when all four of its bytes are printable, those bytes quoted in order from the top byte.
    for (const Case& c : {
             Case{"create process tap", 6,
                  "create process tap failed: cannot connect to the sound server: Connection refused",
                  "cannot connect to the sound server: Connection refused"},
             Case{"start device", 5, "start device failed: No such entity", "No such entity"},
             Case{"get property", 560947818, "get property failed: status 560947818 '!obj'"},
             Case{"start device", fourCC("stop"), "start device failed: status 1937010544 'stop'"},
             Case{"get property", -50, "get property failed: status -50"},
             Case{"create IOProc", 1, "create IOProc failed: status 1"},
             Case{"set default device", 0x7E7E7E7F, "set default device failed: status 2122219135"},
             Case{"x", 0x20202020, "x failed: status 538976288 '    '"},
             Case{"device has no input stream", -1, "device has no input stream failed: status -1"},
         }) {
        const CoreAudioError e(c.what, c.status, c.reason);
        EXPECT_EQ(e.description(), c.text);
        EXPECT_EQ(e.operation(), c.what);
        EXPECT_EQ(e.status(), c.status);
    }
}

TEST(CA, TransportNames) {
    struct Case {
        const char* code;
        const char* name;
    };
    // Unknown codes, including the near miss 'usb_', are named other. The two bluetooth codes
    // share a name, as do the two continuity codes.
    for (const Case& c : {Case{"bltn", "built-in"}, Case{"blue", "bluetooth"}, Case{"blea", "bluetooth"},
                          Case{"usb ", "usb"}, Case{"usb_", "other"}, Case{"ccwd", "continuity"},
                          Case{"ccwl", "continuity"}, Case{"grup", "aggregate"}, Case{"virt", "virtual"},
                          Case{"hdmi", "other"}, Case{"othr", "other"}}) {
        // Packs the four characters with the first one in the top byte.
        const uint32_t code = uint32_t(uint8_t(c.code[0])) << 24 | uint32_t(uint8_t(c.code[1])) << 16 |
                              uint32_t(uint8_t(c.code[2])) << 8 | uint8_t(c.code[3]);
        EXPECT_EQ(CA::transportName(code), c.name) << c.code;
    }
}

TEST(CA, ReadsFallBackInsteadOfFailing) {
    SimRig rig;
    CA ca(rig.hw);
    // No devices at all: no defaults (never 0), nothing listed.
    EXPECT_EQ(ca.defaultInput(), std::nullopt);
    EXPECT_EQ(ca.defaultOutput(), std::nullopt);
    EXPECT_TRUE(ca.devices().empty());

    const ObjectID usb = rig.addMic("USB Mic", floatFormat(2), fourCC("usb "));
    rig.hw.setDefault(DefaultDevice::input, usb);
    EXPECT_EQ(ca.defaultInput(), usb);
    EXPECT_EQ(ca.name(usb), "USB Mic");
    EXPECT_EQ(ca.uid(usb), "USB Mic-uid");
    EXPECT_TRUE(ca.isAlive(usb));
    EXPECT_EQ(ca.transport(usb), "usb");
    EXPECT_EQ(ca.inputChannels(usb), 2u);
    EXPECT_EQ(ca.devices(), std::vector<ObjectID>{usb});

    // Failed reads take their fallbacks.
    rig.hw.fail(SimStep::defaultDevice, 5);
    rig.hw.fail(SimStep::transportType, 5, usb);
    rig.hw.fail(SimStep::inputStreamConfiguration, 5, usb);
    EXPECT_EQ(ca.defaultInput(), std::nullopt);
    // A failed transport read maps to other, and a failed stream configuration read gives 0
    // channels.
    EXPECT_EQ(ca.transport(usb), "other");
    EXPECT_EQ(ca.inputChannels(usb), 0u);

    // A vanished device.
    rig.hw.removeDevice(usb);
    // A vanished device's name falls back to "device" plus its id, and its uid to none.
    EXPECT_EQ(ca.name(usb), "device " + std::to_string(usb));
    EXPECT_EQ(ca.uid(usb), std::nullopt);
    EXPECT_FALSE(ca.isAlive(usb));
    // An unknown pid gives process object 0.
    EXPECT_EQ(ca.processObject(4242), 0u);
}

TEST(CA, InputFormatAndSetDefaultThrow) {
    SimRig rig;
    CA ca(rig.hw);
    const ObjectID mic = rig.addMic("Mic", floatFormat(1, false, 44100));
    const ObjectID speakers = rig.addSpeakers("Speakers");
    EXPECT_EQ(ca.inputFormat(mic).sampleRate, 44100);

    // Returns the error text, or "no error" when nothing throws, so a missing throw shows up as a
    // mismatch.
    auto failure = [&](auto&& f) -> std::string {
        try {
            f();
        } catch (const CoreAudioError& e) {
            return e.description();
        }
        return "no error";
    };
    // A device without an input stream throws with status -1.
    EXPECT_EQ(failure([&] { ca.inputFormat(speakers); }), "device has no input stream failed: status -1");
    rig.hw.fail(SimStep::streamFormat, 560947818, mic);
    EXPECT_EQ(failure([&] { ca.inputFormat(mic); }), "get property failed: status 560947818 '!obj'");

    ca.setDefault(false, speakers);
    EXPECT_EQ(ca.defaultOutput(), speakers);
    rig.hw.fail(SimStep::setDefaultDevice, -50);
    EXPECT_EQ(failure([&] { ca.setDefault(true, mic); }), "set default device failed: status -50");
    // The failed set leaves the input default unset.
    EXPECT_EQ(ca.defaultInput(), std::nullopt);
}
