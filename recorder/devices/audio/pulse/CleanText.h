#pragma once
// Texts from the sound server or /proc reach JSON replies and terminals; they are made safe once, here.
#include <string>
#include <string_view>

namespace morvaglint::recorder {

// Valid UTF-8 (every byte that starts no valid sequence becomes U+FFFD) with C0/C1 control characters and DEL as "?".
std::string cleanText(std::string_view raw);

} // namespace morvaglint::recorder
