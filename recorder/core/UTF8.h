#pragma once
// Bytes from elsewhere (system files, a peer's lines) made into text that is valid UTF-8.
#include <string>
#include <string_view>

namespace morvaglint::recorder {

// The length of the valid UTF-8 sequence at the front of bytes (no overlong form, surrogate or code point
// beyond U+10FFFF), or 0.
size_t validUTF8Sequence(std::string_view bytes);

// Every byte that starts no valid sequence (overlong forms and surrogates included) becomes U+FFFD.
std::string lossyUTF8(std::string_view bytes);

} // namespace morvaglint::recorder
