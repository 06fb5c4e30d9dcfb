/*
 * Turns the processes holding the microphone into recognised call applications and runs the
 * detector's state machine over them. Each tick first rebuilds `present` (one App per host,
 * ordered by table rank), then ages the `declined` map, then dispatches on recorder state.
 * idleSide counts up to a start proposal and then an automatic start. recordingSide watches the
 * recorded call leave, come back or be replaced. The user's answers only reset or seed the stored
 * time points, and the next tick resumes from them.
 */
#include "app/kit/lesson/CallDetector.h"

#include <algorithm>
#include <cstdint>

namespace morvaglint::app {

namespace {

// Unlike the table, the web-content prefix is compared case-sensitively.
constexpr std::string_view webContentPrefix = "com.apple.WebKit.";
constexpr std::string_view safariHost = "com.apple.Safari";

// The row index of the first matching prefix, or the table's size.
size_t row(std::string_view bundleID) {
    // Both sides are lowered, so "US.ZOOM.xos" meets row 0. The first matching row wins, so a
    // row's position decides both its display name and its rank.
    std::string id = CallDetector::lowered(bundleID);
    for (size_t i = 0; i < CallDetector::allowed.size(); ++i)
        if (id.starts_with(CallDetector::lowered(CallDetector::allowed[i].prefix))) return i;
    return CallDetector::allowed.size();
}

// Numbers in notes are whole seconds, truncated.
std::string whole(Seconds s) {
    return std::to_string(static_cast<int64_t>(s.count()));
}

// Adapts plain ids to MicApp values so that the id-only overloads take the same path as real
// microphone users.
std::vector<MicApp> fromBundleIDs(const std::vector<std::string>& bundleIDs) {
    std::vector<MicApp> mics;
    for (const auto& id : bundleIDs)
        mics.emplace_back(id, 0, std::nullopt);
    return mics;
}

} // namespace

// `bundleID` is copied before `host` may move from the parameter; this is correct because members
// initialise in declaration order, bundleID first.
CallDetector::App::App(std::string bundleID, std::optional<std::string> host, std::string name)
    : bundleID(bundleID), host(host ? std::move(*host) : std::move(bundleID)), name(std::move(name)) {}

std::optional<std::string> CallDetector::name(std::optional<std::string_view> bundleID) {
    if (!bundleID) return std::nullopt;
    size_t i = row(*bundleID);
    if (i == allowed.size()) return std::nullopt;
    return std::string(allowed[i].name);
}

size_t CallDetector::rank(std::string_view bundleID) {
    return row(bundleID);
}

// `ignored` must already hold lower-cased hosts; only the app's side is lowered here.
bool CallDetector::isIgnored(const App& app, const std::set<std::string>& ignored) {
    return ignored.contains(lowered(app.host));
}

std::string CallDetector::lowered(std::string_view host) {
    std::string out(host);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<CallDetector::App> CallDetector::callApp(const MicApp& mic) {
    const auto& responsible = mic.responsibleBundleID;
    // A web-content process belongs to the browser responsible for it. With no responsible id it
    // counts as Safari; with an unknown one it is not a call.
    if (mic.bundleID && mic.bundleID->starts_with(webContentPrefix)) {
        if (!responsible) return App(*mic.bundleID, std::string(safariHost), "Safari");
        if (auto n = name(*responsible)) return App(*mic.bundleID, *responsible, *n);
        return std::nullopt;
    }
    if (mic.bundleID) {
        if (auto n = name(*mic.bundleID)) {
            // An auxiliary process of a known application belongs to it.
            bool sameApp = responsible && name(*responsible) == n;
            return App(*mic.bundleID, sameApp ? responsible : std::nullopt, *n);
        }
    }
    // An unknown or missing own id falls back to the responsible application's row, naming the
    // process by its pid when it has no id.
    if (!responsible) return std::nullopt;
    auto n = name(*responsible);
    if (!n) return std::nullopt;
    return App(mic.bundleID ? *mic.bundleID : "pid " + std::to_string(mic.pid), *responsible, *n);
}

std::vector<CallDetector::App> CallDetector::callApps(std::span<const MicApp> mics) {
    std::vector<App> apps;
    for (const auto& mic : mics) {
        auto app = callApp(mic);
        if (!app) continue;
        // One entry per host, in microphone order, so the first process seen for a host supplies
        // the bundle id.
        bool known = std::any_of(apps.begin(), apps.end(), [&](const App& a) { return a.host == app->host; });
        if (!known) apps.push_back(std::move(*app));
    }
    // Every host callApp returns matches a table row, so the rank is always a real index. The sort
    // is stable, so two browsers of equal rank keep microphone order. For Chrome then Zoom, Zoom
    // (rank 0) comes first.
    std::stable_sort(apps.begin(), apps.end(),
                     [](const App& a, const App& b) { return rank(a.host) < rank(b.host); });
    return apps;
}

std::optional<CallDetector::App> CallDetector::callApp(const std::vector<std::string>& bundleIDs) {
    auto apps = callApps(fromBundleIDs(bundleIDs));
    if (apps.empty()) return std::nullopt;
    return apps.front();
}

CallDetector::Decision CallDetector::tick(std::optional<RecorderState> state,
                                          const std::vector<std::string>& micUsers, SteadyTime now) {
    return tick(state, fromBundleIDs(micUsers), now);
}

CallDetector::Decision CallDetector::tick(std::optional<RecorderState> state, std::span<const MicApp> mics,
                                          SteadyTime now) {
    present = callApps(mics);
    upkeepDeclined(now);
    // Any other recorder state, or a command still in flight, changes nothing beyond `present` and
    // `declined`.
    if (state == RecorderState::idle) return idleSide(now);
    if (state == RecorderState::recording || state == RecorderState::paused) return recordingSide(now);
    return None{};
}

const CallDetector::App* CallDetector::presentWithHost(const std::string& host) const {
    auto it = std::find_if(present.begin(), present.end(), [&](const App& a) { return a.host == host; });
    return it == present.end() ? nullptr : &*it;
}

void CallDetector::upkeepDeclined(SteadyTime now) {
    // An entry is nothing while its host still holds the microphone, otherwise the time it let go.
    // With newCallGap at 20 s: released at t=100, held again at t=110, the entry goes back to
    // nothing (same call). If it is still away at t=120, the entry is erased and the host can be
    // proposed again.
    for (auto it = declined.begin(); it != declined.end();) {
        const auto& [host, released] = *it;
        bool holding = presentWithHost(host) != nullptr;
        if (holding && !released) {
            ++it;
        } else if (holding && now - *released < newCallGap) {
            it->second.reset(); // back within the gap: the same call, still declined
            ++it;
        } else if (holding) {
            note = host + ": took the microphone again " + whole(now - *released) +
                   " s after letting it go — a new call";
            it = declined.erase(it);
        } else if (!released) {
            it->second = now;
            ++it;
        } else if (now - *released < newCallGap) {
            ++it;
        } else {
            note = host + ": released the microphone for " + whole(newCallGap) +
                   " s — its next call will be offered again";
            it = declined.erase(it);
        }
    }
}

// While idle, nothing of a recording survives, including a keepCurrentRecording answer.
CallDetector::Decision CallDetector::idleSide(SteadyTime now) {
    recApp.reset();
    goneSince.reset();
    stopPromptAt.reset();
    newCallPromptAt.reset();
    newCallApp.reset();
    recAuto = false;
    keepRecording = false;

    std::vector<const App*> candidates;
    for (const auto& app : present)
        if (!declined.contains(app.host) && !isIgnored(app, ignored)) candidates.push_back(&app);
    // Disabled, or nothing eligible: the candidate is forgotten, and an open start prompt is
    // withdrawn exactly once.
    if (!enabled || candidates.empty()) {
        seen.reset();
        if (startPromptAt) {
            startPromptAt.reset();
            return CancelStartProposal{};
        }
        return None{};
    }
    // The candidate being confirmed stays chosen while it remains one, even below a newcomer.
    const App* chosen = candidates.front();
    if (seen) {
        auto same = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const App* a) { return a->host == seen->app.host; });
        if (same != candidates.end()) chosen = *same;
    }
    // The same host keeps its `since` but takes the fresh App, whose bundle id may have changed. A
    // different host restarts the wait and cancels any open prompt, and the next tick goes on with
    // it.
    if (seen && seen->app.host == chosen->host) {
        seen->app = *chosen;
    } else {
        seen = Seen{*chosen, now};
        if (startPromptAt) {
            startPromptAt.reset();
            return CancelStartProposal{};
        }
    }
    // With the defaults, Zoom first chosen at t=0 is proposed on the first tick at or after t=3.
    // It starts unconfirmed on the first tick at or after the prompt time plus 10 s.
    if (!startPromptAt) {
        if (now - seen->since < confirmAfter) return None{};
        startPromptAt = now;
        return ProposeStart{*chosen, startCountdown};
    }
    if (now - *startPromptAt < startCountdown) return None{};
    startPromptAt.reset();
    return Start{*chosen, false};
}

CallDetector::Decision CallDetector::recordingSide(SteadyTime now) {
    startPromptAt.reset(); // the recording answered it
    if (!recApp) {
        // Recording by hand: follow the call that holds the microphone, if any.
        if (present.empty()) return None{};
        recApp = present.front();
        recAuto = false;
        note = "recording by hand: its call is " + recApp->name + " (" + recApp->host +
               ") — leaving that call will offer to stop";
        return None{};
    }
    if (newCallPromptAt && newCallApp) {
        // If the proposed call goes away, the recorded call counts as gone from now, which
        // restarts the wait toward a stop proposal.
        if (!presentWithHost(newCallApp->host)) {
            newCallPromptAt.reset();
            newCallApp.reset();
            goneSince = now;
            return CancelNewCallProposal{};
        }
        // Nothing here closes the prompt, so NewCall is returned on every later tick until
        // acceptNewCall or keepThisCall clears it. While disabled, the prompt waits for the user.
        if (enabled && now - *newCallPromptAt >= newCallCountdown) {
            note = "nobody answered «новый звонок?» for " + whole(newCallCountdown) +
                   " s — a new lesson for " + newCallApp->name;
            return NewCall{*newCallApp};
        }
        return None{};
    }
    if (keepRecording) return None{};

    const App* found = presentWithHost(recApp->host);
    // This enters when the recorded call is away and either it has just left or no call holds the
    // microphone. If another call holds it, the first tick only sets goneSince; the next tick
    // falls through and proposes that call as new.
    if (!found && (!goneSince || present.empty())) {
        if (!goneSince) {
            goneSince = now;
            note = recApp->name + " (" + recApp->host + ") released the microphone";
        }
        if (!stopPromptAt) {
            // With the defaults: left at t=0, a stop is proposed at t≥30 and recording stops at
            // t≥90.
            if (now - *goneSince < goneAfter) return None{};
            stopPromptAt = now;
            note = recApp->name + " has not held the microphone for " + whole(goneAfter) +
                   " s — proposing to stop";
            return ProposeStop{*recApp, stopCountdown};
        }
        if (now - *stopPromptAt < stopCountdown) return None{};
        stopPromptAt.reset();
        App former = std::move(*recApp);
        recApp.reset();
        note = "nobody answered «звонок закончился?» for " + whole(stopCountdown) + " s — stopping";
        return Stop{std::move(former)};
    }
    // Away, and another call holds the microphone: it is judged like the recorded one coming back.
    if (!found) found = &present.front();
    // The recorded call is still here, and no absence was measured.
    if (!goneSince) return None{};
    Seconds gap = now - *goneSince;
    bool stopPromptWasOpen = stopPromptAt.has_value();
    goneSince.reset();
    stopPromptAt.reset();
    // With newCallGap at 20 s: Zoom away for 12 s is a reconnect; away for 25 s, or any other
    // host, is proposed as a new call.
    if (gap >= newCallGap || found->host != recApp->host) {
        newCallPromptAt = now;
        newCallApp = *found;
        note = found->name + " took the microphone " + whole(gap) + " s after " + recApp->name +
               " let it go — a new call?";
        return ProposeNewCall{*found, enabled ? std::optional(newCallCountdown) : std::nullopt};
    }
    note =
        found->name + " took the microphone again after " + whole(gap) + " s — the same call (a reconnect)";
    // With the defaults (goneAfter 30 > newCallGap 20), a stop prompt is open only after 30 s
    // away, which already counts as a new call above. So this cancel needs tunables with goneAfter
    // below newCallGap.
    if (stopPromptWasOpen) return CancelStopProposal{};
    return None{};
}

// Closes the prompt but keeps `seen`. Without a candidate it returns nothing.
std::optional<CallDetector::App> CallDetector::acceptStart() {
    startPromptAt.reset();
    if (!seen) return std::nullopt;
    return seen->app;
}

void CallDetector::declineStart() {
    // The host is marked as still holding, replacing any release time. It stays excluded until it
    // has let go for newCallGap.
    if (seen) declined[seen->app.host] = std::nullopt;
    seen.reset();
    startPromptAt.reset();
}

std::optional<CallDetector::App> CallDetector::declineAndIgnore() {
    std::optional<App> app;
    if (seen) {
        app = seen->app;
        // Stored lowered, as isIgnored expects, so the host is never proposed again by this
        // detector.
        ignored.insert(lowered(app->host));
    }
    declineStart();
    return app;
}

void CallDetector::recordingStarted(const App& by) {
    recApp = by;
    recAuto = true;
    goneSince.reset();
    stopPromptAt.reset();
    newCallPromptAt.reset();
    newCallApp.reset();
    keepRecording = false;
}

void CallDetector::userEndedRecording(SteadyTime now) {
    // Whatever holds the microphone now belongs to the lesson the user ended: not proposed again at once.
    for (const auto& app : present)
        declined.try_emplace(app.host, std::nullopt);
    // If the recorded call already left, its release time is when it left. For example, Zoom gone
    // at t=0 and the user stopping at t=15 makes the entry expire on the first tick at or after
    // t=20.
    if (recApp && !declined.contains(recApp->host))
        declined.emplace(recApp->host, presentWithHost(recApp->host)
                                           ? std::nullopt
                                           : std::optional(goneSince.value_or(now)));
    seen.reset();
    startPromptAt.reset();
    recApp.reset();
    stopPromptAt.reset();
    goneSince.reset();
    newCallPromptAt.reset();
    newCallApp.reset();
    recAuto = false;
}

// With recApp cleared, a later recording tick adopts present.front() as a hand recording unless
// recordingStarted sets it first.
std::optional<CallDetector::App> CallDetector::acceptNewCall() {
    auto app = newCallApp;
    newCallApp.reset();
    newCallPromptAt.reset();
    goneSince.reset();
    recApp.reset();
    return app;
}

// The proposed call, possibly another host, becomes the recorded one, so its later absence drives
// the stop proposal.
void CallDetector::keepThisCall() {
    if (newCallApp) recApp = newCallApp;
    newCallPromptAt.reset();
    newCallApp.reset();
    goneSince.reset();
    note = "the user said the call that came back is the same lesson";
}

// From here until idleSide or recordingStarted, recordingSide stops proposing anything except
// resolving an open new-call prompt.
void CallDetector::keepCurrentRecording() {
    keepRecording = true;
    stopPromptAt.reset();
    goneSince.reset();
}

std::optional<Seconds> CallDetector::goneFor(SteadyTime now) const {
    if (!goneSince) return std::nullopt;
    return now - *goneSince;
}

namespace CallAppKind {

std::string_view of(const CallDetector::App& app) {
    // Hosts are lowered, so the written prefixes are lower case. The checks run in order, and
    // Telemost and Telegram match anywhere in the host.
    std::string host = CallDetector::lowered(app.host);
    auto startsWithAny = [&](std::initializer_list<std::string_view> prefixes) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](std::string_view p) { return host.starts_with(p); });
    };
    if (startsWithAny({"us.zoom.", "zoom"})) return "zoom";
    if (host.find("telemost") != std::string::npos) return "telemost";
    if (host.find("telegram") != std::string::npos) return "telegram";
    if (startsWithAny({"com.hnc.discord", "com.discordapp.discord", "discord"})) return "discord";
    if (startsWithAny(
            {"com.microsoft.teams", "teams-for-linux", "com.github.ismaelmartinez.teams_for_linux"}))
        return "teams";
    // Skype is no browser, and the analytics vocabulary has no word of its own for it.
    if (startsWithAny({"skypeforlinux", "com.skype.client"})) return "other";
    // Every other table row is a browser row, so "com.google.Chrome" gives "browser"; a host
    // matching no row is "other".
    if (CallDetector::name(app.host)) return "browser";
    return "other";
}

} // namespace CallAppKind

} // namespace morvaglint::app
