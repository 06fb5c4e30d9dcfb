#pragma once
// The application's uploads: the queue, its items as the views show them, the loop that keeps the queue
// moving and the user's commands on it. What a run means to the rest (a problem to show, a refused token)
// it tells through its effects.
#include "app/kit/support/Async.h"
#include "app/kit/support/Clock.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/support/Signal.h"
#include "app/kit/upload/UploadPump.h"
#include "app/kit/upload/UploadQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace morvaglint::app {

// Thread: the main executor, for every field and every call but kick(). Queue operations run on the
// uploads executor, a request to the service on the service executor, the pump loop on a thread of its
// own; their results come back to the main executor as tasks that do nothing once the unit is gone.
class Uploads final {
public:
    struct Seams {
        Executor& main;
        Executor& uploadsQ;
        Executor& serviceQ;
        // One queue run; `abort` is requested only when the unit goes away. Default: the queue's.
        std::function<PumpOutcome(std::stop_token abort)> pumpRun = {};
        // The wait after a run. Default: until the kick, the stop or the time.
        std::function<void(UploadPump::Duration, Flag&, std::stop_token)> pumpWait = {};
    };

    // What the unit tells the rest, on the main executor; none is needed.
    struct Effects {
        std::function<void(const UploadItem&)> lessonReady;
        // A run's or a request's problem to show, or none once a run went through.
        std::function<void(std::optional<std::string> problem)> serverProblem;
        // The service refused the device token.
        std::function<void()> tokenRefused;
    };

    Uploads(std::shared_ptr<UploadQueue> queue, Seams seams, Effects effects);
    // Waits for the pump loop, whose queue run under way is cut short.
    ~Uploads();
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    // Told after items() changed.
    Signal<>& changed() { return changed_; }

    // Sets the enrolment start unless set, follows the queue's changes and publishes its items.
    void start(WallTime now);
    void startPumping();
    // Ends the loop after its run under way; startPumping() starts it again.
    void stopPumping();

    // The views' commands.
    void retryUploads();
    void uploadAllLocal();
    // A failure is shown as the server problem; `stop` ends the request.
    void processIncomplete(const std::string& recordingID, std::stop_token stop);

    // What a lesson does to the queue; each kicks the pump once done.
    void enqueue(const std::string& recordingID, const std::string& dir);
    void enqueueConfirmed(const std::string& recordingID, const std::string& dir, const std::string& via);
    void discard(const std::string& recordingID, std::optional<std::string> dir);

    // Cuts the pump's wait short. Thread: any.
    void kick() { kick_->set(); }
    // The same, for callers that may outlive the unit (a network monitor's thread).
    std::function<void()> kicker() const {
        return [kick = kick_] { kick->set(); };
    }
    // Whether a lesson records: the idle wait is shorter then.
    void setRecording(bool recording) { recordingMirror_->store(recording); }

    // Puts items on show without telling anyone (previews); the next change of the queue replaces them.
    void show(std::vector<UploadItem> items);

    UploadQueue& queue() const { return *queue_; }
    const std::vector<UploadItem>& items() const { return items_; }

private:
    void published(std::vector<UploadItem> items);
    void pumped(const PumpOutcome& outcome);

    Executor& main_;
    Executor& uploadsQ_;
    Executor& serviceQ_;
    SequenceChecker sequence_;
    std::function<PumpOutcome(std::stop_token)> pumpRun_;
    std::function<void(UploadPump::Duration, Flag&, std::stop_token)> pumpWait_;
    const Effects effects_;
    const std::shared_ptr<UploadQueue> queue_;

    Signal<> changed_;
    std::vector<UploadItem> items_;

    const std::shared_ptr<Flag> kick_ = std::make_shared<Flag>();
    // The pump thread's view of whether a lesson records, kept by setRecording().
    const std::shared_ptr<std::atomic<bool>> recordingMirror_ = std::make_shared<std::atomic<bool>>(false);
    std::stop_source abortPump_;
    std::jthread pumpTask_;
    Owner<Uploads> owner_{main_, *this};
};

} // namespace morvaglint::app
