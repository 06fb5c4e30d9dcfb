#include "app/ui/shell/LoginItem.h"

#include "app/kit/support/FileIO.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace morvaglint::app::ui {

namespace {

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Inside an Exec argument's double quotes `"`, backquote, `$` and `\` take a backslash; the desktop file's
// own string escaping then doubles every backslash; a literal `%` is written `%%`.
std::string quotedExec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\n' || c == '\r') throw FileIOError(EINVAL, "autostart: the program's path holds a line break");
        if (c == '"' || c == '`' || c == '$')
            out += "\\\\";
        else if (c == '\\')
            out += "\\\\\\";
        else if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

} // namespace

LoginItem::LoginItem(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

LoginItem LoginItem::forUser(const Environment& env, std::filesystem::path executable) {
    std::filesystem::path config;
    // Relative values are invalid by the XDG rules and ignored.
    if (auto xdg = env.find("XDG_CONFIG_HOME"); xdg != env.end() && xdg->second.starts_with('/'))
        config = xdg->second;
    else
        config = homeDirectory(env) / ".config";
    return LoginItem(config / "autostart" / "morvaglint.desktop", std::move(executable));
}

std::filesystem::path LoginItem::currentExecutable() {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A replaced executable still runs; its link then ends in " (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe;
}

std::string LoginItem::entryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Morvaglint\n"
           "Exec=" + quotedExec(executable.string()) + "\n"
           "Icon=morvaglint\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::enabled() const {
    // A desktop entry is a few lines; anything at the name that is not a small regular file is not ours.
    constexpr size_t limit = 64 * 1024;
    auto text = FileIO::readOwnFileOrLog(entry_, limit, "login item");
    if (!text) return false;
    std::istringstream lines(*text);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(lines, line)) {
        std::string l = trimmed(line);
        if (l.starts_with('[')) {
            inMainGroup = l == "[Desktop Entry]";
            continue;
        }
        auto equals = l.find('=');
        if (!inMainGroup || equals == std::string::npos) continue;
        std::string key = trimmed(std::string_view(l).substr(0, equals));
        std::string value = trimmed(std::string_view(l).substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

void LoginItem::setEnabled(bool on) const {
    if (on) {
        FileIO::atomicWrite(entryText(executable_), entry_, 0644);
        return;
    }
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
        int code = errno;
        throw FileIOError(code, "unlink " + entry_.string() + ": " + std::strerror(code));
    }
}

} // namespace morvaglint::app::ui
