#pragma once
// Bytes from elsewhere (system files, a peer's lines) made into text that is valid UTF-8.
#include <string>
#include <string_view>

namespace morvaglint::recorder {

// Every byte that starts no valid sequence (overlong forms and surrogates included) becomes U+FFFD.
std::string lossyUTF8(std::string_view bytes);

} // namespace morvaglint::recorder
