/*
 * Implements CaptureController for daemon tests. Each command is checked against a single
 * recording flag, appended to calls_ as a line of text, and answered with fixed values. emit and
 * pushStatus let the test act as the capture thread by invoking the handlers that the daemon
 * installed. All state sits behind one std::mutex. Handlers are copied out under the lock and run
 * after it is released, so a handler that calls back into the fake cannot deadlock on the
 * non-recursive mutex. failNext arms a single failure that the next start or stop consumes.
 */
#pragma once
// A capture controller without devices: it records what it was asked and answers as the live one does.
#include "recorder/cli/Daemon.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvaglint::recorder::fixtures {

// Any thread: the daemon calls it from its loop, the test from its own thread.
class FakeCapture final : public CaptureController {
    std::mutex mutex_;
    // Runs f while holding mutex_ and returns f's result, so each accessor is one critical
    // section. A lambda passed here must not call another locked member, which is why simple and
    // the handler calls take the lock themselves.
    template <class F>
    auto locked(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }

public:
    // Every successful stop returns this; it is public so tests can change it. Its two gaps cover
    // both forms: one with a null detail and one with text.
    FakeCapture() {
        finish.manifestURL = "/data/recordings/rec-1/manifest.json";
        finish.duration = 61.23456;
        finish.chunks = 4;
        finish.gaps = {GapRecord{TrackID::localMic, 12.5, 15.25, GapReason::deviceChange, std::nullopt},
                       GapRecord{TrackID::remoteAudio, 0, 1.5, GapReason::trackLateStart, "late"}};
    }

    void setOnEvent(std::function<void(const Event&)> handler) override { locked([&] { onEvent_ = std::move(handler); }); }
    void setOnStatus(std::function<void(const Json&)> handler) override { locked([&] { onStatus_ = std::move(handler); }); }
    void setWantsStatus(std::function<bool()> wants) override { locked([&] { wantsStatus_ = std::move(wants); }); }

    bool isRecording() override { return locked([&] { return recording_; }); }

    // An armed failure is checked before the already-running check, so it throws without changing
    // the flag or the log. Signals are joined by commas, each written as kind, "@app", "(detail)"
    // and " at fixed" when present. For example, kind "a" with app "x", plus kind "b" at
    // fixedTime, gives "a@x,b at fixed". A missing appBuild is logged as "-".
    Started start(const StartOptions& o) override {
        return locked([&] {
            failIfAsked();
            if (recording_) throw LiveError::alreadyRunning();
            std::string signals;
            for (const Signal& s : o.signals)
                signals += (signals.empty() ? "" : ",") + s.kind + (s.app ? "@" + *s.app : "") +
                           (s.detail ? "(" + *s.detail + ")" : "") +
                           (s.at == fixedTime ? " at fixed" : "");
            calls_.push_back("start role=" + o.role + " lang=" + o.language + " mode=" + o.mode +
                             " version=" + o.appVersion + " build=" + o.appBuild.value_or("-") +
                             " signals=" + signals);
            lastStart_ = o;
            recording_ = true;
            return Started{"rec-1", "/data/recordings/rec-1"};
        });
    }

    // The flag is cleared and the call logged before failIfAsked, so a failing stop still ends the
    // recording and still shows in calls().
    SessionCore::FinishResult stop(const std::string& endedBy) override {
        return locked([&] {
            if (!recording_) throw LiveError::notRecording();
            recording_ = false;
            calls_.push_back("stop " + endedBy);
            failIfAsked();
            return finish;
        });
    }

    // Both require a recording and are only logged; no paused state is kept.
    void pause() override { simple("pause"); }
    void resume() override { simple("resume"); }

    // Precedence: an override from setStatus wins, then an idle object, then a fixed recording
    // object.
    Json status() override {
        return locked([&]() -> Json {
            if (status_) return *status_;
            if (!recording_) return Json{{"state", "idle"}, {"mic_permission", "authorized"}, {"mic_users", Json::array()}};
            return Json{{"state", "recording"}, {"recording_id", "rec-1"}, {"chunks", 0}, {"elapsed_s", 1.5}};
        });
    }

    // std::to_string prints six decimals, so sleeping 2 seconds is logged as "sleep 2.000000".
    void simulateSleep(double seconds) override { simple("sleep " + std::to_string(seconds)); }

    // As the capture thread would: an event, or a status push when the daemon wants one.
    void emit(const Event& event) {
        // The handler is copied under the lock and called after the lock is released.
        auto handler = locked([&] { return onEvent_; });
        if (handler) handler(event);
    }
    bool wantsStatus() {
        auto wants = locked([&] { return wantsStatus_; });
        // Gives false when the daemon has installed no predicate.
        return wants && wants();
    }
    void pushStatus(const Json& status) {
        auto handler = locked([&] { return onStatus_; });
        // The status is dropped unless a handler exists and the daemon currently wants one.
        if (handler && wantsStatus()) handler(status);
    }

    void setRecording(bool recording) { locked([&] { recording_ = recording; }); }
    // status() answers this from now on.
    void setStatus(Json status) { locked([&] { status_ = std::move(status); }); }
    // The next start or stop fails with this text (a stop still ends the recording, as the live one does).
    void failNext(std::string text) { locked([&] { failure_ = std::move(text); }); }
    std::vector<std::string> calls() { return locked([&] { return calls_; }); }
    StartOptions lastStart() { return locked([&] { return lastStart_; }); }

    // Parsed once; start compares each signal's time against it.
    static inline const WallTime fixedTime = *ISOTime::date("2026-01-02T03:04:05.678Z");
    SessionCore::FinishResult finish;

private:
    void failIfAsked() {
        // std::exchange clears the armed text before throwing, so it fails exactly one call.
        if (failure_) throw std::runtime_error(*std::exchange(failure_, std::nullopt));
    }
    void simple(const std::string& what) {
        locked([&] {
            if (!recording_) throw LiveError::notRecording();
            calls_.push_back(what);
        });
    }

    std::function<void(const Event&)> onEvent_;
    std::function<void(const Json&)> onStatus_;
    std::function<bool()> wantsStatus_;
    bool recording_ = false;
    std::optional<std::string> failure_;
    // Once set, this replaces every answer of status() and is never cleared.
    std::optional<Json> status_;
    std::vector<std::string> calls_;
    StartOptions lastStart_;
};

} // namespace morvaglint::recorder::fixtures
