#pragma once
// What the daemon sends of the recorder's doings: the event objects pushed to subscribed connections, and
// a finished recording as the "stop" reply and the "stopped" event carry it.
#include "recorder/core/Json.h"
#include "recorder/core/Session.h"
#include "recorder/devices/LiveRecorder.h"

namespace morvaglint::recorder {

// "manifest", "duration_s" (to the millisecond), "chunks", "gaps".
Json stopJSON(const SessionCore::FinishResult& result);
// One object with "event" and its fields; a chunk without its checksum.
Json eventJSON(const LiveRecorder::Event& event);

} // namespace morvaglint::recorder
