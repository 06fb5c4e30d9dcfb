#pragma once
// The link between this computer and an account on the service: the stored device token, the sign-in
// with a device code confirmed in the browser, the sign-out with revocation, the account refresh and
// opening the service's pages.
#include "app/kit/ControllerRecords.h"
#include "app/kit/support/Async.h"
#include "app/kit/support/Clock.h"
#include "app/kit/support/Config.h"
#include "app/kit/support/Executor.h"
#include "app/kit/support/LinuxTexts.h"
#include "app/kit/support/SequenceChecker.h"
#include "app/kit/support/Signal.h"
#include "app/kit/service/ServerAPI.h"
#include "app/kit/service/TokenStore.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvaglint::app {

// Thread: the main executor, for every field and every call. Service requests and the token store's work
// run on the service executor; their replies come back to the main executor as tasks that do nothing once
// the unit is gone.
class AccountLink final {
public:
    struct Seams {
        Executor& main;
        Executor& serviceQ;
        const Clock& clock;
        std::shared_ptr<ServerAPI> api;
        std::shared_ptr<TokenStore> tokens;
    };

    // What the link does to the rest of the application; each is called on the main executor and may be
    // left empty.
    struct Effects {
        // The service's problem text, or none once it answered.
        std::function<void(std::optional<std::string> problem)> serverProblem;
        // A web address (already checked to be one) to show in the browser.
        std::function<void(const std::string& url)> open;
        // A sign-in ended linked as `who` (the e-mail, else the user name), with the token in the api.
        std::function<void(const std::string& who)> linked;
        // The stored token has been read and set in the api, before the account refresh it may start.
        std::function<void()> tokenKnown;
    };

    static constexpr std::string_view refusedTokenText = linuxText::tokenRefused;

    // Starts reading the stored token: the first of the store's work on the service executor.
    AccountLink(const AppConfig& config, Seams seams, Effects effects);
    // Quits (see quit()); the replies of what it started are dropped.
    ~AccountLink();
    AccountLink(const AccountLink&) = delete;
    AccountLink& operator=(const AccountLink&) = delete;

    // Told after every change of link(), signingOut() or signOutProblem().
    Signal<>& changed() { return changed_; }

    // While running, a known token is checked with the service (at once and once read); stop() ends the
    // sign-in and every request in flight.
    void start();
    void stop();
    // The application quits: stop(), and the token store's calls, in flight or still queued on the service
    // executor, are abandoned rather than waited for (the keyring may be waiting for the user). Final: the
    // store serves nothing after it.
    void quit();

    void startLinking();
    void cancelLinking();
    // Revokes this computer on the service and forgets the token; `done(true)` when signed out. Before the
    // stored token is read it waits for it, signing out already.
    void signOut(std::function<void(bool signedOut)> done);
    // The service refused the device token: forget it and ask the user to sign in again.
    void tokenRefused();
    void openInBrowser(std::optional<std::string> url); // none: the service's lesson list
    void openLoginLink();

    // Whether the stored token has been read. Until then the link is unknown and a sign-out waits for it.
    bool tokenKnown() const { return tokenKnown_; }
    // Runs `then` now when the token is known, else as a task of its own once it is.
    void whenTokenKnown(std::function<void()> then);

    // Puts `state` on show without telling: a preview tells once for all it shows.
    void preview(LinkState state);

    const LinkState& link() const { return link_; }
    bool signingOut() const { return signingOut_; }
    const std::optional<std::string>& signOutProblem() const { return signOutProblem_; }

private:
    using Hop = Owner<AccountLink>::Handle;
    Hop hop() const { return owner_.handle(); }

    // One sign-in: its cancellation and what it has learnt so far.
    struct LinkTask;
    using Task = std::shared_ptr<LinkTask>;

    // The sign-in's steps; each does nothing once its task is no longer the current one.
    bool current(const Task& task) const;
    void authorize(const Task& task);
    void authorized(const Task& task, const Result<ServerAPI::Authorization>& reply);
    void sleep(const Task& task);
    void woke(const Task& task);
    void polled(const Task& task, const Result<ServerAPI::TokenPoll>& reply);
    void store(const Task& task, const ServerAPI::TokenPoll& poll);
    void linked(const ServerAPI::TokenPoll& poll);
    void end(LinkState state);
    void fail(const std::string& error);
    void cancelLinkTask();

    // Reads the stored token off the main thread (the keyring may ask the user to unlock it first).
    void loadToken();
    void tokenLoaded(std::optional<std::string> token);
    // Clears the stored token off the main thread (the keyring may take its time).
    void forgetToken();
    void refreshMe();
    // Only web pages: an address from the service must not reach other handlers of the desktop.
    void openPage(const std::string& url);
    void serverProblem(std::optional<std::string> problem);

    template <class T, class V> void publish(T& field, V&& value) {
        field = std::forward<V>(value);
        changed_.emit();
    }

    // Seams.
    Executor& serviceQ_;
    const Clock& clock_;
    SequenceChecker sequence_;
    const std::shared_ptr<ServerAPI> api_;
    const std::shared_ptr<TokenStore> tokens_;
    const Effects effects_;
    const std::string serverURL_;
    const std::filesystem::path dataDir_;
    const std::string appVersion_;

    Signal<> changed_;

    // Observable.
    LinkState link_;
    bool signingOut_ = false;
    std::optional<std::string> signOutProblem_;

    // Private state.
    bool running_ = false;
    bool tokenKnown_ = false;
    std::vector<std::function<void()>> untilTokenKnown_;
    // The running sign-in; none once it ended. A task writes `link_` only while it is this one.
    Task linkTask_;
    // Ends every account request in flight; requested by stop().
    std::stop_source stop_;
    Owner<AccountLink> owner_;
};

} // namespace morvaglint::app
