#pragma once
// Reading a vocabulary's raw word back: the member whose rawValue() spells it, so each enumeration keeps
// its words in one switch and every parse agrees with it.
#include <optional>
#include <string_view>

namespace morvaglint::recorder {

template <class Enum, class Members>
std::optional<Enum> parseRawValue(std::string_view raw, const Members& members) {
    for (Enum member : members)
        if (rawValue(member) == raw) return member;
    return std::nullopt;
}

} // namespace morvaglint::recorder
