#pragma once
// Launch at login as an XDG autostart entry, ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/morvaglint.desktop.
// The entry's presence is the state: the desktop starts the program its Exec line names at every login.
#include "app/kit/support/Environment.h"

#include <filesystem>
#include <string>

namespace morvaglint::app::ui {

// Thread: any; one file, no state of its own.
class LoginItem {
public:
    LoginItem(std::filesystem::path entry, std::filesystem::path executable);
    // The autostart entry of `env` for `executable`.
    static LoginItem forUser(const Environment& env, std::filesystem::path executable);
    // The running program, as the system names it.
    static std::filesystem::path currentExecutable();

    // An entry exists and is neither hidden ("Hidden=true") nor switched off ("X-GNOME-Autostart-enabled=false").
    bool enabled() const;
    // Writes the entry atomically, or removes it. Throws FileIOError (a missing entry is not an error).
    void setEnabled(bool on) const;

    const std::filesystem::path& entry() const { return entry_; }
    // The entry's text; the executable quoted as the desktop-entry rules want. Throws FileIOError for a
    // path no Exec line can carry (a line break).
    static std::string entryText(const std::filesystem::path& executable);

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

} // namespace morvaglint::app::ui
