#pragma once
// What the command line and the daemon share beyond the socket helpers.
#include "recorder/core/Json.h"
#include "recorder/core/Recovery.h"

namespace morvaglint::recorder::Cmd {

// The protocol's object for one recovery report: "recording_id", "dir", "summary", "notes", "outcome", and
// for a recovered folder "manifest", "duration_s", "lost_s" and "salvaged_s".
Json reportJSON(const Recovery::Report& report);

} // namespace morvaglint::recorder::Cmd
