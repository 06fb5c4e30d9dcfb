/*
 * Runs the sound self-test and prints its report. It refuses to run while a daemon reports any
 * state other than idle, settles the microphone permission, then records into a fresh private
 * temporary folder while a tone and a spoken sentence play. Samples and stream failures arrive
 * through recorder callbacks into a shared Collected guarded by its mutex. The callbacks hold it
 * only weakly, so one that fires after the test has released it does nothing. The lesson-clock
 * times t1 to t4 taken around the playback bound the windows measured once the recorder is gone,
 * and judge turns those figures into verdicts and the exit status.
 */
#include "recorder/cli/SelfTest.h"

#include "recorder/cli/Commands.h"
#include "recorder/cli/Process.h"
#include "recorder/cli/Socket.h"
#include "recorder/core/Format.h"
#include "recorder/core/Random.h"
#include "recorder/core/SystemInfo.h"
#include "recorder/core/Storage.h"
#include "recorder/devices/CA.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace morvaglint::recorder {

namespace fs = std::filesystem;

namespace {

// The step of every wait loop, in seconds: both the clock waits and the permission wait poll at 50
// Hz.
constexpr double pollInterval = 0.02;
constexpr const char* spanishSentence = "Hola. Esto es una prueba de Morvaglint.";
constexpr const char* englishSentence = "This is a Morvaglint test.";

// What the capture queue hands over; the test holds it weakly in the callbacks.
struct Collected {
    std::mutex mutex;
    SoundAnalysis analysis{SelfTest::toneHz};
    std::vector<std::string> problems;
};

// Formats failure details as "key: value, ..." with string values unquoted; a non-object is dumped
// whole as JSON.
std::string detailText(const Json& details) {
    std::string text;
    if (!details.is_object()) return details.dump();
    for (const auto& [key, value] : details.items()) {
        if (!text.empty()) text += ", ";
        text += key + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    return text;
}

void writeNewFile(const fs::path& path, const std::string& bytes) {
    // O_EXCL together with O_NOFOLLOW fails on any existing file or link at the path, so the tone
    // never lands through a planted link; mode 0600 keeps the file private.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw CLIError("write " + path.string() + ": " + std::strerror(errno));
    try {
        writeAll(fd, asBytes(bytes), "write " + path.string());
    } catch (const RecorderIOError& e) {
        ::close(fd);
        throw CLIError(e.what());
    }
    ::close(fd);
}

// Removes the folder when the run ends, however it ends, unless it is to be kept.
class FolderCleanup {
public:
    FolderCleanup(fs::path folder, bool keep) : folder_(std::move(folder)), keep_(keep) {}
    // Removal errors are swallowed, since this destructor may run while an exception is already
    // unwinding the stack.
    ~FolderCleanup() {
        std::error_code ignored;
        if (!keep_) fs::remove_all(folder_, ignored);
    }
    FolderCleanup(const FolderCleanup&) = delete;
    FolderCleanup& operator=(const FolderCleanup&) = delete;

private:
    fs::path folder_;
    bool keep_;
};

// Example: two gaps print as ["<track>:<reason>", "<track>:<reason>"] using their raw values, and
// no gaps print as [].
std::string gapList(const std::vector<GapRecord>& gaps) {
    std::string text = "[";
    for (size_t i = 0; i < gaps.size(); ++i) {
        if (i) text += ", ";
        text += "\"" + std::string(rawValue(gaps[i].track)) + ":" + std::string(rawValue(gaps[i].reason)) + "\"";
    }
    return text + "]";
}

} // namespace

SelfTest::SelfTest(Args args, Host host) : args_(std::move(args)), host_(std::move(host)), seconds_(secondsFrom(args_)) {}

// Whatever secondsOption yields, or 15 when it yields none, is clamped to 10 to 3600 seconds; for
// example, --seconds 5 gives 10.
double SelfTest::secondsFrom(const Args& args) {
    return std::clamp(Commands::secondsOption(args, "--seconds", maxSeconds).value_or(defaultSeconds), minSeconds,
                      maxSeconds);
}

int SelfTest::launch(const std::string& path, const std::vector<std::string>& args) {
    // All three standard streams go to the null device (-1), the child stays in this session, and
    // the tool's path doubles as the error prefix.
    return Process::wait(Process::spawn({path, args, -1, -1, -1, false}, path));
}

fs::path SelfTest::makeTempFolder() {
    // Makes up to 17 tries (attempts 0 to 16), each with a fresh 8-character UUID prefix. Only a
    // name clash (EEXIST) retries; any other mkdir error throws at once.
    for (int attempt = 0;; ++attempt) {
        const fs::path folder = host_.tempRoot / ("morvaglint-selftest-" + newUUID().substr(0, 8));
        // Never an existing folder: someone else's could hold links into places we would then delete.
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST || attempt >= 16)
            throw CLIError("create " + folder.string() + ": " + std::strerror(errno));
    }
}

double SelfTest::waitUntil(const std::shared_ptr<RecordingClock>& clock, double lessonTime) {
    while (clock->now() < lessonTime) host_.sleep(pollInterval);
    return clock->now();
}

std::vector<std::string> SelfTest::measurementLines(const Measurements& m) {
    auto f = [](double x) { return fixed(x, 1); };
    return {"  remote_audio: baseline " + f(m.remoteBaseline.rms) + " dBFS \u00b7 tone " + f(m.remoteTone.rms) +
                " dBFS (1 kHz band " + f(m.remoteTone.tone) + " vs " + f(m.remoteBaseline.tone) + ") \u00b7 speech " +
                f(m.remoteSpeech.rms) + " dBFS",
            "  local_mic:    baseline " + f(m.micBaseline.rms) + " dBFS \u00b7 during tone " + f(m.micTone.rms) +
                " dBFS (1 kHz band " + f(m.micTone.tone) + " vs " + f(m.micBaseline.tone) + ")"};
}

SelfTest::Verdict SelfTest::judge(const Measurements& m) {
    Verdict v;
    auto& lines = v.lines;
    int remoteStatus = 1;
    // Remote passes only when the 1 kHz band during the tone is above -40 dBFS and at least 20 dB
    // over the baseline. For example, a baseline of -70 and a tone of -30 give a rise of 40 and
    // PASS, while a tone of -45 fails the floor whatever the rise.
    const double toneRise = m.remoteTone.tone - m.remoteBaseline.tone;
    if (m.remoteTone.n > 0 && m.remoteTone.tone > -40 && toneRise >= 20) {
        lines.push_back("PASS  remote_audio hears the output (tone +" + fixed(toneRise, 0) + " dB over baseline, speech " +
                        fixed(m.remoteSpeech.rms, 1) + " dBFS)");
        remoteStatus = 0;
    } else if (m.remoteTone.n > 0 && m.remoteTone.zero && m.remoteSpeech.zero) {
        lines.push_back("FAIL  remote_audio is digital silence while a sound was playing: system-audio recording is not permitted.");
        lines.push_back("      Fix: make sure the sound server lets this user record the output's monitor");
        lines.push_back("      (sound settings or pavucontrol \u2192 Recording: not muted, not blocked),");
        lines.push_back("      then run the selftest again.");
        remoteStatus = 2;
    } else if (m.remoteTone.n == 0) {
        lines.push_back("FAIL  remote_audio delivered no audio at all (tap/aggregate device did not run)");
    } else {
        lines.push_back("FAIL  remote_audio did not pick up the test tone (tone band " + fixed(m.remoteTone.tone, 1) +
                        " dBFS, baseline " + fixed(m.remoteBaseline.tone, 1) + ")");
    }

    using P = MicSource::Permission;
    // The mic branch decides the final status. Denied or restricted permission, or an all-zero
    // mic, gives 2. No mic audio at all keeps a remote 2 and is 1 otherwise. A passing mic passes
    // the remote status on.
    if (m.permission == P::denied || m.permission == P::restricted) {
        lines.push_back("FAIL  microphone permission is " + std::string(rawValue(m.permission)) + ".");
        lines.push_back("      Fix: the sound server refused this program: run it in your desktop session,");
        lines.push_back("      as the user the sound server belongs to.");
        v.status = 2;
    } else if (m.micWhole.n == 0) {
        lines.push_back("FAIL  local_mic delivered no audio at all");
        v.status = remoteStatus == 2 ? 2 : 1;
    } else if (m.micWhole.zero) {
        lines.push_back("FAIL  local_mic is digital silence (all zeros): permission missing, hardware mute, or the");
        lines.push_back("      microphone is switched off. Check the input device and its mute in the sound settings.");
        v.status = 2;
    } else {
        lines.push_back("PASS  local_mic records (" + m.micDevice + ", room level " + fixed(m.micBaseline.rms, 1) + " dBFS)");
        // The leak compares the mic's 1 kHz band during the tone with its baseline; 10 dB or more
        // only adds a note and does not change the status.
        const double leak = m.micTone.tone - m.micBaseline.tone;
        if (leak >= 10) {
            lines.push_back("note  the speakers are audible in the mic (+" + fixed(leak, 0) +
                            " dB at 1 kHz): use headphones in lessons,");
            lines.push_back("      so the other side's voice stays out of your track");
        }
        v.status = remoteStatus;
    }
    lines.push_back("");
    lines.push_back(v.status == 0 ? "RESULT: PASS" : "RESULT: FAIL");
    return v;
}

int SelfTest::run() {
    std::ostream& out = host_.out;
    CA ca(host_.platform.audio);
    out << "Morvaglint recorder selftest (" << static_cast<long long>(seconds_) << " s) \u2014 " << SystemInfo::model()
        << ", Linux " << SystemInfo::osVersion() << "\n";
    const auto output = ca.defaultOutput();
    const auto input = ca.defaultInput();
    out << "  output device: " << (output ? ca.name(*output) : "none") << "\n";
    out << "  input device:  " << (input ? ca.name(*input) : "none") << "\n";

    // The check is skipped when no daemonStatus function is set or no daemon answers; a reply
    // without a state string counts as busy.
    if (auto status = host_.daemonStatus ? host_.daemonStatus() : std::nullopt) {
        const auto state = jsonString(*status, "state");
        if (!state || parseRecorderState(*state) != RecorderState::idle) {
            out << "FAIL  a recording is in progress \u2014 stop it first (the test tone would end up in it)\n";
            return 1;
        }
    }

    MicAuthorization& microphone = host_.platform.microphone;
    MicSource::Permission permission = MicSource::permission(microphone);
    out << "  microphone permission: " << rawValue(permission) << "\n";
    if (permission == MicSource::Permission::notDetermined) {
        out << "  asking for microphone access \u2014 a system prompt may appear: click \u00abAllow\u00bb\n" << std::flush;
        // The flag is shared so that the answer callback, which may fire after the wait gives up,
        // still sets a live object.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        MicSource::requestPermission(microphone, [answered](bool) { answered->store(true); });
        // Waits at most permissionWait (120 s) of host sleeps; the permission is read again either
        // way, so a timeout prints whatever state is reported then.
        for (double waited = 0; !answered->load() && waited < permissionWait; waited += pollInterval)
            host_.sleep(pollInterval);
        permission = MicSource::permission(microphone);
        out << "  microphone permission now: " << rawValue(permission) << "\n";
    }
    out << std::flush;

    const fs::path folder = makeTempFolder();
    const bool keep = args_.flag("--keep");
    // Declared outside the recorder's block, so the folder outlives the recorder that writes into
    // it and is removed even when a later step throws.
    FolderCleanup cleanup(folder, keep);
    const fs::path tonePath = folder / "tone.wav";
    writeNewFile(tonePath, toneWAV(toneHz, 2, 0.25));

    auto collected = std::make_shared<Collected>();
    std::weak_ptr<Collected> weak = collected;
    double t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    Json status;
    SessionCore::FinishResult result;
    {
        // The recorder lives only in this block, and stop has run before the collected data is
        // read below.
        LiveRecorder recorder(folder, host_.platform);
        recorder.setSampleTap([weak](TrackID track, const std::vector<float>& samples, double rate, std::optional<double> t) {
            if (auto c = weak.lock()) {
                std::lock_guard lock(c->mutex);
                c->analysis.collect(track, samples, rate, t);
            }
        });
        recorder.setOnEvent([weak](const LiveRecorder::Event& event) {
            const auto* stream = event.as<LiveRecorder::Event::Stream>();
            if (!stream || stream->state != StreamState::failed) return;
            if (auto c = weak.lock()) {
                std::lock_guard lock(c->mutex);
                c->problems.push_back(std::string(rawValue(stream->track)) + ": " + detailText(stream->details));
            }
        });

        LiveRecorder::StartOptions options;
        options.signals = {Signal{"menu_button", host_.platform.wallClock(), std::nullopt, "selftest"}};
        const auto started = recorder.start(options);
        const auto& clock = started.clock;

        // Timeline in lesson-clock seconds: baseline until 2 s, the tone from t1 until the player
        // returns at t2, a 0.3 s pause to t3, speech until t4, then recording until at least t4 +
        // 0.5 and at least the requested length.
        t1 = waitUntil(clock, 2.0);
        // The player's exit status is not checked; only a failure to start it throws.
        host_.runTool(player, {tonePath.string()});
        t2 = clock->now();
        t3 = waitUntil(clock, t2 + 0.3);
        // If the Spanish voice run exits non-zero, the English sentence is spoken with the tool's
        // default voice instead.
        if (host_.runTool(speaker, {"-v", "es", spanishSentence}) != 0) host_.runTool(speaker, {englishSentence});
        t4 = clock->now();
        waitUntil(clock, std::max(t4 + 0.5, seconds_));
        // Status is taken while the recording is still running; the mic's device name for the
        // verdict comes from it.
        status = recorder.status();
        result = recorder.stop("user_stop");
    }
    std::vector<std::string> problems;
    Measurements m;
    {
        std::lock_guard lock(collected->mutex);
        const SoundAnalysis& a = collected->analysis;
        // The baseline stops short of the tone by as much as the tone window starts after it: capture times
        // jitter by tens of milliseconds on a busy machine, and the tone must not leak into the baseline.
        m.remoteBaseline = a.stats(TrackID::remoteAudio, 0.5, t1 - 0.2);
        m.remoteTone = a.stats(TrackID::remoteAudio, t1 + 0.4, t2 - 0.2);
        // The speech window starts 0.2 s after the speech begins.
        m.remoteSpeech = a.stats(TrackID::remoteAudio, t3 + 0.2, t4);
        m.micBaseline = a.stats(TrackID::localMic, 0.5, t1 - 0.2);
        m.micTone = a.stats(TrackID::localMic, t1 + 0.4, t2 - 0.2);
        // micWhole spans from 0.5 s to the requested length and feeds the no-audio and all-zero
        // checks.
        m.micWhole = a.stats(TrackID::localMic, 0.5, seconds_);
        // The problems are copied out under the lock so they can be printed after the lock is
        // released.
        problems = collected->problems;
    }
    m.permission = permission;
    // The device falls back to "mic" when tracks, local_mic or its device string is missing.
    if (status.is_object() && status.contains("tracks") && status["tracks"].is_object())
        m.micDevice = jsonString(status["tracks"].value("local_mic", Json::object()), "device").value_or("mic");

    out << "\n";
    for (const auto& line : measurementLines(m)) out << line << "\n";
    out << "  written: " << result.chunks << " chunks, " << fixed(result.duration, 1) << " s, gaps " << gapList(result.gaps) << "\n";
    for (const auto& problem : problems) out << "  stream problem: " << problem << "\n";
    out << "\n";
    const Verdict verdict = judge(m);
    for (const auto& line : verdict.lines) out << line << "\n";
    if (keep) out << "  kept: " << folder.string() << "\n";
    out << std::flush;
    // 0 for a pass, otherwise 1 or 2 as judge decided.
    return verdict.status;
}

} // namespace morvaglint::recorder
