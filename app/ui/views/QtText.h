#pragma once
// Our texts are UTF-8 std::strings; the toolkit's are QStrings.
#include <QString>

#include <string_view>

namespace morvaglint::app::ui {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

} // namespace morvaglint::app::ui
