#include "app/ui/Entry.h"

#include <algorithm>

namespace morvaglint::app::ui {

namespace {

// The first `flag` after the program path.
std::vector<std::string>::const_iterator find(const std::vector<std::string>& arguments, const std::string& flag) {
    return std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(), flag);
}

// The value after the first `flag`, when the flag is not the last argument.
const std::string* valueOf(const std::vector<std::string>& arguments, const std::string& flag) {
    auto found = find(arguments, flag);
    if (found == arguments.end() || found + 1 == arguments.end()) return nullptr;
    return &*(found + 1);
}

} // namespace

Entry Entry::choose(const std::vector<std::string>& arguments) {
    if (find(arguments, "--scenario") != arguments.end()) return {Mode::scenario, {}};
    if (const std::string* path = valueOf(arguments, "--render-icon")) return {Mode::renderIcon, *path};
    if (const std::string* dir = valueOf(arguments, "--render-previews")) return {Mode::renderPreviews, *dir};
    return {Mode::interactive, {}, find(arguments, "--relaunched") != arguments.end()};
}

} // namespace morvaglint::app::ui
