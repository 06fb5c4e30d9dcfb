#pragma once
// Which mode a command line asks for: the scenario runner wins wherever "--scenario" stands; then a flag
// the program does not know, which is refused; then "--help" and "--version"; else the first
// "--render-icon" with a value, else the first "--render-previews" with a value; a render flag with nothing
// after it is ignored and the interactive application starts. The toolkit's own options (a session
// manager restarts the application with "-session <id>") are let through to it.
#include <string>
#include <vector>

namespace morvaglint::app::ui {

struct Entry {
    enum class Mode { interactive, scenario, renderIcon, renderPreviews, help, version, refused };
    Mode mode = Mode::interactive;
    // The render modes' file or folder; for `refused` the argument not understood.
    std::string path;
    // "--relaunched" anywhere: the interactive application replaces one that is quitting (it changes
    // no mode).
    bool relaunched = false;

    // `arguments` includes the program path first.
    static Entry choose(const std::vector<std::string>& arguments);
    bool operator==(const Entry&) const = default;

    // The exit status of a refused command line, as for any command used wrongly.
    static constexpr int usageStatus = 64;
    // What --help prints: the modes, their flags and the environment the application reads.
    static std::string usage();
    // "Morvaglint <version> (build <build>)".
    static std::string versionLine();
};

} // namespace morvaglint::app::ui
