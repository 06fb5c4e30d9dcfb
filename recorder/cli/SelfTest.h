#pragma once
// The sound self-test: a short recording of its own while a 1 kHz tone and a spoken sentence play
// through the default output, one PASS or FAIL verdict per track, and an exit status that tells a
// permission or silence problem (2) from other failures (1). The application reads the verdict prefixes
// ("PASS  local_mic", "FAIL  remote_audio", ...) and the exit status.
#include "recorder/cli/Args.h"
#include "recorder/cli/SoundAnalysis.h"
#include "recorder/core/Json.h"
#include "recorder/devices/LiveRecorder.h"
#include "recorder/devices/MicSource.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// Runs on the command's thread; the capture queue feeds the analysis under the test's lock.
class SelfTest {
public:
    static constexpr double toneHz = 1000;
    static constexpr double defaultSeconds = 15;
    static constexpr double minSeconds = 10;
    // Longer runs are no test a person waits for; the bound keeps the header and the waits finite.
    static constexpr double maxSeconds = 3600;
    static constexpr double permissionWait = 120;
    static constexpr const char* player = "/usr/bin/paplay";
    static constexpr const char* speaker = "/usr/bin/espeak-ng";

    // What the test runs on: the program's backends, or simulated ones on virtual time in tests.
    struct Host {
        LiveRecorder::Platform platform;
        std::ostream& out;
        std::filesystem::path tempRoot;
        // Runs a program to its end: its exit status. Throws when it cannot be started.
        std::function<int(const std::string& path, const std::vector<std::string>& args)> runTool;
        std::function<void(double seconds)> sleep;
        // The status reply of a daemon of the same data directory; none when none answers.
        std::function<std::optional<Json>()> daemonStatus;
    };

    // The figures the verdicts are made from.
    struct Measurements {
        SoundAnalysis::Stats remoteBaseline, remoteTone, remoteSpeech;
        SoundAnalysis::Stats micBaseline, micTone, micWhole;
        MicSource::Permission permission = MicSource::Permission::authorized;
        std::string micDevice = "mic";
    };
    struct Verdict {
        std::vector<std::string> lines;
        int status = 0;
    };

    SelfTest(Args args, Host host);

    // Prints the report and returns 0, 1 or 2. Throws when the temporary folder, the tone file, the
    // recording's start or stop, or a player fails; the temporary folder is gone then (unless --keep).
    int run();

    // "--seconds": 15 when absent or not a finite number, at least 10, at most maxSeconds.
    static double secondsFrom(const Args& args);
    // Steps of the report from the measurements: both verdicts and the RESULT line.
    static Verdict judge(const Measurements& m);
    // The measurement lines.
    static std::vector<std::string> measurementLines(const Measurements& m);
    // The real tool runner: stdio on the null device, no shell; waits for the exit.
    static int launch(const std::string& path, const std::vector<std::string>& args);

private:
    std::filesystem::path makeTempFolder();
    double waitUntil(const std::shared_ptr<RecordingClock>& clock, double lessonTime);

    Args args_;
    Host host_;
    double seconds_;
};

} // namespace morvaglint::recorder
