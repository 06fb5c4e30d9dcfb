/*
 * Adapts the recorder held in recorder_ to the CaptureController interface the daemon drives.
 * Every method here forwards its call and handlers to that recorder unchanged, so callback
 * threads, errors and state all come from it.
 */
#include "recorder/cli/Daemon.h"

namespace morvaglint::recorder {

void LiveCapture::setOnEvent(std::function<void(const Event&)> handler) { recorder_.setOnEvent(std::move(handler)); }
void LiveCapture::setOnStatus(std::function<void(const Json&)> handler) { recorder_.setOnStatus(std::move(handler)); }
void LiveCapture::setWantsStatus(std::function<bool()> wants) { recorder_.setWantsStatus(std::move(wants)); }
bool LiveCapture::isRecording() { return recorder_.isRecording(); }

CaptureController::Started LiveCapture::start(const StartOptions& options) {
    auto started = recorder_.start(options);
    // Only the recording ID and the directory reach the caller; any other field of the recorder's
    // start result is dropped here.
    return {started.recordingID, started.dir};
}

SessionCore::FinishResult LiveCapture::stop(const std::string& endedBy) { return recorder_.stop(endedBy); }
void LiveCapture::pause() { recorder_.pause(); }
void LiveCapture::resume() { recorder_.resume(); }
Json LiveCapture::status() { return recorder_.status(); }
void LiveCapture::simulateSleep(double seconds) { recorder_.simulateSleep(seconds); }

} // namespace morvaglint::recorder
