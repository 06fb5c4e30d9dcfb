/*
 * Checks the self-test command. This covers parsing --seconds, judging measurements into PASS,
 * FAIL and note lines with an exit status, formatting the measurement lines, and complete runs
 * over a LiveRig on virtual time. SelfTestRig builds a SelfTest whose Host hooks all lead back
 * into the rig. Tool runs are logged and answered by putting a signal on the output for a fixed
 * span of virtual time, sleeps advance the scheduler, and the daemon query returns a reply the
 * test sets. In the judged cases, digital silence or a refused microphone gives status 2, any
 * other failure 1, and a pass 0. That holds even when a note is printed.
 */
#include "recorder/cli/SelfTest.h"

#include "devices/LiveRig.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// Fills Stats in the order rms, tone band, zero flag, n, with zero false and n 5 unless given.
SoundAnalysis::Stats level(double rms, double tone, bool zero = false, int n = 5) { return {rms, tone, zero, n}; }
// Value-initialized Stats, used where a track delivered nothing.
const SoundAnalysis::Stats none{};

// A self-test over the simulated world on virtual time. The players are stand-ins: each "plays" by
// adding a process whose output reaches the system-audio tap, for as long as the real sound lasts.
struct SelfTestRig {
    LiveRig world;
    std::ostringstream out;
    // Nonzero makes the three-argument speech call fail with this status without playing anything.
    std::vector<std::vector<std::string>> tools;  // every tool run: path, then its arguments
    int spanishStatus = 0;
    // The reply to the daemon query; nullopt means no daemon answered.
    std::optional<Json> daemon;

    // Gives the microphone a steady sine, so local_mic hears sound unless a test changes it.
    SelfTestRig() { world.hw.setSignal(world.mic, SimSignal::sine(300, 0.2)); }

    // The process exists only while the scheduler advances, so the sound covers exactly that span
    // of virtual time. The function returns 0, as a tool that succeeded would.
    int play(SimSignal signal, double seconds) {
        const ObjectID player = world.hw.addProcess({777, "paplay", false, true, signal});
        world.scheduler.advance(seconds);
        world.hw.removeProcess(player);
        return 0;
    }

    SelfTest make(std::vector<std::string> words) {
        // Args expects the command word first, as the Seconds cases show.
        words.insert(words.begin(), "selftest");
        return SelfTest(Args(words), SelfTest::Host{
                                         world.platform(),
                                         out,
                                         world.temp.path,
                                         [this](const std::string& path, const std::vector<std::string>& args) {
                                             std::vector<std::string> call{path};
                                             call.insert(call.end(), args.begin(), args.end());
                                             tools.push_back(call);
                                             // The player gets a sine for 2 s. Every other tool,
                                             // which is the speech tool, plays noise for 1.5 s
                                             // unless the Spanish call is made to fail.
                                             if (path == SelfTest::player) return play(SimSignal::sine(1000, 0.25), 2.0);
                                             if (args.size() == 3 && spanishStatus != 0) return spanishStatus;
                                             return play(SimSignal::noise(0.1), 1.5);
                                         },
                                         [this](double seconds) { world.scheduler.advance(seconds); },
                                         [this] { return daemon; },
                                     });
    }
    // Lists the temp entries carrying the self-test prefix; an empty result means the run removed
    // its folder.
    std::vector<std::filesystem::path> leftovers() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(world.temp.path))
            if (entry.path().filename().string().starts_with("morvaglint-selftest-")) found.push_back(entry.path());
        return found;
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// With no flag the value is 15. 5 is raised to 10, 12.9 is kept, text, nan and inf fall back to
// 15, and 1e9 is clamped to maxSeconds.
TEST(SelfTest, Seconds) {
    struct Case {
        std::vector<std::string> words;
        double seconds;
    };
    for (const Case& c : std::vector<Case>{{{"selftest"}, 15},
                                           {{"selftest", "--seconds", "5"}, 10},
                                           {{"selftest", "--seconds", "12.9"}, 12.9},
                                           {{"selftest", "--seconds", "abc"}, 15},
                                           {{"selftest", "--seconds", "nan"}, 15},
                                           {{"selftest", "--seconds", "inf"}, 15},
                                           {{"selftest", "--seconds", "1e9"}, SelfTest::maxSeconds}}) {
        EXPECT_EQ(SelfTest::secondsFrom(Args(c.words)), c.seconds) << c.words.back();
    }
}

TEST(SelfTest, Verdicts) {
    using P = MicSource::Permission;
    struct Case {
        const char* name;
        SelfTest::Measurements m;
        std::vector<std::string> lines;
        int status;
    };
    // Fixes every microphone and speech value so that each case varies only the remote tone and
    // baseline. The mic baseline of -47.26 is why micPass reads "-47.3 dBFS".
    const auto base = [](SoundAnalysis::Stats remoteTone, SoundAnalysis::Stats remoteBaseline) {
        SelfTest::Measurements m;
        m.remoteTone = remoteTone;
        m.remoteBaseline = remoteBaseline;
        m.remoteSpeech = level(-20.04, -50);
        m.micBaseline = level(-47.26, -80);
        m.micTone = level(-46, -75);
        m.micWhole = level(-46, -79);
        m.micDevice = "Desk Mic";
        return m;
    };
    const std::string micPass = "PASS  local_mic records (Desk Mic, room level -47.3 dBFS)";
    const std::vector<std::string> result{"", "RESULT: FAIL"};
    auto with = [](SelfTest::Measurements m, auto change) {
        change(m);
        return m;
    };
    // Tone band -35 against a baseline band of -60 is the "+25 dB" in the pass line, and the
    // speech level -20.04 prints as "-20.0".
    const SelfTest::Measurements pass = base(level(-20, -35), level(-62, -60));
    // The tone must pass an absolute band level as well as a margin: -45 fails although it is 30
    // dB over, and -30.1 against -50 (19.9 dB) fails the margin. The speaker note needs at least
    // 10 dB at 1 kHz over the mic baseline: -68 against -80 (12 dB) prints it and 9.9 dB does not.
    // The note leaves the status at 0. Cases with no lines check only the status and the closing
    // line.
    const std::vector<Case> cases{
        {"both pass", pass,
         {"PASS  remote_audio hears the output (tone +25 dB over baseline, speech -20.0 dBFS)", micPass, "", "RESULT: PASS"}, 0},
        {"tone band too low however far over the baseline", base(level(-20, -45), level(-80, -75)),
         {"FAIL  remote_audio did not pick up the test tone (tone band -45.0 dBFS, baseline -75.0)", micPass, result[0], result[1]}, 1},
        {"19.9 dB over the baseline", base(level(-20, -30.1), level(-60, -50)),
         {"FAIL  remote_audio did not pick up the test tone (tone band -30.1 dBFS, baseline -50.0)", micPass, result[0], result[1]}, 1},
        {"remote never delivered", base(none, none),
         {"FAIL  remote_audio delivered no audio at all (tap/aggregate device did not run)", micPass, result[0], result[1]}, 1},
        {"remote digital silence", with(base(level(-120, -120, true), none), [](auto& m) { m.remoteSpeech = level(-120, -120, true); }),
         {"FAIL  remote_audio is digital silence while a sound was playing: system-audio recording is not permitted.",
          "      Fix: make sure the sound server lets this user record the output's monitor",
          "      (sound settings or pavucontrol \u2192 Recording: not muted, not blocked),",
          "      then run the selftest again.", micPass, result[0], result[1]},
         2},
        {"remote silence and no microphone audio",
         with(base(level(-120, -120, true), none), [](auto& m) {
             m.remoteSpeech = level(-120, -120, true);
             m.micWhole = none;
         }),
         {}, 2},
        {"no microphone audio", with(pass, [](auto& m) { m.micWhole = none; }), {}, 1},
        {"microphone denied", with(pass, [](auto& m) { m.permission = P::denied; }),
         {"PASS  remote_audio hears the output (tone +25 dB over baseline, speech -20.0 dBFS)",
          "FAIL  microphone permission is denied.",
          "      Fix: the sound server refused this program: run it in your desktop session,",
          "      as the user the sound server belongs to.", result[0], result[1]},
         2},
        {"microphone restricted", with(pass, [](auto& m) { m.permission = P::restricted; }), {}, 2},
        {"microphone zeros", with(pass, [](auto& m) { m.micWhole = level(-120, -120, true); }),
         {"PASS  remote_audio hears the output (tone +25 dB over baseline, speech -20.0 dBFS)",
          "FAIL  local_mic is digital silence (all zeros): permission missing, hardware mute, or the",
          "      microphone is switched off. Check the input device and its mute in the sound settings.", result[0], result[1]},
         2},
        {"speakers audible in the mic", with(pass, [](auto& m) { m.micTone = level(-40, -68); }),
         {"PASS  remote_audio hears the output (tone +25 dB over baseline, speech -20.0 dBFS)", micPass,
          "note  the speakers are audible in the mic (+12 dB at 1 kHz): use headphones in lessons,",
          "      so the other side's voice stays out of your track", "", "RESULT: PASS"},
         0},
        {"9.9 dB is no note", with(pass, [](auto& m) { m.micTone = level(-40, -70.1); }),
         {"PASS  remote_audio hears the output (tone +25 dB over baseline, speech -20.0 dBFS)", micPass, "", "RESULT: PASS"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = SelfTest::judge(c.m);
        EXPECT_EQ(verdict.status, c.status);
        if (!c.lines.empty()) {
            EXPECT_EQ(verdict.lines, c.lines);
        }
        EXPECT_EQ(verdict.lines.back(), c.status == 0 ? "RESULT: PASS" : "RESULT: FAIL");
    }
}

// Every level prints with one decimal, for example -70.04 as "-70.0" and -44.96 as "-45.0". Each
// "1 kHz band" pair sets the tone-band value of the tone measurement against that of the baseline:
// -15.11 against -90.06 gives -15.1 vs -90.1. micWhole does not appear.
TEST(SelfTest, MeasurementLines) {
    SelfTest::Measurements m;
    m.remoteBaseline = level(-70.04, -90.06);
    m.remoteTone = level(-15.05, -15.11);
    m.remoteSpeech = level(-22.96, -60);
    m.micBaseline = level(-45, -80);
    m.micTone = level(-44.96, -79.99);
    EXPECT_EQ(SelfTest::measurementLines(m),
              (std::vector<std::string>{
                  "  remote_audio: baseline -70.0 dBFS \u00b7 tone -15.1 dBFS (1 kHz band -15.1 vs -90.1) \u00b7 speech -23.0 dBFS",
                  "  local_mic:    baseline -45.0 dBFS \u00b7 during tone -45.0 dBFS (1 kHz band -80.0 vs -80.0)"}));
}

// A 10-second run invokes two tools in order: the player with tone.wav, then the speech tool in
// Spanish. It writes two chunks and removes its temp folder at the end.
TEST(SelfTest, RunHearsToneAndSpeechOnBothTracks) {
    SelfTestRig rig;
    const int status = rig.make({"--seconds", "10"}).run();
    const std::string out = rig.out.str();
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(out.starts_with("Morvaglint recorder selftest (10 s) \u2014 ")) << out;
    EXPECT_TRUE(contains(out, "\n  output device: Speakers\n  input device:  Desk Mic\n  microphone permission: authorized\n\n"));
    EXPECT_TRUE(contains(out, "\nPASS  remote_audio hears the output (tone +")) << out;
    EXPECT_TRUE(contains(out, "\nPASS  local_mic records (Desk Mic, room level ")) << out;
    EXPECT_TRUE(contains(out, "\n  written: 2 chunks, 10.")) << out;
    EXPECT_TRUE(out.ends_with("\nRESULT: PASS\n")) << out;
    ASSERT_EQ(rig.tools.size(), 2u);
    EXPECT_EQ(rig.tools[0][0], "/usr/bin/paplay");
    EXPECT_TRUE(rig.tools[0][1].ends_with("/tone.wav"));
    EXPECT_EQ(rig.tools[1], (std::vector<std::string>{"/usr/bin/espeak-ng", "-v", "es", "Hola. Esto es una prueba de Morvaglint."}));
    EXPECT_TRUE(rig.leftovers().empty());
}

// The failing Spanish call leads to a third run in English without a voice flag. --keep leaves
// exactly one folder and prints its path after the result.
TEST(SelfTest, SpeechFallsBackToEnglishAndKeepLeavesTheFolder) {
    SelfTestRig rig;
    rig.spanishStatus = 1;
    const int status = rig.make({"--keep"}).run();
    const std::string out = rig.out.str();
    EXPECT_EQ(status, 0) << out;
    ASSERT_EQ(rig.tools.size(), 3u);
    EXPECT_EQ(rig.tools[2], (std::vector<std::string>{"/usr/bin/espeak-ng", "This is a Morvaglint test."}));
    EXPECT_TRUE(out.starts_with("Morvaglint recorder selftest (15 s)"));

    const auto kept = rig.leftovers();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(out.ends_with("RESULT: PASS\n  kept: " + kept[0].string() + "\n")) << out;
    // The mask keeps only the permission bits, so any group or other access would make this fail.
    EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::file_size(kept[0] / "tone.wav"), 192044u);
    // Counts recording folders that hold a manifest, adding each bool as 0 or 1.
    int manifests = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kept[0] / "recordings"))
        manifests += std::filesystem::exists(entry.path() / "manifest.json");
    EXPECT_EQ(manifests, 1);
}

TEST(SelfTest, RefusesWhileTheDaemonRecords) {
    // An ok reply whose state is recording, paused or absent (the empty string leaves the key out)
    // all refuse. The run stops right after the device lines with status 1, runs no tool and
    // leaves no folder. Only an explicit "idle" lets it go ahead.
    for (const char* state : {"recording", "paused", ""}) {
        SelfTestRig rig;
        rig.daemon = Json{{"ok", true}};
        if (*state) (*rig.daemon)["state"] = state;
        EXPECT_EQ(rig.make({}).run(), 1);
        EXPECT_TRUE(rig.out.str().ends_with("  input device:  Desk Mic\n"
                                            "FAIL  a recording is in progress \u2014 stop it first (the test tone would end up in it)\n"))
            << rig.out.str();
        EXPECT_TRUE(rig.tools.empty());
        EXPECT_TRUE(rig.leftovers().empty());
    }
    SelfTestRig idle;
    idle.daemon = Json{{"ok", true}, {"state", "idle"}};
    EXPECT_EQ(idle.make({"--seconds", "10"}).run(), 0) << idle.out.str();
}

TEST(SelfTest, SilentOrRefusedMicrophone) {
    {
        SelfTestRig rig;
        rig.world.hw.setSignal(rig.world.mic, SimSignal::zeros());
        EXPECT_EQ(rig.make({"--seconds", "10"}).run(), 2);
        EXPECT_TRUE(contains(rig.out.str(), "\nFAIL  local_mic is digital silence (all zeros)")) << rig.out.str();
    }
    {
        SelfTestRig rig;
        rig.world.microphone.setStatus(MicAuthorization::denied);
        EXPECT_EQ(rig.make({"--seconds", "10"}).run(), 2);
        const std::string out = rig.out.str();
        EXPECT_TRUE(contains(out, "  microphone permission: denied\n")) << out;
        EXPECT_TRUE(contains(out, "\n  stream problem: local_mic: reason: permission_denied\n")) << out;
        EXPECT_TRUE(contains(out, "\nPASS  remote_audio hears the output")) << out;
        EXPECT_TRUE(contains(out, "\nFAIL  microphone permission is denied.\n")) << out;
    }
    {
        SelfTestRig rig;
        rig.world.microphone.setStatus(MicAuthorization::notDetermined);
        // Queues a granting answer, so the run asks for access and then continues to a pass.
        rig.world.microphone.answer(true, 3);
        EXPECT_EQ(rig.make({"--seconds", "10"}).run(), 0) << rig.out.str();
        EXPECT_TRUE(contains(rig.out.str(), "  microphone permission: not_determined\n"
                                            "  asking for microphone access \u2014 a system prompt may appear: click \u00abAllow\u00bb\n"
                                            "  microphone permission now: authorized\n"));
    }
}

TEST(SelfTest, NoSystemAudio) {
    SelfTestRig rig;
    // A default output of 0 prints as "none". With tap creation also failing, remote_audio reports
    // a stream error and delivers nothing, which gives status 1.
    rig.world.hw.setDefault(DefaultDevice::output, 0);
    rig.world.hw.fail(SimStep::createProcessTap, -1);
    EXPECT_EQ(rig.make({"--seconds", "10"}).run(), 1);
    const std::string out = rig.out.str();
    EXPECT_TRUE(contains(out, "\n  output device: none\n")) << out;
    EXPECT_TRUE(contains(out, "\n  stream problem: remote_audio: error: ")) << out;
    EXPECT_TRUE(contains(out, "\nFAIL  remote_audio delivered no audio at all (tap/aggregate device did not run)\n")) << out;
}
