/*
 * Tests how Args splits command-line words into a command, options with values and flags, and how
 * dataDir picks the data folder from the --data-dir option, an environment value, the home folder
 * and an XDG folder.
 */
#include "recorder/cli/Args.h"

#include <gtest/gtest.h>

using namespace morvaglint::recorder;
namespace fs = std::filesystem;

// The first word not starting with "--" becomes the command, so "-h" is one. Later words are
// dropped, as "more words" shows. An option takes the next word even if it looks like a flag, gets
// "" at the end, and a repeated option keeps its last value ("b").
TEST(Args, WordsOptionsAndFlags) {
    struct {
        std::vector<std::string> words;
        std::string command;
        std::map<std::string, std::string> opts;
        std::set<std::string> flags;
    } cases[] = {
        {{}, "", {}, {}},
        {{"--help"}, "", {}, {"--help"}},
        {{"--help", "status", "more", "words"}, "status", {}, {"--help"}},
        {{"--json", "-h"}, "-h", {}, {"--json"}},
        {{"start", "--role"}, "start", {{"--role", ""}}, {}},
        {{"start", "--role", "--json"}, "start", {{"--role", "--json"}}, {}},
        {{"--data-dir", "a", "daemon", "--data-dir", "b", "--input"}, "daemon", {{"--data-dir", "b"}}, {"--input"}},
    };
    for (const auto& c : cases) {
        const Args args(c.words);
        EXPECT_EQ(args.command, c.command);
        EXPECT_EQ(args.opts, c.opts);
        EXPECT_EQ(args.flags, c.flags);
    }
}

// The option wins over the environment value, which wins over the default under home. An empty
// value means the current folder, a relative one is joined to it, and a leading "~" is replaced by
// home.
TEST(Args, DataDirectoryRule) {
    const fs::path cwd = fs::current_path();
    struct {
        std::vector<std::string> words;
        const char* environment;
        const char* home;
        fs::path expected;
    } cases[] = {
        {{"daemon", "--data-dir", "/srv/m"}, "/env", "/home/u", "/srv/m"},
        {{"daemon", "--data-dir", ""}, "/env", "/home/u", cwd},
        {{"daemon", "--data-dir", "rel/dir"}, nullptr, "/home/u", cwd / "rel/dir"},
        {{"daemon", "--data-dir", "~/m"}, nullptr, "/home/u", "/home/u/m"},
        {{"daemon", "--data-dir", "~"}, nullptr, "/home/u", "/home/u"},
        {{"daemon"}, "/env", "/home/u", "/env"},
        {{"daemon"}, "", "/home/u", cwd},
        {{"daemon"}, "~/x", "/home/u", "/home/u/x"},
        {{"daemon"}, nullptr, "/home/u", "/home/u/.local/share/Morvaglint"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Args(c.words).dataDir(c.environment, c.home, nullptr), c.expected);
    }
    // With neither option nor environment value, an XDG folder gives "/xdg/Morvaglint" in place of
    // the home default.
    EXPECT_EQ(Args(std::vector<std::string>{"daemon"}).dataDir(nullptr, "/home/u", "/xdg"), "/xdg/Morvaglint");
}
