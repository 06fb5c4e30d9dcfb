#pragma once
// What the user interface may ask of the model, in four narrow groups; the controller implements each.
// A view holds the groups it presses, never the controller. Main thread, for every call.
#include "app/kit/support/Json.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::app {

// The lesson and its settings. Each command refuses silently when the lesson state does not allow it now.
class LessonCommands {
public:
    virtual ~LessonCommands() = default;
    virtual void startLesson(std::optional<std::vector<Json>> startSignals, const std::string& mode,
                             std::optional<std::string> confirmVia = std::nullopt) = 0;
    virtual void confirmLesson(const std::string& recordingID, const std::string& via) = 0;
    virtual void stopLesson(const std::string& endedBy) = 0;
    virtual void discardLesson(std::optional<std::string> recordingID) = 0; // none: the current recording
    virtual void pauseLesson() = 0;
    virtual void resumeLesson() = 0;
    virtual void dismissError() = 0;
    virtual void setRole(std::string role) = 0;
    virtual void setLanguage(std::string language) = 0;
    virtual void setAutoStart(bool on) = 0;
};

// Answers to the call proposals and the not-a-lesson alert, and the ignore list.
class ProposalAnswers {
public:
    virtual ~ProposalAnswers() = default;
    virtual void acceptProposal() = 0;
    virtual void declineProposal() = 0;
    virtual void declineAndIgnore() = 0;
    virtual void unignore(const std::string& host) = 0;
    virtual void keepRecording() = 0;
    virtual void keepAutoRecording() = 0;
    virtual void acceptNewCall() = 0;
    virtual void keepThisCall() = 0;
    virtual void notLessonDiscard() = 0;
    virtual void notLessonIsLesson() = 0;
};

// Device linking and the account on the service.
class AccountCommands {
public:
    virtual ~AccountCommands() = default;
    virtual void startLinking() = 0;
    virtual void cancelLinking() = 0;
    // Signs out, revoking this computer on the service; `done(true)` once signed out, `done(false)` when
    // the service could not be reached.
    virtual void unlink(std::function<void(bool signedOut)> done = nullptr) = 0;
    virtual void openInBrowser(std::optional<std::string> url) = 0; // none: the service's lesson list
    virtual void openLoginLink() = 0;
};

// The upload queue.
class UploadCommands {
public:
    virtual ~UploadCommands() = default;
    virtual void retryUploads() = 0;
    virtual void uploadAllLocal() = 0;
    virtual void processIncomplete(const std::string& recordingID) = 0;
};

} // namespace morvaglint::app
