/*
 * Checks the release feed, then downloads, verifies and stages a newer release, and installs and
 * relaunches it. Public calls run on the main executor. check and found post the feed read and the
 * download to the work executor, whose results come back through hop() to found, staged or abort.
 * busy_ allows one check at a time, staged_ holds the unpacked release until installNow or
 * installOnQuit switches the installation, and installed_ and relaunched_ keep those steps from
 * running twice.
 */
#include "app/kit/update/FeedUpdater.h"

#include "app/kit/support/Log.h"
#include "app/kit/support/Spawn.h"
#include "app/kit/update/UpdateGate.h"
#include "app/kit/update/UpdatePackage.h"

#include <cstring>

namespace morvaglint::app {

namespace {

// The new version gets a session of its own; its pid is discarded, so the child is not waited on
// here.
void spawnDetached(const std::vector<std::string>& args) {
    SpawnSetup setup(POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    if (int code = setup.spawn(args, pid); code != 0)
        throw UpdateFailure("cannot start " + args.front() + ": " + std::strerror(code));
}

std::string download(HTTPTransport& transport, const ServerAPI::Package& package, std::stop_token stop) {
    // The announced size is checked before any request, so a package over maxArchiveBytes costs no
    // download.
    if (package.size > UpdatePackage::maxArchiveBytes)
        throw UpdateFailure("the package is larger than " + std::to_string(UpdatePackage::maxArchiveBytes) +
                            " bytes");
    HTTPRequest request;
    request.url = package.url;
    request.cancel = std::move(stop);
    // One byte more than announced, so a longer reply is told apart from a torn one.
    request.maxBody = static_cast<size_t>(package.size) + 1;
    HTTPResponse response;
    try {
        response = transport.send(request);
    } catch (const TransportError& error) {
        throw UpdateFailure("the download failed: " + error.description());
    }
    // Any status other than 200 fails the update; the body's size and hash are checked afterwards
    // by UpdatePackage::verify.
    if (response.status != 200)
        throw UpdateFailure("the download failed: HTTP " + std::to_string(response.status));
    return std::move(response.body);
}

} // namespace

// Without seams.work the updater makes its own serial queue; ownWork_ is declared before work_, so
// the reference binds to a queue that already exists.
FeedUpdater::FeedUpdater(UserInstallation installation, std::string serverURL, std::string runningVersion,
                         std::shared_ptr<HTTPTransport> transport,
                         std::function<void(const ServerAPI::Release&)> announce, std::function<void()> quit,
                         Seams seams)
    : main_(seams.main),
      ownWork_(seams.work ? nullptr : std::make_unique<SerialQueue>("app.morvaglint.updater", "mvg-updater")),
      work_(seams.work ? *seams.work : *ownWork_), installation_(std::move(installation)),
      runningVersion_(std::move(runningVersion)),
      api_(std::make_shared<ServerAPI>(std::move(serverURL), std::nullopt, transport)),
      transport_(std::move(transport)), publicKey_(std::move(seams.publicKey)),
      announce_(std::move(announce)), quit_(std::move(quit)),
      launch_(seams.launch ? std::move(seams.launch) : spawnDetached) {}

FeedUpdater::~FeedUpdater() {
    // The stop request reaches a download under way before the own queue is released.
    stop_.request_stop(); // a download under way ends now rather than holding up the quit
    ownWork_.reset();
}

bool FeedUpdater::canCheck() const {
    sequence_.check();
    // After installation no further check starts, since the link already names the new version.
    return !busy_ && !installed_;
}

void FeedUpdater::checkNow() {
    check();
}

void FeedUpdater::start(std::chrono::seconds interval) {
    sequence_.check();
    interval_ = interval;
    // The first check is scheduled with no delay; each scheduled check then schedules the next one
    // interval_ later.
    scheduleCheck(std::chrono::nanoseconds(0));
}

void FeedUpdater::scheduleCheck(std::chrono::nanoseconds delay) {
    // The task goes through hop, so once the updater is gone it is dropped and the chain of checks
    // ends.
    hop().postAfter(delay, [](FeedUpdater& self) {
        // A waiting update is not replaced by the automatic check; the user's check still looks.
        if (!self.staged_) self.check();
        self.scheduleCheck(self.interval_);
    });
}

void FeedUpdater::check() {
    sequence_.check();
    if (!canCheck()) return;
    busy_ = true;
    // The task captures copies and a handle, not this, because it runs on the work executor and
    // may outlive the updater.
    work_.post([api = api_, stop = stop_.get_token(), hop = hop()] {
        std::optional<ServerAPI::Release> release;
        try {
            release = api->latestRelease(platform, stop);
        } catch (const APIError& error) {
            hop.post([text = error.description()](FeedUpdater& self) {
                self.abort({UpdateError::failed, "cannot read the release feed: " + text});
            });
            return;
        } catch (const std::exception& error) {
            hop.post([text = std::string(error.what())](FeedUpdater& self) {
                self.abort({UpdateError::failed, "cannot read the release feed: " + text});
            });
            return;
        }
        hop.post([release](FeedUpdater& self) { self.found(release); });
    });
}

std::optional<std::string> FeedUpdater::announceOnly(const ServerAPI::Release& release) const {
    if (!release.package) return "the release carries no package";
    // found relies on each of these: it dereferences the package, the parsed key and the folder
    // name without testing them again.
    if (!UpdatePackage::parsePublicKey(publicKey_)) return "this build has no key to verify packages with";
    if (!UserInstallation::folderName(release.version, release.build))
        return "its version cannot name a folder";
    return std::nullopt;
}

void FeedUpdater::found(std::optional<ServerAPI::Release> release) {
    // No release at all, or one that is not newer than the running version, ends the check as
    // noUpdate.
    if (!release || !UpdateGate::isNewer(release->version, runningVersion_)) {
        abort({UpdateError::noUpdate, "no newer version is published"});
        return;
    }
    if (auto why = announceOnly(*release)) {
        // busy_ is cleared here instead of through abort, so the delegate hears no abort for an
        // announced release.
        busy_ = false;
        log("update: " + release->version + " is announced only: " + *why);
        if (announce_) announce_(*release);
        return;
    }
    const UpdateItem item{release->version, release->build};
    const std::string folder = *UserInstallation::folderName(release->version, release->build);
    // Finding the same item as the one already staged downloads nothing.
    if (staged_ && staged_->item == item) { // the user's check found what already waits
        busy_ = false;
        return;
    }
    // A different release replaces the staged one; staged_ is cleared before the download, so
    // installOnQuit during it installs nothing.
    staged_.reset();
    if (delegate_) delegate_->willDownload(item);
    // Everything the work needs is captured by value; the key cannot fail to parse here, since
    // announceOnly already parsed it.
    work_.post([package = *release->package, item, folder, key = *UpdatePackage::parsePublicKey(publicKey_),
                transport = transport_, installation = installation_, stop = stop_.get_token(), hop = hop()] {
        try {
            const std::string archive = download(*transport, package, stop);
            // Verification comes before staging, so an archive failing size, hash or signature is
            // never unpacked; any exception ends in abort naming the item.
            UpdatePackage::verify(archive, package, key);
            installation.stage(archive, folder, {item.displayVersion, item.build});
        } catch (const std::exception& failure) {
            hop.post([item, text = std::string(failure.what())](FeedUpdater& self) {
                self.abort({UpdateError::failed, item.displayVersion + " (" + item.build + "): " + text});
            });
            return;
        }
        hop.post([item, folder](FeedUpdater& self) { self.staged({item, folder}); });
    });
}

void FeedUpdater::staged(Staged staged) {
    busy_ = false;
    staged_ = staged;
    if (!delegate_) return;
    // The delegate gets a callback that installs at once; through hop it does nothing after the
    // updater is gone.
    delegate_->willInstallOnQuit(staged.item, [hop = hop()] {
        if (auto* self = hop.get()) self->installNow();
    });
}

void FeedUpdater::abort(UpdateError error) {
    busy_ = false;
    if (delegate_) delegate_->didAbort(error);
}

void FeedUpdater::installNow() {
    sequence_.check();
    // installed_ prevents a second switch, for example installNow after installOnQuit has already
    // switched.
    if (!staged_ || installed_) return;
    const Staged waiting = *staged_;
    try {
        installation_.switchTo(waiting.folder);
    } catch (const UpdateFailure& failure) {
        // A failed switch forgets the staged release, so a later check downloads it again.
        staged_.reset();
        abort({UpdateError::failed, failure.description()});
        return;
    }
    installed_ = true;
    log("update: " + waiting.item.displayVersion + " (" + waiting.item.build + ") is installed in " +
        (installation_.root() / waiting.folder).string());
    // The delegate may postpone the relaunch and run the given callback later; without a delegate,
    // or when it declines, the relaunch happens now.
    const bool postpone = delegate_ && delegate_->shouldPostponeRelaunch(
                                           waiting.item, [hop = hop()] {
                                               if (auto* self = hop.get()) self->relaunch();
                                           });
    if (!postpone) relaunch();
}

void FeedUpdater::relaunch() {
    // Runs at most once and only after a successful install, even if a postponed callback fires
    // more than once.
    if (!installed_ || relaunched_) return;
    try {
        // quit_ is asked for only after the launcher started, so a failed launch leaves this
        // version running.
        launch_({installation_.launcher().string(), "--relaunched"});
    } catch (const UpdateFailure& failure) {
        // The new version is in place and starts next time; this one keeps running.
        log("update: relaunch failed: " + failure.description());
        return;
    }
    relaunched_ = true;
    if (quit_) quit_();
}

void FeedUpdater::installOnQuit() {
    sequence_.check();
    // A switch at quit neither relaunches nor tells the delegate; a failure is only logged and
    // staged_ stays as it was.
    if (!staged_ || installed_) return;
    try {
        installation_.switchTo(staged_->folder);
        installed_ = true;
        log("update: " + staged_->item.displayVersion + " (" + staged_->item.build +
            ") is installed at quit");
    } catch (const UpdateFailure& failure) {
        log("update: " + failure.description());
    }
}

} // namespace morvaglint::app
