// The Morvaglint executable's answers to what it is asked on its command line, run as a process: help,
// version, a flag it does not know and a scenario that does not exist end at once and start nothing.
#include "app/kit/BuildInfo.h"

#include <optional>

#include "kit/TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace morvaglint::app;
using morvaglint::app::test::TempDir;

namespace {

constexpr int finishMs = 20000;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// One run with a private home: a data directory that must not come to exist, and no display.
struct Home {
    TempDir dir;
    std::filesystem::path data = dir / "data";

    Outcome run(const QStringList& arguments) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(dir.path().string()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((dir / "share").string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((dir / "config").string()));
        env.insert(QStringLiteral("MORVAGLINT_DATA_DIR"), QString::fromStdString(data.string()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(MORVAGLINT_EXECUTABLE), arguments);
        Outcome result;
        if (!process.waitForFinished(finishMs)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }
    // Nothing was started: no data directory, so no recorder daemon, lock or log.
    bool untouched() const { return !std::filesystem::exists(data) && !std::filesystem::exists(dir / "config"); }
};

} // namespace

TEST(CommandLine, HelpVersionAndUnknownFlagsStartNothing) {
    const std::string version = std::string("Morvaglint ") + BuildInfo::version + " (build " + BuildInfo::build + ")";
    struct Case {
        QStringList arguments;
        int status;
    };
    const Case cases[] = {
        {{QStringLiteral("--help")}, 0},
        {{QStringLiteral("-h")}, 0},
        {{QStringLiteral("--version")}, 0},
        {{QStringLiteral("--bogus")}, 64},
        {{QStringLiteral("--render-icon=icon.png")}, 64},
    };
    for (const Case& c : cases) {
        const std::string name = c.arguments.join(' ').toStdString();
        Home home;
        const Outcome run = home.run(c.arguments);
        EXPECT_EQ(run.status, c.status) << name << "\nout: " << run.out << "\nerr: " << run.err;
        EXPECT_TRUE(home.untouched()) << name;
        if (name == "--version") {
            EXPECT_EQ(run.out, version + "\n");
            EXPECT_EQ(run.err, "");
        } else if (c.status == 0) {
            EXPECT_TRUE(run.out.starts_with(version + " — ")) << run.out;
            for (const char* mentioned : {"--scenario <name>", "--render-icon <path>", "--render-previews <dir>",
                                          "--version", "MORVAGLINT_DATA_DIR", "MORVAGLINT_SERVER_URL",
                                          "MORVAGLINT_TOKEN_FILE", "MORVAGLINT_RECORDER", "call-sessions"})
                EXPECT_NE(run.out.find(mentioned), std::string::npos) << name << ": " << mentioned;
            EXPECT_EQ(run.err, "");
        } else {
            // One line naming the flag, a blank line and the usage, all on standard error.
            const std::string flag = c.arguments.first().toStdString();
            EXPECT_TRUE(run.err.starts_with("Morvaglint: unknown option " + flag + "\n\n" + version + " — "))
                << run.err;
            EXPECT_NE(run.err.find("MORVAGLINT_SERVER_URL"), std::string::npos);
            EXPECT_EQ(run.out, "");
        }
    }
}

TEST(CommandLine, AnUnknownScenarioIsRefusedBeforeAnythingStarts) {
    Home home;
    const Outcome run = home.run({QStringLiteral("--scenario"), QStringLiteral("nonesuch")});
    EXPECT_EQ(run.status, 64) << run.err;
    // The error and the exit, and no recorder line: no daemon was asked for.
    EXPECT_NE(run.out.find(R"("event":"error")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("what":"unknown scenario nonesuch")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"({"code":64,"event":"exit")"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(R"("event":"recorder")"), std::string::npos) << run.out;
    EXPECT_TRUE(home.untouched());
    EXPECT_FALSE(std::filesystem::exists(home.data / "recorder.sock"));
    EXPECT_FALSE(std::filesystem::exists(home.data / "daemon.lock"));
    EXPECT_FALSE(std::filesystem::exists(home.data / "recorder.log"));
}
