// engine-drive: runs one recording through the engine as a whole process, on a manual clock, so crash
// tests, end-to-end checks and benchmarks can drive it from outside. Not part of the product.
#include "recorder/core/Random.h"
#include "recorder/core/Session.h"
#include "recorder/core/SystemInfo.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morvaglint::recorder;

namespace {

constexpr const char* usage =
    "usage: engine-drive record <recordings-dir> --seconds S [--input-rate R] [--kill-at S] [--pause A:B]\n"
    "                           [--late-start <track>:S] [--jump S:D] [--input [<track>:]FILE.wav]\n";

// A separate type lets main print the usage text and exit with 2 for bad arguments, and with 1 for
// other failures.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole text must parse to a finite number: "1.5x", "inf" and "" all become a UsageError
// naming the option.
double number(const std::string& text, const std::string& what) {
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        if (used == text.size() && std::isfinite(v)) return v;
    } catch (const std::exception&) {
    }
    throw UsageError("bad " + what + ": " + text);
}

std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& what) {
    // Splits at the last colon, so "a:b:c" gives "a:b" and "c"; text without a colon is rejected.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw UsageError("bad " + what + ": " + text);
    return {text.substr(0, colon), text.substr(colon + 1)};
}

TrackID track(const std::string& name) {
    if (auto t = parseTrackID(name)) return *t;
    throw UsageError("unknown track: " + name);
}

// Mono samples and their rate from a 16-bit PCM or 32-bit float WAV file; channels are averaged.
struct Wav {
    double rate = 0;
    std::vector<float> samples;
};

// The top byte is cast to uint32_t before shifting by 24, because the int it would otherwise be
// promoted to cannot hold values of 0x80 and above in that position.
uint32_t le32(const char* p) {
    return static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8 | static_cast<uint8_t>(p[2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
}
uint16_t le16(const char* p) { return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8); }

Wav readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An end-of-file after the whole file has been read is not an error; any other stream failure
    // is.
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path);
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a WAV file: " + path);
    int format = 0, channels = 0, bits = 0;
    Wav wav;
    // Walks the RIFF chunks after the 12-byte header. Each chunk is an 8-byte id and size, then
    // its body.
    for (size_t at = 12; at + 8 <= data.size();) {
        const std::string id = data.substr(at, 4);
        size_t size = le32(&data[at + 4]);
        const size_t body = at + 8;
        size = std::min(size, data.size() - body); // streaming writers leave the size open
        if (id == "fmt " && size >= 16) {
            format = le16(&data[body]);
            channels = le16(&data[body + 2]);
            wav.rate = le32(&data[body + 4]);
            bits = le16(&data[body + 14]);
            // For the extensible format tag, the real format code is the first two bytes of the
            // sub-format field.
            if (format == 0xFFFE && size >= 26) format = le16(&data[body + 24]);
        } else if (id == "data") {
            // The fmt chunk must come before data. Otherwise channels is still 0 and the file is
            // rejected.
            if (channels < 1 || !((format == 1 && bits == 16) || (format == 3 && bits == 32)))
                throw std::runtime_error("unsupported WAV format in " + path + " (16-bit PCM or 32-bit float only)");
            // Stereo 16-bit gives 4 bytes per frame. A trailing partial frame is skipped by the
            // loop condition.
            const size_t frameBytes = static_cast<size_t>(channels) * bits / 8;
            for (size_t f = 0; f + frameBytes <= size; f += frameBytes) {
                double sum = 0;
                for (int c = 0; c < channels; ++c) {
                    const char* p = &data[body + f + static_cast<size_t>(c) * bits / 8];
                    if (format == 1) {
                        // Dividing by 32768 maps -32768..32767 into [-1, 1).
                        sum += static_cast<int16_t>(le16(p)) / 32768.0;
                    } else {
                        const uint32_t u = le32(p);
                        float v;
                        // Copies the little-endian bits into a float without an aliasing cast.
                        std::memcpy(&v, &u, sizeof v);
                        sum += v;
                    }
                }
                // Channels are averaged, so a stereo frame of 0.5 and -0.5 becomes 0.
                wav.samples.push_back(static_cast<float>(sum / channels));
            }
        }
        // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
        at = body + size + (size & 1);
    }
    // Several data chunks append to one sample list; none at all, or no rate, is an error.
    if (wav.rate <= 0 || wav.samples.empty()) throw std::runtime_error("no audio in " + path);
    return wav;
}

// What one track plays: a file looped, a tone, or speech-like noise (bursts of filtered noise at
// syllable rate with pauses between phrases).
class Source {
public:
    Source(TrackID track, double rate) : track_(track), rate_(rate) {}
    // A file source keeps the default track, but a non-empty file_ wins over it in next.
    explicit Source(Wav wav) : rate_(wav.rate), file_(std::move(wav.samples)) {}

    double rate() const { return rate_; }

    std::vector<float> next(size_t count) {
        std::vector<float> out(count);
        for (auto& s : out) {
            if (!file_.empty()) {
                // Files loop: position keeps counting and wraps by modulo.
                s = file_[position_ % file_.size()];
            } else if (track_ == TrackID::localMic) {
                // The local mic track gets a 440 Hz tone at amplitude 0.1.
                s = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(position_) / rate_));
            } else {
                s = speech(static_cast<double>(position_) / rate_);
            }
            ++position_;
        }
        return out;
    }

private:
    // Each call advances a xorshift state, smooths the noise with a one-pole low-pass and gates it
    // twice. The phrase gate is on for 3 s of every 4 s. The syllable gate is the squared positive
    // half of a 4 Hz sine, so each quarter second carries one burst lasting an eighth of a second.
    // The peak stays below 0.3.
    float speech(double t) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        // The top 53 bits are scaled into [0, 1), then mapped to [-1, 1).
        const double white = static_cast<double>(state_ >> 11) / 9007199254740992.0 * 2 - 1;
        lowpass_ += (white - lowpass_) * 0.2;
        const double phrase = std::fmod(t, 4.0) < 3.0 ? 1.0 : 0.0;
        const double syllable = std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t)), 2);
        return static_cast<float>(0.3 * lowpass_ * phrase * syllable);
    }

    TrackID track_ = TrackID::localMic;
    double rate_;
    std::vector<float> file_;
    uint64_t position_ = 0;
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
    double lowpass_ = 0;
};

struct Options {
    std::string root;
    // The negative default marks --seconds as not given; parseRecord rejects it.
    double seconds = -1;
    double inputRate = 48000;
    std::optional<double> killAt;
    std::optional<std::pair<double, double>> pause;
    std::map<TrackID, double> lateStart;
    std::optional<std::pair<double, double>> jump;
    std::map<TrackID, std::string> inputs;
};

Options parseRecord(int argc, char** argv) {
    Options o;
    // Starts at 2, past the program name and the "record" command.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop does not see it again.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--seconds") {
            o.seconds = number(value(), "--seconds");
        } else if (arg == "--input-rate") {
            o.inputRate = number(value(), "--input-rate");
        } else if (arg == "--kill-at") {
            o.killAt = number(value(), "--kill-at");
        } else if (arg == "--pause") {
            auto [a, b] = splitPair(value(), "--pause");
            o.pause = {number(a, "--pause"), number(b, "--pause")};
        } else if (arg == "--late-start") {
            auto [t, s] = splitPair(value(), "--late-start");
            o.lateStart[track(t)] = number(s, "--late-start");
        } else if (arg == "--jump") {
            auto [s, d] = splitPair(value(), "--jump");
            o.jump = {number(s, "--jump"), number(d, "--jump")};
        } else if (arg == "--input") {
            const std::string v = value();
            bool named = false;
            // A value prefixed with a track's raw word and a colon goes to that track only.
            // Without such a prefix the same file feeds every track.
            for (TrackID t : allTrackIDs) {
                const std::string prefix = std::string(rawValue(t)) + ":";
                if (v.starts_with(prefix)) {
                    o.inputs[t] = v.substr(prefix.size());
                    named = true;
                }
            }
            if (!named)
                for (TrackID t : allTrackIDs) o.inputs[t] = v;
        } else if (o.root.empty() && !arg.starts_with("--")) {
            o.root = arg;
        } else {
            throw UsageError("unknown argument: " + arg);
        }
    }
    if (o.root.empty()) throw UsageError("no recordings folder");
    if (o.seconds < 0) throw UsageError("--seconds is required");
    // Rejects zero and negative rates.
    if (!(o.inputRate > 0)) throw UsageError("bad --input-rate");
    if (o.pause && !(o.pause->first < o.pause->second)) throw UsageError("--pause A:B needs A < B");
    return o;
}

int record(const Options& o) {
    std::map<TrackID, Source> sources;
    for (TrackID t : allTrackIDs) {
        if (auto in = o.inputs.find(t); in != o.inputs.end()) {
            sources.emplace(t, Source(readWav(in->second)));
        } else {
            sources.emplace(t, Source(t, o.inputRate));
        }
    }

    const WallTime startedAt = std::chrono::system_clock::now();
    RecordingMeta meta;
    meta.recordingID = newLowercaseUUID();
    meta.deviceID = "engine-drive";
    meta.model = SystemInfo::model();
    meta.osVersion = SystemInfo::osVersion();
    meta.osBuild = SystemInfo::osBuild();
    meta.appVersion = recorderVersion;
    meta.role = "student";
    meta.language = "en";
    meta.startedAt = startedAt;
    meta.tracks = {TrackID::localMic, TrackID::remoteAudio};
    meta.signals = {Signal{"menu_button", startedAt, std::nullopt, "engine-drive"}};

    auto clock = std::make_shared<ManualClock>(0);
    SessionCore session(o.root, meta, clock);
    std::cout << session.dir().string() << std::endl;

    // Only with --jump does ingest get explicit lesson times; otherwise the session times the
    // audio itself.
    const bool timed = o.jump.has_value();
    double shift = 0;    // lesson time skipped by the jump
    bool jumped = false;
    bool paused = false;
    double nextBeat = 0;
    std::map<TrackID, bool> started;
    // The run proceeds in 10 ms steps: --seconds 2.5 gives 250 steps.
    const int steps = static_cast<int>(std::llround(o.seconds * 100));
    for (int step = 0; step < steps; ++step) {
        const double audioT = step * 0.01;
        // From the step at the jump's audio time on, lesson time runs ahead by its second value.
        // With --jump 5:60, the step at 5.00 s has t = 65.00.
        if (o.jump && !jumped && audioT >= o.jump->first - 1e-9) {
            shift = o.jump->second;
            jumped = true;
        }
        const double t = audioT + shift;
        clock->t = t;
        // Heartbeats come every 0.5 s of lesson time. The next beat is computed from t, so a jump
        // skips beats instead of replaying them: at t = 65.00 the next beat is 65.5. The 1e-9
        // tolerances absorb rounding in step * 0.01.
        if (t >= nextBeat - 1e-9) {
            session.heartbeat(false);
            nextBeat = (std::floor(t / 0.5 + 1e-9) + 1) * 0.5;
        }
        // Pauses once, and only while t is inside [A, B). A jump past the whole window never
        // pauses.
        if (o.pause && !paused && t >= o.pause->first - 1e-9 && t < o.pause->second - 1e-9) {
            session.pause();
            paused = true;
        }
        if (paused && t >= o.pause->second - 1e-9) {
            session.resume();
            paused = false;
            // After a resume every track is marked unstarted, so its next feed arms it again.
            for (auto& [tr, on] : started) on = false;
        }
        // The clock is set to the end of this 10 ms slice before feeding; the printed time and the
        // kill check use that end.
        clock->t = t + 0.01;
        if (!paused) {
            for (TrackID tr : allTrackIDs) {
                // A late track is skipped until lesson time reaches its start time.
                if (auto late = o.lateStart.find(tr); late != o.lateStart.end() && t < late->second - 1e-9) continue;
                if (!started[tr]) {
                    session.arm(tr, std::string(tr == TrackID::localMic ? "Test tone" : "Test speech"));
                    started[tr] = true;
                }
                Source& sig = sources.at(tr);
                // Samples per step are a hundredth of the source rate, rounded half away from
                // zero: 44100 gives 441 and 22050 gives 221.
                const auto samples = sig.next(static_cast<size_t>(std::llround(sig.rate() / 100)));
                if (timed) {
                    session.ingest(tr, samples, sig.rate(), t);
                } else {
                    session.ingest(tr, samples, sig.rate());
                }
                // One flushed line per feed lets an outside process follow progress up to a kill.
                std::printf("fed %s %.2f\n", std::string(rawValue(tr)).c_str(), clock->t);
                std::fflush(stdout);
            }
        }
        // With --kill-at 1 the process dies right after feeding the slice that ends at 1.00,
        // without finishing the session.
        if (o.killAt && clock->t >= *o.killAt - 1e-9) std::raise(SIGKILL);
    }
    session.finish("user", std::chrono::system_clock::now());
    return 0;
}

} // namespace

// Exit status is 2 for usage errors, 1 for other exceptions and record's result otherwise.
int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::string(argv[1]) == "record") return record(parseRecord(argc, argv));
        throw UsageError(argc >= 2 ? "unknown command: " + std::string(argv[1]) : "no command");
    } catch (const UsageError& e) {
        std::cerr << "engine-drive: " << e.what() << "\n" << usage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "engine-drive: " << e.what() << "\n";
        return 1;
    }
}
