#pragma once
// Fresh random identifiers from the kernel's generator (getrandom).
#include <cstdint>
#include <span>
#include <string>

namespace morvaglint::recorder {

void fillRandom(std::span<std::uint8_t> out);

// A version-4 UUID in canonical text, upper-case hexadecimal ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string newUUID();
// The same in lower case, as recording ids, device ids and file names have it.
std::string newLowercaseUUID();

} // namespace morvaglint::recorder
