/*
 * Builds the fixed sample states behind the preview pictures and turns them into view models.
 * PreviewSamples::make reads the clock once, and every sample time is counted back from that
 * moment. status and item give the raw recorder status and upload; machineOf feeds them to a fresh
 * LessonMachine, and stateOf wraps the machine, the item and a link into a PreviewState.
 * popoverStates varies item() through small lambdas to get its fifteen named states.
 * PreviewState's methods then build each view's model, filling what the state does not hold with
 * fixed values and the fresh-install settings below.
 */
#include "app/ui/previews/PreviewStates.h"

#include "app/kit/support/Config.h"

namespace morvaglint::app::ui {

namespace {

// A fresh installation's settings.
const std::string freshRole = "student";
// The popover's lesson card and the onboarding page both read these, so both views show the same
// role, language and auto-start.
const std::string freshLanguage = "es";
constexpr bool freshAutoStart = true;

// How long before the picture each question was asked, and the controller's countdowns.
constexpr auto startAskedBefore = std::chrono::seconds(3);
// questions places each question's start time this far before `now`: a start proposal made at
// `now` gets startAt = now − 3 s.
constexpr auto stopAskedBefore = std::chrono::seconds(12);
constexpr auto newCallAskedBefore = std::chrono::seconds(4);
// The new-call countdown is only set when a new call is asked, but startCountdown is set in every
// state, proposal or not.
constexpr Seconds newCallCountdown{15};
constexpr Seconds startCountdown{10};

// The waiting code's expiry is on the steady clock: uptime plus 600 s.
constexpr auto codeLifetime = std::chrono::seconds(600);
constexpr auto autoRecordingAge = std::chrono::seconds(42);
constexpr auto lessonAge = std::chrono::seconds(3600);
// 3420 s is 57 minutes in 114 chunks; popoverStates marks 98 or 40 of these chunks as sent for the
// uploading and offline pictures.
constexpr double lessonSeconds = 3420;
constexpr int64_t lessonChunks = 114;
// Shared by the recording and paused pictures, so both show the same elapsed time.
constexpr double sampleElapsed = 2292; // 38:12

const std::string sampleName = "Анна";
const std::string sampleEmail = "anna@example.org";

// When the default server does not parse as a URL, its whole text is used as the host, so the
// address is always built.
std::string linkAddress() {
    auto server = URLComponents::parse(AppConfig::defaultServer());
    const std::string host = server ? server->host : std::string(AppConfig::defaultServer());
    return "https://" + host + "/link/?code=" + std::string(PreviewSamples::linkCode);
}

// Every sample track is recording; level and peak are in dB.
RecorderStatus::Track track(std::string device, double level, double peak) {
    RecorderStatus::Track track;
    track.state = TrackState::recording;
    track.device = std::move(device);
    track.levelDB = level;
    track.peakDB = peak;
    return track;
}

} // namespace

// A question's time stamp is set only while that question is present; the start and stop
// countdowns are set either way, the stop one taken from a default CallDetector.
OpenQuestions PreviewState::questions(SteadyTime now) const {
    auto askedBefore = [now](const std::optional<std::string>& question, auto before) {
        return question ? std::optional<SteadyTime>(now - before) : std::nullopt;
    };
    return OpenQuestions{
        .notLesson = notLesson,
        .newCall = newCall,
        .newCallAt = askedBefore(newCall, newCallAskedBefore),
        .newCallCountdown = newCall ? std::optional(newCallCountdown) : std::nullopt,
        .start = startProposal,
        .startAt = askedBefore(startProposal, startAskedBefore),
        .startCountdown = startCountdown,
        .stop = stopProposal,
        .stopAt = askedBefore(stopProposal, stopAskedBefore),
        .stopCountdown = CallDetector{}.stopCountdown,
        .autoRecording = autoRecording,
    };
}

// The card shows the state's link; the other two fields are always false and empty.
LinkCard::Model PreviewState::linkCard() const { return {link, false, std::nullopt}; }

// Whatever the state does not hold is fixed: no sign-out problem, no update status or offer,
// updates not managed and not installing. Only launchAtLogin comes from the caller's interface
// state.
PopoverView::Model PreviewState::popover(SteadyTime now, const std::string& appVersion,
                                         const std::filesystem::path& dataDir, const PopoverUI& ui) const {
    return PopoverView::Model{
        .frame =
            PopoverView::Frame{
                .phase = machine.phase(),
                .autoStart = freshAutoStart,
                .actionError = machine.actionError,
                .recorder = machine.recorder,
                .recording = machine.isRecording(),
                .link = link,
                .signOutProblem = std::nullopt,
                .serverProblem = serverProblem,
                .updateStatus = std::nullopt,
                .updateAvailable = std::nullopt,
                .appVersion = appVersion,
                .dataDir = dataDir,
                .ignored = ignored,
                .managesUpdates = false,
                .installingUpdate = false,
                .launchAtLogin = ui.launchAtLogin,
            },
        .link = linkCard(),
        .questions = questions(now),
        .lesson = LessonCard::Model::of(machine, uploads, link, autoRecording, freshRole, freshLanguage),
    };
}

// The microphone status is derived from the machine, so a state with no recorder status gives the
// unreachable recorder's reading.
OnboardingView::Model PreviewState::onboarding() const {
    return OnboardingView::Model{
        .link = linkCard(),
        .role = freshRole,
        .language = freshLanguage,
        .autoStart = freshAutoStart,
        .mic = UIState::micStatusOf(machine),
    };
}

// `now` is read once, so the item's times and the automatic recording's start share one moment.
PreviewSamples PreviewSamples::make(const Clock& clock) {
    const WallTime now = clock.now();
    return PreviewSamples{
        .now = now,
        .uptime = clock.uptime(),
        .linked = LinkState::Linked{sampleName, sampleEmail, sampleName},
        .waiting =
            LinkState::Waiting{std::string(linkCode), linkAddress(), clock.uptime() + codeLifetime, std::nullopt},
        .autoRecording = AutoRecording{"Firefox", now - autoRecordingAge, false, false},
    };
}

// Only a non-idle status carries the id "r1", the same id item() uses; the two tracks and the
// other arguments are the same in every state.
RecorderStatus PreviewSamples::status(RecorderState state, double elapsed) {
    std::optional<std::string> id;
    if (state != RecorderState::idle) id = "r1";
    std::map<std::string, RecorderStatus::Track> tracks = {
        {std::string(RecorderTrack::localMic), track("Built-in Audio Analog Stereo", -30, -10)},
        {std::string(RecorderTrack::remoteAudio),
         track("system audio (output: USB Headset Analog Stereo)", -24, -8)},
    };
    return RecorderStatus(state, id, "/tmp/r1", std::nullopt, elapsed, 150, 0, "authorized", {}, std::nullopt,
                          false, std::move(tracks), std::nullopt, {});
}

// Each call makes a new item, so the lambdas in popoverStates can change their copy without
// touching the others.
UploadItem PreviewSamples::item() const {
    UploadItem item("r1", "/tmp/r1", now);
    item.startedAt = now - lessonAge;
    item.durationS = lessonSeconds;
    item.total = lessonChunks;
    item.created = true;
    return item;
}

// The status (or the unreachable error) goes in before the uploads, the order the controller feeds
// them; the results of handle are dropped.
LessonMachine PreviewSamples::machineOf(const std::optional<RecorderStatus>& status,
                                        const std::optional<UploadItem>& item) {
    LessonMachine machine;
    if (status)
        (void)machine.handle(LessonMachine::Polled{*status});
    else
        (void)machine.handle(LessonMachine::Unreachable{std::string(recorderDown)});
    if (item) (void)machine.handle(LessonMachine::UploadsChanged{{LessonUpload::of(*item)}});
    return machine;
}

PreviewState PreviewSamples::stateOf(const std::optional<RecorderStatus>& status,
                                                    const std::optional<UploadItem>& item, LinkState link) {
    PreviewState state;
    state.machine = machineOf(status, item);
    state.link = std::move(link);
    // The item goes into the uploads list as well as the machine, since the lesson card reads its
    // title from that list.
    if (item) state.uploads = {*item};
    return state;
}

std::vector<PreviewSamples::PopoverState> PreviewSamples::popoverStates() const {
    const RecorderStatus idle = status(RecorderState::idle);
    // Marks the item final and its first `count` chunks sent, naming them "0" to "count−1"; with
    // 98 of the 114 sent, the upload is unfinished.
    auto sent = [this](size_t count, std::optional<std::string> lastError = std::nullopt) {
        UploadItem sample = item();
        sample.final = true;
        for (size_t i = 0; i < count; ++i) sample.sent.insert(std::to_string(i));
        sample.lastError = std::move(lastError);
        return sample;
    };
    // A lesson that the server has fully received, with its processing status and, once ready, its
    // address.
    auto lesson = [this](const std::string& status, std::optional<std::string> url = std::nullopt) {
        UploadItem sample = item();
        sample.serverComplete = true;
        sample.lessonStatus = status;
        sample.lessonURL = std::move(url);
        return sample;
    };
    auto failed = [this] {
        UploadItem sample = item();
        sample.failure = "сервер ответил 422 contract_violation: manifest.v1 is invalid";
        return sample;
    };
    // `true` gives a confirmed discard; no value gives one still awaiting confirmation.
    auto discarded = [this](std::optional<bool> confirmed) {
        UploadItem sample = item();
        sample.discardedAt = now;
        sample.discardConfirmed = confirmed;
        return sample;
    };

    // The offline picture combines a partly sent item whose last error is "offline" with a server
    // problem in the frame.
    PreviewState offline = stateOf(idle, sent(40, "offline"), linked);
    offline.serverProblem = "нет связи с сервером (The Internet connection appears to be offline.)";
    PreviewState callPrompt = stateOf(idle, std::nullopt, linked);
    callPrompt.startProposal = "Zoom";
    PreviewState autoRecorded = stateOf(status(RecorderState::recording, 42), std::nullopt, linked);
    autoRecorded.autoRecording = autoRecording;

    // The names become the file names "popover-<name>.png" in the render, so renaming or
    // reordering here changes the pictures written.
    return {
        {"1-unlinked", stateOf(idle, std::nullopt, LinkState::Unlinked{})},
        {"2-code", stateOf(idle, std::nullopt, waiting)},
        {"3-idle", stateOf(idle, std::nullopt, linked)},
        {"4-recording", stateOf(status(RecorderState::recording, sampleElapsed), std::nullopt, linked)},
        {"5-paused", stateOf(status(RecorderState::paused, sampleElapsed), std::nullopt, linked)},
        {"6-uploading", stateOf(idle, sent(98), linked)},
        {"7-offline", offline},
        {"8-processing", stateOf(idle, lesson("processing"), linked)},
        {"9-ready", stateOf(idle, lesson("ready", "https://x/"), linked)},
        {"10-failed", stateOf(idle, failed(), linked)},
        {"11-recorder-down", stateOf(std::nullopt, std::nullopt, linked)},
        {"12-call-prompt", callPrompt},
        {"13-auto-recording", autoRecorded},
        {"14-discarded", stateOf(idle, discarded(true), linked)},
        {"15-discard-pending", stateOf(idle, discarded(std::nullopt), linked)},
    };
}

} // namespace morvaglint::app::ui
