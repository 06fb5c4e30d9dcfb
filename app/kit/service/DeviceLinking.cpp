// The account side of the controller: linking this computer with a device code confirmed in the
// browser, signing out with revocation, the account refresh and opening the service's pages.
#include "app/kit/AppController.h"
#include "app/kit/support/LinuxTexts.h"
#include "app/kit/service/DeviceIdentity.h"
#include "app/kit/support/Log.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

namespace morvaglint::app {

namespace {

constexpr std::string_view expiredText = "Код истёк. Нажмите «Войти» ещё раз.";
constexpr std::string_view deniedText = "Привязка отклонена в браузере.";
constexpr std::string_view failedPrefix = "Не получилось: ";
constexpr std::string_view retryNote = "нет связи с сервером, пробую снова";
constexpr std::string_view signOutFailedPrefix = "Не получилось выйти: ";
constexpr std::string_view signOutFailedAdvice = linuxText::signOutFailedAdvice;
constexpr std::string_view lessonsPage = "/lessons/";
constexpr std::string_view loginPage = "/login/";

constexpr Seconds shortestPollInterval{1};
// The service's interval and expiry are capped here: a longer wait means nothing to a user watching
// the code, and a time point must not overflow.
constexpr Seconds longestWait{86400};

Seconds serviceSeconds(double seconds) {
    if (std::isnan(seconds)) return Seconds(0);
    return Seconds(std::clamp(seconds, 0.0, longestWait.count()));
}

template <class T> bool failedWith(const Result<T>& reply, APIError::Kind kind) {
    const auto error = reply.template errorAs<APIError>();
    return error && error->kind() == kind;
}

} // namespace

struct AppController::LinkTask {
    std::stop_source stop;
    ServerAPI::Authorization auth;
    SteadyTime expires;
    Seconds interval{0};
};

struct AppController::Linking {
    using Task = std::shared_ptr<LinkTask>;

    // A cancelled or superseded task has been replaced in linkTask_ and drops whatever it learns,
    // also a request that its cancellation cut short (reported by the transport as no connection).
    static bool current(const AppController& self, const Task& task) {
        return self.linkTask_ == task && !task->stop.stop_requested();
    }

    static void end(AppController& self, LinkState state) {
        self.linkTask_.reset();
        self.publish(self.link_, std::move(state));
    }

    static void fail(AppController& self, const std::string& error) {
        log("link: failed: " + error);
        end(self, LinkState::Unlinked{std::string(failedPrefix) + error});
    }

    // Only web pages: an address from the service must not reach other handlers of the desktop.
    static void open(AppController& self, const std::string& url) {
        if (!self.env_) return;
        if (!isWebURL(url)) {
            log("open: ignored an address that is not http or https");
            return;
        }
        self.env_->open(url);
    }

    static void authorize(AppController& self, const Task& task) {
        asyncCall(self.serviceQ_, [api = self.api_, dataDir = self.config_.dataDir, version = self.config_.appVersion,
                                   stop = task->stop.get_token()] {
            return api->authorize(DeviceIdentity::deviceID(dataDir), version, stop);
        }).then(self.owner_, [task](AppController& self, Result<ServerAPI::Authorization> reply) {
            authorized(self, task, reply);
        });
    }

    static void authorized(AppController& self, const Task& task, const Result<ServerAPI::Authorization>& reply) {
        if (!current(self, task)) return;
        const auto* auth = reply.value();
        if (!auth) return fail(self, reply.errorText());
        task->auth = *auth;
        task->expires = self.clock_.uptime() +
                        std::chrono::duration_cast<SteadyTime::duration>(serviceSeconds(auth->expiresIn));
        self.publish(self.link_,
                     LinkState::Waiting{auth->userCode, auth->verificationURI, task->expires, std::nullopt});
        log("link: code issued, waiting for confirmation in the browser");
        open(self, auth->verificationURI);
        if (!current(self, task)) return;
        task->interval = std::max(serviceSeconds(auth->interval), shortestPollInterval);
        sleep(self, task);
    }

    static void sleep(AppController& self, const Task& task) {
        self.hop().postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(task->interval),
                             [task](AppController& self) { woke(self, task); });
    }

    static void woke(AppController& self, const Task& task) {
        if (!current(self, task)) return;
        if (self.clock_.uptime() > task->expires)
            return end(self, LinkState::Unlinked{std::string(expiredText)});
        asyncCall(self.serviceQ_, [api = self.api_, stop = task->stop.get_token(), task] {
            return api->pollToken(task->auth.deviceCode, stop);
        }).then(self.owner_, [task](AppController& self, Result<ServerAPI::TokenPoll> reply) {
            polled(self, task, reply);
        });
    }

    static void polled(AppController& self, const Task& task, const Result<ServerAPI::TokenPoll>& reply) {
        if (!current(self, task)) return;
        const auto* poll = reply.value();
        if (!poll) {
            const auto error = reply.errorAs<APIError>();
            if (!error || !error->isTransient()) return fail(self, reply.errorText());
            const auto& auth = task->auth;
            self.publish(self.link_, LinkState::Waiting{auth.userCode, auth.verificationURI, task->expires,
                                                        std::string(retryNote)});
            return sleep(self, task);
        }
        using Kind = ServerAPI::TokenPoll::Kind;
        switch (poll->kind) {
        case Kind::slowDown:
            task->interval = std::min(task->interval + serviceSeconds(poll->seconds), longestWait);
            return sleep(self, task);
        case Kind::pending:
            return sleep(self, task);
        case Kind::expired:
            return end(self, LinkState::Unlinked{std::string(expiredText)});
        case Kind::denied:
            return end(self, LinkState::Unlinked{std::string(deniedText)});
        case Kind::token:
            return store(self, task, *poll);
        }
    }

    // The keyring may hold the save for as long as it asks the user for a password: off the main thread.
    static void store(AppController& self, const Task& task, const ServerAPI::TokenPoll& poll) {
        asyncCall(self.serviceQ_, [tokens = self.tokens_, token = poll.accessToken] {
            tokens->save(token);
        }).then(self.owner_, [task, poll](AppController& self, Result<std::monostate> saved) {
            if (!current(self, task)) {
                // Cancelled while the keyring had it: a token kept now would sign in the next start.
                if (saved.ok() && !self.api_->token()) self.forgetToken();
                return;
            }
            if (!saved.ok()) return fail(self, saved.errorText());
            linked(self, poll);
        });
    }

    static void linked(AppController& self, const ServerAPI::TokenPoll& poll) {
        self.api_->setToken(poll.accessToken);
        end(self, LinkState::Linked{poll.user, poll.email, poll.workspace});
        self.publish(self.serverProblem_, std::nullopt);
        self.publish(self.signOutProblem_, std::nullopt);
        log("link: linked (workspace " + poll.workspace.value_or("?") + ")");
        self.kickUploads();
        if (self.env_) self.env_->deviceLinked(self.link_.who().value_or(""));
    }
};

// MARK: the stored token

void AppController::loadToken() {
    // First of the store's work on the service queue: a save or clear asked for later follows it there.
    asyncCall(serviceQ_, [tokens = tokens_] { return tokens->load(); })
        .then(owner_, [](AppController& self, Result<std::optional<std::string>> loaded) {
            if (!loaded.ok()) log("link: the stored token cannot be read: " + loaded.errorText());
            self.tokenLoaded(loaded.ok() ? *loaded.value() : std::nullopt);
        });
}

void AppController::tokenLoaded(std::optional<std::string> token) {
    sequence_.check();
    tokenKnown_ = true;
    api_->setToken(std::move(token));
    // A sign-in started meanwhile owns the link state until it ends.
    if (!linkTask_)
        publish(link_, api_->token() ? LinkState(LinkState::Linked{}) : LinkState(LinkState::Unlinked{}));
    if (servicesRunning_) {
        uploads_->startPumping();
        if (api_->token()) refreshMe();
    }
    for (auto& then : std::exchange(untilTokenKnown_, {}))
        hop().post([then = std::move(then)](AppController&) { then(); });
}

void AppController::whenTokenKnown(std::function<void()> then) {
    sequence_.check();
    if (tokenKnown_) return then();
    untilTokenKnown_.push_back(std::move(then));
}

// MARK: sign-in

void AppController::startLinking() {
    sequence_.check();
    cancelLinkTask();
    publish(link_, LinkState::Requesting{});
    linkTask_ = std::make_shared<LinkTask>();
    Linking::authorize(*this, linkTask_);
}

void AppController::cancelLinkTask() {
    if (!linkTask_) return;
    linkTask_->stop.request_stop(); // also ends a request in flight
    linkTask_.reset();
}

void AppController::forgetToken() {
    serviceQ_.post([tokens = tokens_] { tokens->clear(); });
}

void AppController::cancelLinking() {
    sequence_.check();
    cancelLinkTask();
    if (!tokenKnown_) return publish(link_, LinkState(LinkState::Unknown{}));
    publish(link_, api_->token() ? LinkState(LinkState::Linked{}) : LinkState(LinkState::Unlinked{}));
}

// MARK: sign-out

void AppController::signOut(std::function<void(bool signedOut)> done) {
    sequence_.check();
    cancelLinkTask();
    if (!tokenKnown_) {
        // Whether there is a token to revoke is known only once it is read; a sign-out must not leave one.
        publish(signingOut_, true);
        return whenTokenKnown([this, done = std::move(done)]() mutable { signOut(std::move(done)); });
    }
    if (!api_->token()) {
        if (signingOut_) publish(signingOut_, false);
        publish(link_, LinkState::Unlinked{});
        if (done) done(true);
        return;
    }
    publish(signingOut_, true);
    asyncCall(serviceQ_, [api = api_, tokens = tokens_, stop = serviceStop_.get_token()] {
        try {
            api->revokeSelf(stop);
        } catch (const APIError& error) {
            // A token the service no longer knows is as good as revoked.
            if (error.kind() != APIError::Kind::unauthorized) throw;
        }
        tokens->clear();
    }).then(owner_, [done = std::move(done)](AppController& self, Result<std::monostate> reply) {
        const bool signedOut = reply.ok();
        if (signedOut) {
            self.api_->setToken(std::nullopt);
            self.publish(self.link_, LinkState::Unlinked{});
            self.publish(self.signOutProblem_, std::nullopt);
            log("link: signed out, the token is revoked on the server");
        } else {
            const std::string error = reply.errorText();
            self.publish(self.signOutProblem_,
                         std::string(signOutFailedPrefix) + error + std::string(signOutFailedAdvice));
            log("link: sign-out failed, still linked: " + error);
        }
        self.publish(self.signingOut_, false);
        if (done) done(signedOut);
    });
}

void AppController::unlink(std::function<void(bool signedOut)> done) {
    signOut(std::move(done));
}

// MARK: the account

void AppController::refreshMe() {
    asyncCall(serviceQ_, [api = api_, stop = serviceStop_.get_token()] { return api->me(stop); })
        .then(owner_, [sentWith = api_->token()](AppController& self, Result<ServerAPI::Me> reply) {
            // A late answer must not undo a sign-in under way, a new link or a sign-out.
            if (self.linkTask_ || self.api_->token() != sentWith) return;
            if (const auto* me = reply.value()) {
                self.publish(self.link_, LinkState::Linked{me->user, me->email, me->workspace});
                self.publish(self.serverProblem_, std::nullopt);
            } else if (failedWith(reply, APIError::Kind::unauthorized)) {
                self.unlinkRefusedToken();
            } else {
                self.publish(self.serverProblem_, reply.errorText());
            }
        });
}

// MARK: the service's pages

void AppController::openInBrowser(std::optional<std::string> url) {
    sequence_.check();
    Linking::open(*this, url ? *url : config_.serverURL + std::string(lessonsPage));
}

void AppController::openLoginLink() {
    sequence_.check();
    asyncCall(serviceQ_, [api = api_, stop = serviceStop_.get_token()] { return api->loginLink(stop); })
        .then(owner_, [](AppController& self, Result<std::string> reply) {
            if (const auto* url = reply.value()) return Linking::open(self, *url);
            self.publish(self.serverProblem_, reply.errorText());
            Linking::open(self, self.config_.serverURL + std::string(loginPage));
        });
}

} // namespace morvaglint::app
