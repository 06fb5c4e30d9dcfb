#pragma once
// Fresh random identifiers from the kernel's generator (getrandom).
#include <cstdint>
#include <span>
#include <string>

namespace morvaglint::recorder {

void fillRandom(std::span<std::uint8_t> out);

// A version-4 UUID in canonical text, upper-case hexadecimal ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// lower-case it where a name asks for lower case.
std::string newUUID();

} // namespace morvaglint::recorder
