#include "app/kit/service/AccountLink.h"

#include "app/kit/service/DeviceIdentity.h"
#include "app/kit/support/Log.h"

#include <algorithm>
#include <chrono>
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

using LinkSeconds = std::chrono::duration<double>;

constexpr LinkSeconds shortestPollInterval{1};
// The service's interval and expiry are capped here: a longer wait means nothing to a user watching
// the code, and a time point must not overflow.
constexpr LinkSeconds longestWait{86400};

LinkSeconds linkServiceSeconds(double seconds) {
    if (std::isnan(seconds)) return LinkSeconds(0);
    return LinkSeconds(std::clamp(seconds, 0.0, longestWait.count()));
}

template <class T> bool linkFailedWith(const Result<T>& reply, APIError::Kind kind) {
    const auto error = reply.template errorAs<APIError>();
    return error && error->kind() == kind;
}

} // namespace

struct AccountLink::LinkTask {
    std::stop_source stop;
    ServerAPI::Authorization auth;
    SteadyTime expires;
    LinkSeconds interval{0};
};

// MARK: construction

AccountLink::AccountLink(const AppConfig& config, Seams seams, Effects effects)
    : serviceQ_(seams.serviceQ), clock_(seams.clock), sequence_(seams.main), api_(std::move(seams.api)),
      tokens_(std::move(seams.tokens)), effects_(std::move(effects)), serverURL_(config.serverURL),
      dataDir_(config.dataDir), appVersion_(config.appVersion), owner_(seams.main, *this) {
    loadToken(); // the link stays unknown until the store answers
}

AccountLink::~AccountLink() { quit(); }

void AccountLink::start() {
    sequence_.check();
    if (stop_.stop_requested()) stop_ = std::stop_source();
    running_ = true;
    if (tokenKnown_ && api_->token()) refreshMe(); // otherwise once the token is read
}

void AccountLink::stop() {
    sequence_.check();
    running_ = false;
    cancelLinkTask();
    stop_.request_stop();
}

void AccountLink::quit() {
    stop();
    tokens_->abandon();
}

void AccountLink::preview(LinkState state) {
    sequence_.check();
    link_ = std::move(state);
}

void AccountLink::serverProblem(std::optional<std::string> problem) {
    if (effects_.serverProblem) effects_.serverProblem(std::move(problem));
}

// MARK: the sign-in task

// A cancelled or superseded task has been replaced in linkTask_ and drops whatever it learns, also a
// request that its cancellation cut short (reported by the transport as no connection).
bool AccountLink::current(const Task& task) const { return linkTask_ == task && !task->stop.stop_requested(); }

void AccountLink::end(LinkState state) {
    linkTask_.reset();
    publish(link_, std::move(state));
}

void AccountLink::fail(const std::string& error) {
    log("link: failed: " + error);
    end(LinkState::Unlinked{std::string(failedPrefix) + error});
}

void AccountLink::authorize(const Task& task) {
    asyncCall(serviceQ_, [api = api_, dataDir = dataDir_, version = appVersion_, stop = task->stop.get_token()] {
        return api->authorize(DeviceIdentity::deviceID(dataDir), version, stop);
    }).then(owner_, [task](AccountLink& self, Result<ServerAPI::Authorization> reply) {
        self.authorized(task, reply);
    });
}

void AccountLink::authorized(const Task& task, const Result<ServerAPI::Authorization>& reply) {
    if (!current(task)) return;
    const auto* auth = reply.value();
    if (!auth) return fail(reply.errorText());
    task->auth = *auth;
    task->expires =
        clock_.uptime() + std::chrono::duration_cast<SteadyTime::duration>(linkServiceSeconds(auth->expiresIn));
    publish(link_, LinkState::Waiting{auth->userCode, auth->verificationURI, task->expires, std::nullopt});
    log("link: code issued, waiting for confirmation in the browser");
    openPage(auth->verificationURI);
    if (!current(task)) return;
    task->interval = std::max(linkServiceSeconds(auth->interval), shortestPollInterval);
    sleep(task);
}

void AccountLink::sleep(const Task& task) {
    hop().postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(task->interval),
                    [task](AccountLink& self) { self.woke(task); });
}

void AccountLink::woke(const Task& task) {
    if (!current(task)) return;
    if (clock_.uptime() > task->expires) return end(LinkState::Unlinked{std::string(expiredText)});
    asyncCall(serviceQ_, [api = api_, stop = task->stop.get_token(), task] {
        return api->pollToken(task->auth.deviceCode, stop);
    }).then(owner_, [task](AccountLink& self, Result<ServerAPI::TokenPoll> reply) { self.polled(task, reply); });
}

void AccountLink::polled(const Task& task, const Result<ServerAPI::TokenPoll>& reply) {
    if (!current(task)) return;
    const auto* poll = reply.value();
    if (!poll) {
        const auto error = reply.errorAs<APIError>();
        if (!error || !error->isTransient()) return fail(reply.errorText());
        const auto& auth = task->auth;
        publish(link_, LinkState::Waiting{auth.userCode, auth.verificationURI, task->expires, std::string(retryNote)});
        return sleep(task);
    }
    using Kind = ServerAPI::TokenPoll::Kind;
    switch (poll->kind) {
    case Kind::slowDown:
        task->interval = std::min(task->interval + linkServiceSeconds(poll->seconds), longestWait);
        return sleep(task);
    case Kind::pending:
        return sleep(task);
    case Kind::expired:
        return end(LinkState::Unlinked{std::string(expiredText)});
    case Kind::denied:
        return end(LinkState::Unlinked{std::string(deniedText)});
    case Kind::token:
        return store(task, *poll);
    }
}

// The keyring may hold the save for as long as it asks the user for a password: off the main thread.
void AccountLink::store(const Task& task, const ServerAPI::TokenPoll& poll) {
    asyncCall(serviceQ_, [tokens = tokens_, token = poll.accessToken] {
        try {
            tokens->save(token);
        } catch (const KeychainError& error) {
            // The reply finds the unit gone, so this is the only word of it; the next start signs in again.
            if (error.status == KeychainError::abandoned) log("link: the quit abandoned saving the token: not kept");
            throw;
        }
    }).then(owner_, [task, poll](AccountLink& self, Result<std::monostate> saved) {
        if (!self.current(task)) {
            // Cancelled while the keyring had it: a token kept now would sign in the next start.
            if (saved.ok() && !self.api_->token()) self.forgetToken();
            return;
        }
        if (!saved.ok()) return self.fail(saved.errorText());
        self.linked(poll);
    });
}

void AccountLink::linked(const ServerAPI::TokenPoll& poll) {
    api_->setToken(poll.accessToken);
    end(LinkState::Linked{poll.user, poll.email, poll.workspace});
    serverProblem(std::nullopt);
    publish(signOutProblem_, std::nullopt);
    log("link: linked (workspace " + poll.workspace.value_or("?") + ")");
    if (effects_.linked) effects_.linked(link_.who().value_or(""));
}

void AccountLink::startLinking() {
    sequence_.check();
    cancelLinkTask();
    publish(link_, LinkState::Requesting{});
    linkTask_ = std::make_shared<LinkTask>();
    authorize(linkTask_);
}

void AccountLink::cancelLinkTask() {
    if (!linkTask_) return;
    linkTask_->stop.request_stop(); // also ends a request in flight
    linkTask_.reset();
}

void AccountLink::cancelLinking() {
    sequence_.check();
    cancelLinkTask();
    if (!tokenKnown_) return publish(link_, LinkState(LinkState::Unknown{}));
    publish(link_, api_->token() ? LinkState(LinkState::Linked{}) : LinkState(LinkState::Unlinked{}));
}

// MARK: the stored token

void AccountLink::loadToken() {
    // First of the store's work on the service queue: a save or clear asked for later follows it there.
    asyncCall(serviceQ_, [tokens = tokens_] { return tokens->load(); })
        .then(owner_, [](AccountLink& self, Result<std::optional<std::string>> loaded) {
            if (!loaded.ok()) log("link: the stored token cannot be read: " + loaded.errorText());
            self.tokenLoaded(loaded.ok() ? *loaded.value() : std::nullopt);
        });
}

void AccountLink::tokenLoaded(std::optional<std::string> token) {
    sequence_.check();
    tokenKnown_ = true;
    api_->setToken(std::move(token));
    // A sign-in started meanwhile owns the link state until it ends.
    if (!linkTask_) publish(link_, api_->token() ? LinkState(LinkState::Linked{}) : LinkState(LinkState::Unlinked{}));
    if (effects_.tokenKnown) effects_.tokenKnown();
    if (running_ && api_->token()) refreshMe();
    for (auto& then : std::exchange(untilTokenKnown_, {}))
        hop().post([then = std::move(then)](AccountLink&) { then(); });
}

void AccountLink::whenTokenKnown(std::function<void()> then) {
    sequence_.check();
    if (tokenKnown_) return then();
    untilTokenKnown_.push_back(std::move(then));
}

void AccountLink::forgetToken() {
    serviceQ_.post([tokens = tokens_] { tokens->clear(); });
}

void AccountLink::tokenRefused() {
    sequence_.check();
    forgetToken();
    api_->setToken(std::nullopt);
    publish(link_, LinkState::Unlinked{std::string(refusedTokenText)});
}

// MARK: sign-out

void AccountLink::signOut(std::function<void(bool signedOut)> done) {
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
    asyncCall(serviceQ_, [api = api_, tokens = tokens_, stop = stop_.get_token()] {
        try {
            api->revokeSelf(stop);
        } catch (const APIError& error) {
            // A token the service no longer knows is as good as revoked.
            if (error.kind() != APIError::Kind::unauthorized) throw;
        }
        tokens->clear();
    }).then(owner_, [done = std::move(done)](AccountLink& self, Result<std::monostate> reply) {
        const bool signedOut = reply.ok();
        if (signedOut) {
            self.api_->setToken(std::nullopt);
            self.publish(self.link_, LinkState::Unlinked{});
            self.publish(self.signOutProblem_, std::nullopt);
            log("link: signed out, the token is revoked on the server");
        } else {
            const std::string error = reply.errorText();
            self.publish(self.signOutProblem_, std::string(signOutFailedPrefix) + error + std::string(signOutFailedAdvice));
            log("link: sign-out failed, still linked: " + error);
        }
        self.publish(self.signingOut_, false);
        if (done) done(signedOut);
    });
}

// MARK: the account

void AccountLink::refreshMe() {
    asyncCall(serviceQ_, [api = api_, stop = stop_.get_token()] { return api->me(stop); })
        .then(owner_, [sentWith = api_->token()](AccountLink& self, Result<ServerAPI::Me> reply) {
            // A late answer must not undo a sign-in under way, a new link or a sign-out.
            if (self.linkTask_ || self.api_->token() != sentWith) return;
            if (const auto* me = reply.value()) {
                self.publish(self.link_, LinkState::Linked{me->user, me->email, me->workspace});
                self.serverProblem(std::nullopt);
            } else if (linkFailedWith(reply, APIError::Kind::unauthorized)) {
                self.tokenRefused();
            } else {
                self.serverProblem(reply.errorText());
            }
        });
}

// MARK: the service's pages

void AccountLink::openPage(const std::string& url) {
    if (!isWebURL(url)) {
        log("open: ignored an address that is not http or https");
        return;
    }
    if (effects_.open) effects_.open(url);
}

void AccountLink::openInBrowser(std::optional<std::string> url) {
    sequence_.check();
    openPage(url ? *url : serverURL_ + std::string(lessonsPage));
}

void AccountLink::openLoginLink() {
    sequence_.check();
    asyncCall(serviceQ_, [api = api_, stop = stop_.get_token()] { return api->loginLink(stop); })
        .then(owner_, [](AccountLink& self, Result<std::string> reply) {
            if (const auto* url = reply.value()) return self.openPage(*url);
            self.serverProblem(reply.errorText());
            self.openPage(self.serverURL_ + std::string(loginPage));
        });
}

} // namespace morvaglint::app
