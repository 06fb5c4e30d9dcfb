#pragma once
// Helpers of the popover's tests: a record of the calls the views make, a controller on virtual time
// put into canned states, the sample recorder statuses and upload items, and the visible texts of a view.
#include "app/ui/views/ViewActions.h"
#include "app/ui/previews/Previews.h"
#include "kit/ControllerTesting.h"
#include "ui/UiTesting.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morvaglint::app::ui::test {

using morvaglint::app::test::ControllerFixture;

// Every call as one line: the operation's name and its arguments. It is its own ViewActions: a view
// made with it sends every press here.
struct ActionLog final : LessonCommands, ProposalAnswers, AccountCommands, UploadCommands, DesktopActions, ViewActions {
    std::vector<std::string> calls;

    ActionLog() : ViewActions{*this, *this, *this, *this, *this} {}
    ActionLog(const ActionLog&) = delete;
    ActionLog& operator=(const ActionLog&) = delete;

    static std::string opt(const std::optional<std::string>& value) { return value ? *value : "-"; }

    void startLesson(std::optional<std::vector<Json>> startSignals, const std::string& mode,
                     std::optional<std::string> confirmVia) override {
        calls.push_back("startLesson " + std::string(startSignals ? "signals" : "-") + " " + mode + " " + opt(confirmVia));
    }
    void stopLesson(const std::string& endedBy) override { calls.push_back("stopLesson " + endedBy); }
    void pauseLesson() override { calls.push_back("pauseLesson"); }
    void resumeLesson() override { calls.push_back("resumeLesson"); }
    void discardLesson(std::optional<std::string> id) override { calls.push_back("discardLesson " + opt(id)); }
    void confirmLesson(const std::string& id, const std::string& via) override {
        calls.push_back("confirmLesson " + id + " " + via);
    }
    void dismissError() override { calls.push_back("dismissError"); }
    void setRole(std::string role) override { calls.push_back("setRole " + role); }
    void setLanguage(std::string language) override { calls.push_back("setLanguage " + language); }
    void setAutoStart(bool on) override { calls.push_back(std::string("setAutoStart ") + (on ? "true" : "false")); }

    void acceptProposal() override { calls.push_back("acceptProposal"); }
    void declineProposal() override { calls.push_back("declineProposal"); }
    void declineAndIgnore() override { calls.push_back("declineAndIgnore"); }
    void unignore(const std::string& host) override { calls.push_back("unignore " + host); }
    void keepRecording() override { calls.push_back("keepRecording"); }
    void keepAutoRecording() override { calls.push_back("keepAutoRecording"); }
    void acceptNewCall() override { calls.push_back("acceptNewCall"); }
    void keepThisCall() override { calls.push_back("keepThisCall"); }
    void notLessonDiscard() override { calls.push_back("notLessonDiscard"); }
    void notLessonIsLesson() override { calls.push_back("notLessonIsLesson"); }

    void startLinking() override { calls.push_back("startLinking"); }
    void cancelLinking() override { calls.push_back("cancelLinking"); }
    void unlink(std::function<void(bool)>) override { calls.push_back("unlink"); }
    void openInBrowser(std::optional<std::string> url) override { calls.push_back("openInBrowser " + opt(url)); }
    void openLoginLink() override { calls.push_back("openLoginLink"); }

    void retryUploads() override { calls.push_back("retryUploads"); }
    void uploadAllLocal() override { calls.push_back("uploadAllLocal"); }
    void processIncomplete(const std::string& id) override { calls.push_back("processIncomplete " + id); }

    void openWebPage(const std::string& url) override { calls.push_back("openWebPage " + url); }
    void openFolder(const std::filesystem::path& folder) override { calls.push_back("openFolder " + folder.string()); }
    void openPrivacy(const std::string& anchor) override { calls.push_back("openPrivacy " + anchor); }
    void setLaunchAtLogin(bool on) override {
        calls.push_back(std::string("setLaunchAtLogin ") + (on ? "true" : "false"));
    }
    void showOnboarding() override { calls.push_back("showOnboarding"); }
    void requestQuit() override { calls.push_back("requestQuit"); }
    void checkUpdates() override { calls.push_back("checkUpdates"); }

    // The calls so far, forgotten.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// The sample recorder status: both tracks writing, as the preview pictures show them.
inline RecorderStatus sampleStatus(const std::string& state, double elapsed = 0) {
    RecorderStatus status;
    status.state = parseRecorderState(state).value_or(RecorderState::unknown);
    if (state != "idle") status.recordingID = "r1";
    status.dir = "/tmp/r1";
    status.elapsed = elapsed;
    status.chunks = 150;
    status.micPermission = "authorized";
    RecorderStatus::Track mic;
    mic.state = TrackState::recording;
    mic.device = "Встроенный микрофон";
    mic.levelDB = -30;
    mic.peakDB = -10;
    RecorderStatus::Track call = mic;
    call.device = "Наушники USB";
    call.levelDB = -24;
    call.peakDB = -8;
    status.tracks = {{"local_mic", mic}, {"remote_audio", call}};
    return status;
}

// The sample upload item: an hour-long lesson that started an hour ago.
inline UploadItem sampleItem(const ControllerFixture& fixture) {
    UploadItem item("r1", "/tmp/r1", fixture.clock.now());
    item.startedAt = fixture.clock.now() - std::chrono::seconds(3600);
    item.durationS = 3420;
    item.total = 114;
    item.created = true;
    return item;
}

// A lesson state fed as the controller feeds it: a status (or the recorder unreachable), then the queue's
// item in the given upload phase.
inline LessonMachine machineOf(std::optional<RecorderStatus> status,
                               std::optional<LessonUpload::Phase> upload = std::nullopt,
                               std::optional<std::string> lastError = std::nullopt,
                               std::optional<std::string> lessonURL = std::nullopt) {
    LessonMachine machine;
    if (status)
        machine.handle(LessonMachine::Polled{*status});
    else
        machine.handle(LessonMachine::Unreachable{"the recorder is not running (Connection refused)"});
    if (upload) machine.handle(LessonMachine::UploadsChanged{{LessonUpload{"r1", lastError, lessonURL, *upload}}});
    return machine;
}

// The texts of the labels and buttons of `root` that would be on screen, in creation order.
inline std::vector<std::string> visibleTexts(const QWidget* root) {
    std::vector<std::string> out;
    for (const QWidget* widget : root->findChildren<const QWidget*>()) {
        if (!widget->isVisibleTo(root)) continue;
        if (auto* label = qobject_cast<const QLabel*>(widget))
            out.push_back(label->text().toStdString());
        else if (auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty())
            out.push_back(button->text().toStdString());
    }
    return out;
}

inline bool shows(const QWidget* root, const std::string& text) {
    auto texts = visibleTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline bool visible(const QWidget* widget) { return widget->isVisibleTo(widget->window()); }

// A press as the user makes it: nothing happens on a disabled button.
inline void click(QAbstractButton* button) { button->click(); }

// Writes `view` as a picture `width` wide, for a person to look at.
inline void picture(QWidget& view, const QString& name, int width) {
    EXPECT_TRUE(Previews::snapshot(view, width, picturePath(name))) << name.toStdString();
}

} // namespace morvaglint::app::ui::test
