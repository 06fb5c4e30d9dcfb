#pragma once
// How the command line prints the daemon's replies and the recovery reports for a person.
#include "recorder/core/Json.h"

#include <optional>
#include <string>

namespace morvaglint::recorder::ReplyText {

// A reply value as a person reads it: a string without quotes, a number as its decimal text (a whole
// number without a fraction: -120.0 prints "-120"), true and false as 1 and 0; anything else (a missing key
// included) is `fallback`.
std::string plain(const Json& object, const char* key, const std::string& fallback);

// Each returns whole lines, every one ended by "\n".
std::string start(const Json& reply);
std::string stop(const Json& reply);
// pause, resume, quit, simulate-sleep
std::string result(const Json& reply);
std::string status(const Json& reply);
// Report objects of a recovery run.
std::string recover(const Json& reports);
// What a status reply says when a track is down because no sound server answers: "no sound server is
// reachable (<reason>): ..." without a line feed; none otherwise.
std::optional<std::string> noSoundServer(const Json& status);

} // namespace morvaglint::recorder::ReplyText
