/*
 * Keeps, on the main executor, a copy of the upload queue's items and turns the views' commands
 * into tasks on the uploads or service executor. Each command's task sets the shared kick flag,
 * which cuts short the pump thread's wait. Each task captures the queue and flag by shared pointer
 * rather than `this`, and results come back through `owner_`'s handle as main-executor calls to
 * published() or pumped(). start() installs the queue's handlers and publishes a first list.
 * startPumping() runs UploadPump::run on a std::jthread. The destructor stops and joins that
 * thread.
 */
#include "app/kit/upload/Uploads.h"

#include "app/kit/support/Log.h"

namespace morvaglint::app {

Uploads::Uploads(std::shared_ptr<UploadQueue> queue, Seams seams, Effects effects)
    : main_(seams.main), uploadsQ_(seams.uploadsQ), serviceQ_(seams.serviceQ), sequence_(seams.main),
      pumpRun_(std::move(seams.pumpRun)), pumpWait_(std::move(seams.pumpWait)), effects_(std::move(effects)),
      queue_(std::move(queue)) {}

Uploads::~Uploads() {
    // Requested before the loop's stop so that a queue run under way sees its abort token and
    // returns early; otherwise the join below could wait out a whole run.
    abortPump_.request_stop();
    pumpTask_.request_stop();
    if (pumpTask_.joinable()) pumpTask_.join();
}

void Uploads::start(WallTime now) {
    sequence_.check();
    // Runs on the uploads executor; the handlers it installs post their results to the main
    // executor through `hop`.
    uploadsQ_.post([queue = queue_, hop = owner_.handle(), now] {
        queue->setEnrollSinceIfUnset(now);
        queue->setHandlers(
            [hop](const std::vector<UploadItem>& items) {
                hop.post([items](Uploads& self) { self.published(items); });
            },
            [hop](const UploadItem& item) {
                hop.post([item](Uploads& self) {
                    if (self.effects_.lessonReady) self.effects_.lessonReady(item);
                });
            });
        // Posted after the handlers are in place, so the main side gets a first list even if the
        // queue never changes afterwards.
        hop.post([items = queue->items()](Uploads& self) { self.published(items); });
    });
}

void Uploads::published(std::vector<UploadItem> items) {
    sequence_.check();
    items_ = std::move(items);
    // Only published() tells listeners; show() below replaces the items silently.
    changed_.emit();
}

void Uploads::show(std::vector<UploadItem> items) {
    sequence_.check();
    items_ = std::move(items);
}

// MARK: the pump loop

void Uploads::startPumping() {
    sequence_.check();
    UploadPump::Hooks hooks;
    // The thread reads the flag through its own shared pointer, so it never touches this unit's
    // fields.
    hooks.isRecording = [recording = recordingMirror_] { return recording->load(); };
    hooks.onOutcome = [hop = owner_.handle()](const PumpOutcome& outcome) {
        hop.post([outcome](Uploads& self) { self.pumped(outcome); });
    };
    const std::stop_token abort = abortPump_.get_token();
    // Both paths get the abort token, which only the destructor requests; stopPumping() leaves a
    // run under way to finish.
    hooks.pump = pumpRun_ ? std::function<PumpOutcome()>([run = pumpRun_, abort] { return run(abort); })
                          : std::function<PumpOutcome()>([queue = queue_, abort] { return queue->pump(abort); });
    hooks.wait = pumpWait_;
    // Assigning over a loop still running makes std::jthread request its stop and join it first,
    // so a restart waits for the previous run to end.
    pumpTask_ = std::jthread([queue = queue_, kick = kick_, hooks = std::move(hooks)](std::stop_token stop) {
        UploadPump::run(*queue, *kick, stop, hooks);
    });
}

void Uploads::stopPumping() {
    sequence_.check();
    // Only requests the stop; the thread stays joinable until the next startPumping() or the
    // destructor joins it.
    pumpTask_.request_stop();
}

void Uploads::pumped(const PumpOutcome& outcome) {
    sequence_.check();
    switch (outcome.kind) {
    case PumpOutcome::Kind::idle:
    case PumpOutcome::Kind::working:
        // A run that got through clears any problem on show.
        if (effects_.serverProblem) effects_.serverProblem(std::nullopt);
        break;
    case PumpOutcome::Kind::unauthorized:
        if (effects_.tokenRefused) effects_.tokenRefused();
        break;
    case PumpOutcome::Kind::retry:
        if (effects_.serverProblem)
            effects_.serverProblem(outcome.reason.empty() ? std::nullopt : std::optional(outcome.reason));
        break;
    }
}

// MARK: commands

void Uploads::retryUploads() {
    sequence_.check();
    uploadsQ_.post([queue = queue_, kick = kick_] {
        queue->retryFailed();
        kick->set();
    });
}

void Uploads::uploadAllLocal() {
    sequence_.check();
    uploadsQ_.post([queue = queue_, kick = kick_] {
        // The count of newly enrolled recordings is used only for the log line.
        const int64_t enrolled = queue->scan(true);
        log("upload: enrolled " + std::to_string(enrolled) + " older local recordings");
        kick->set();
    });
}

void Uploads::processIncomplete(const std::string& recordingID, std::stop_token stop) {
    sequence_.check();
    asyncCall(serviceQ_, [queue = queue_, kick = kick_, recordingID, stop] {
        // The kick is set in the destructor, so the pump wakes whether processIncomplete returns
        // or throws.
        struct KickAfter {
            Flag& kick;
            ~KickAfter() { kick.set(); }
        } kickAfter{*kick};
        queue->processIncomplete(recordingID, stop);
    }).then(owner_, [](Uploads& self, Result<std::monostate> done) {
        if (!done.ok() && self.effects_.serverProblem) self.effects_.serverProblem(done.errorText());
    });
}

void Uploads::enqueue(const std::string& recordingID, const std::string& dir) {
    sequence_.check();
    uploadsQ_.post([queue = queue_, kick = kick_, recordingID, dir] {
        queue->enqueue(recordingID, dir);
        kick->set();
    });
}

void Uploads::enqueueConfirmed(const std::string& recordingID, const std::string& dir, const std::string& via) {
    sequence_.check();
    uploadsQ_.post([queue = queue_, kick = kick_, recordingID, via, dir] {
        queue->enqueue(recordingID, dir);
        // Enqueue comes before confirmLesson within one task, so the confirmation is made on an
        // item already in the queue.
        queue->confirmLesson(recordingID, via);
        kick->set();
    });
}

void Uploads::discard(const std::string& recordingID, std::optional<std::string> dir) {
    sequence_.check();
    uploadsQ_.post([queue = queue_, kick = kick_, recordingID, dir] {
        queue->discard(recordingID, dir);
        kick->set();
    });
}

} // namespace morvaglint::app
