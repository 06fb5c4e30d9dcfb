#pragma once
// Which mode a command line asks for: the scenario runner wins wherever "--scenario" stands; else the
// first "--render-icon" with a value, else the first "--render-previews" with a value; a render flag
// with nothing after it is ignored and the interactive application starts.
#include <string>
#include <vector>

namespace morvaglint::app::ui {

struct Entry {
    enum class Mode { interactive, scenario, renderIcon, renderPreviews };
    Mode mode = Mode::interactive;
    std::string path; // the render modes' file or folder
    // "--relaunched" anywhere: the interactive application replaces one that is quitting (it changes
    // no mode).
    bool relaunched = false;

    // `arguments` includes the program path first.
    static Entry choose(const std::vector<std::string>& arguments);
    bool operator==(const Entry&) const = default;
};

} // namespace morvaglint::app::ui
