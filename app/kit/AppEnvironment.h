#pragma once
// How the lesson control reaches the user interface: the application's notifications and windows, or
// the scenario runner.
#include "app/kit/lesson/CallDetector.h"
#include "app/kit/upload/UploadItem.h"

#include <optional>
#include <string>

namespace morvaglint::app {

// Thread: called on the main executor only. The last five may be left out.
class AppEnvironment {
public:
    virtual ~AppEnvironment() = default;
    virtual void open(const std::string& url) = 0;
    virtual void lessonReady(const UploadItem& item) = 0;
    virtual void proposeStart(const std::string& appName, Seconds countdown) = 0;
    virtual void proposeStop(const std::string& appName, Seconds countdown) = 0;
    virtual void clearProposals() = 0;
    virtual void autoRecordingStarted(const std::string& appName, bool confirmedByUser) = 0;
    virtual void notify(const std::string& title, const std::string& body) = 0;
    virtual void deviceLinked(const std::string& as) { (void)as; }
    virtual void notLessonSuspected(const std::optional<std::string>& appName, const std::optional<std::string>& reason,
                                    std::optional<Seconds> autoStopIn) {
        (void)appName, (void)reason, (void)autoStopIn;
    }
    virtual void notLessonStopped(const std::optional<std::string>& appName) { (void)appName; }
    virtual void proposeNewCall(const std::string& appName, std::optional<Seconds> countdown) {
        (void)appName, (void)countdown;
    }
    virtual void updateAvailable(const std::string& version, const std::string& url) { (void)version, (void)url; }
};

} // namespace morvaglint::app
