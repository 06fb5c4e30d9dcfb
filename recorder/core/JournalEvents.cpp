/*
 * Builds the journal lines for a chunk, a gap, a normal end and an abandoned recording, each a
 * Json object tagged with its kind under evKey, and recognises end lines by that kind. Chunk and
 * gap lines start from the ledger's toJSON keys and add the kind and extras on top.
 */
#include "recorder/core/JournalEvents.h"

#include "recorder/core/Format.h"

namespace morvaglint::recorder::JournalEvent {

Json chunk(const ChunkRecord& record, std::string_view file, bool recovered) {
    Json event = toJSON(record);
    event[evKey] = chunkEv;
    event["file"] = file;
    if (recovered) event["recovered"] = true;
    return event;
}

Json gap(const GapRecord& record) {
    Json event = toJSON(record);
    event[evKey] = gapEv;
    return event;
}

Json final(const End& end) {
    const double t = secs(end.end);
    // The end's lesson time is written as both "t" and "duration_s", since the duration is counted
    // from the clock's start at zero.
    Json event{{evKey, finalEv},
               {"t", t},
               {"duration_s", t},
               {"ended_at", ISOTime::string(end.endedAt)},
               {"ended_by", end.endedBy},
               {"chunks", end.chunks},
               {"gaps", end.gaps},
               {"recovered", end.recovered.has_value()}};
    // The lost and salvaged seconds appear only on an end that recovery wrote.
    if (end.recovered) {
        event["lost_s"] = secs(end.recovered->lost);
        event["salvaged_s"] = secs(end.recovered->salvaged);
    }
    return event;
}

Json abandoned(double end, std::string_view reason) {
    return Json{{evKey, abandonedEv}, {"t", secs(end)}, {"reason", reason}};
}

bool isEnd(const Json& event) {
    auto ev = jsonString(event, evKey);
    return ev && (*ev == finalEv || *ev == abandonedEv);
}

} // namespace morvaglint::recorder::JournalEvent
