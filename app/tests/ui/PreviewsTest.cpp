/*
 * Tests the program's entry points. Entry::choose turns the command line into a mode, a path and a
 * relaunched flag. The built executable, run with --render-icon or --render-previews, writes files
 * and reports failures through its exit status and output. PreviewSamples supplies the fifteen
 * popover states the pictures are made from. The process tests run the executable through
 * runProcess, pointing TMPDIR and XDG_CONFIG_HOME at temporary folders so what a run leaves behind
 * or reads can be checked.
 */
#include "app/kit/support/FileIO.h"
#include "app/ui/shell/Entry.h"
#include "app/ui/previews/PreviewStates.h"
#include "app/ui/previews/Previews.h"
#include "kit/TestSupport.h"
#include "ui/UiTesting.h"

#include <QImage>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using morvaglint::app::test::runProcess;
using morvaglint::app::test::TempDir;
using morvaglint::app::ui::test::picturePath;
using morvaglint::app::ui::test::pixelIs;

// The table shows these rules. The first argument is the program's path and is never read as a
// flag. A render flag takes the next argument as its value even if it starts with dashes, but
// --scenario and --help still count there. A render flag with no value is dropped. The first
// --render-icon wins, and it overrides --render-previews.
TEST(Entry, ModeTable) {
    using M = Entry::Mode;
    struct Case {
        std::vector<std::string> args;
        Entry want;
    };
    // More rules from the table. --scenario wins over render flags and leaves unknown flags to its
    // runner. Help wins wherever it stands. A known flag written with "=" is refused and named,
    // and so is any unknown flag. Toolkit options such as -session, --platform and -reverse pass.
    // --relaunched only sets relaunched.
    const Case cases[] = {
        {{"Morvaglint"}, {M::interactive, ""}},
        {{"Morvaglint", "--render-icon", "a.png"}, {M::renderIcon, "a.png"}},
        {{"Morvaglint", "--render-icon"}, {M::interactive, ""}},
        {{"Morvaglint", "--render-previews", "out"}, {M::renderPreviews, "out"}},
        {{"Morvaglint", "--render-previews"}, {M::interactive, ""}},
        {{"Morvaglint", "--render-previews", "out", "--render-icon", "i.png"}, {M::renderIcon, "i.png"}},
        {{"Morvaglint", "--render-previews", "out", "--render-icon"}, {M::renderPreviews, "out"}},
        {{"Morvaglint", "--render-icon", "a.png", "--render-icon", "b.png"}, {M::renderIcon, "a.png"}},
        {{"Morvaglint", "--render-icon", "a.png", "--scenario", "x"}, {M::scenario, ""}},
        {{"Morvaglint", "--scenario"}, {M::scenario, ""}},
        {{"--render-icon", "a.png"}, {M::interactive, ""}}, // the program's own path is not a flag
        {{}, {M::interactive, ""}},
        {{"Morvaglint", "--render-icon", "--scenario"}, {M::scenario, ""}}, // even as another flag's value
        // A flag the program does not know is refused, whatever else the line asks for.
        {{"Morvaglint", "--render-icon=a.png"}, {M::refused, "--render-icon=a.png"}},
        {{"Morvaglint", "--render-previews=out"}, {M::refused, "--render-previews=out"}},
        {{"Morvaglint", "--Render-Icon", "a.png"}, {M::refused, "--Render-Icon"}},
        {{"Morvaglint", "--render-icon", "a.png", "--verbose"}, {M::refused, "--verbose"}},
        {{"Morvaglint", "-x"}, {M::refused, "-x"}},
        {{"Morvaglint", "--seconds", "5"}, {M::refused, "--seconds"}}, // a scenario's flag without a scenario
        {{"Morvaglint", "--help", "--bogus"}, {M::refused, "--bogus"}},
        {{"Morvaglint", "--bogus", "--scenario", "status"}, {M::scenario, ""}}, // the runner reads its own flags
        // The value of a render flag is never itself a flag.
        {{"Morvaglint", "--render-icon", "--odd-name.png"}, {M::renderIcon, "--odd-name.png"}},
        {{"Morvaglint", "--help"}, {M::help, ""}},
        {{"Morvaglint", "-h"}, {M::help, ""}},
        {{"Morvaglint", "--render-icon", "a.png", "--help"}, {M::help, ""}},
        {{"Morvaglint", "--version"}, {M::version, ""}},
        {{"Morvaglint", "--version", "--help"}, {M::help, ""}},
        {{"Morvaglint", "--render-icon", "--help"}, {M::help, ""}}, // asking for help wins wherever it stands
        {{"Morvaglint", "plain", "words"}, {M::interactive, ""}},
        // The toolkit's own options pass: a session manager restarts the application with "-session".
        {{"Morvaglint", "-session", "1234abcd"}, {M::interactive, ""}},
        {{"Morvaglint", "--platform", "xcb", "-reverse", "-style=Fusion"}, {M::interactive, ""}},
        {{"Morvaglint", "-reverse=1"}, {M::refused, "-reverse=1"}},
        {{"Morvaglint", "--relaunched"}, {M::interactive, "", true}},
        {{"Morvaglint", "--relaunched", "--render-icon", "a.png"}, {M::renderIcon, "a.png"}},
        {{"Morvaglint", "-platform", "offscreen"}, {M::interactive, ""}},
    };
    // When a field differs, each row is printed as its arguments joined by spaces.
    for (const Case& c : cases) {
        Entry got = Entry::choose(c.args);
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        EXPECT_EQ(got.mode, c.want.mode) << line;
        EXPECT_EQ(got.path, c.want.path) << line;
        EXPECT_EQ(got.relaunched, c.want.relaunched) << line;
    }
}

// Runs the built program to draw the icon at 1024 × 1024 and samples single pixels. at maps a
// value g to int(71 + g·954/66); for example, at(6) = int(71 + 86.7) = 157.
TEST(RenderIcon, WritesTheLogoOnA1024Canvas) {
    QString path = picturePath("icon-1024.png");
    // Removed first, so the checks read this run's file and not one left by an earlier run.
    QFile::remove(path);
    auto result = runProcess({MORVAGLINT_EXECUTABLE, "--render-icon", path.toStdString()});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "") << "the mode prints nothing";
    QImage icon(path);
    ASSERT_EQ(icon.size(), QSize(1024, 1024));
    auto at = [](double grid) { return int(71 + grid * 954 / 66); };
    // The corner, and a point at x 60 inside the margin, must both be fully transparent.
    EXPECT_TRUE(pixelIs(icon, 0, 0, QColor(0, 0, 0, 0), 0));
    EXPECT_TRUE(pixelIs(icon, 60, 500, QColor(0, 0, 0, 0), 0)) << "the 71 px margin";
    EXPECT_TRUE(pixelIs(icon, at(6), at(30), QColor(0xFF, 0xB2, 0x24)));
    EXPECT_TRUE(pixelIs(icon, at(62), at(30), QColor(0x0C, 0x0F, 0x14))) << "the shadow";
    EXPECT_TRUE(pixelIs(icon, at(31.5), at(19), QColor(Qt::white)));
    EXPECT_TRUE(pixelIs(icon, at(27.5), at(28), QColor(0x0C, 0x0F, 0x14))) << "a bar";
}

// The exit status is 0 only when this run writes the file.
TEST(RenderIcon, ExitStatusTellsWhetherThisRunWroteTheFile) {
    TempDir dir;
    std::string exe = MORVAGLINT_EXECUTABLE;

    // The shell changes into the temporary folder first, so the bare icon.png must land there.
    auto relative = runProcess({"/bin/sh", "-c", "cd '" + dir.path().string() + "' && '" + exe + "' --render-icon icon.png"});
    EXPECT_EQ(relative.status, 0) << relative.output;
    EXPECT_TRUE(std::filesystem::exists(dir / "icon.png")) << "a relative path resolves against the current folder";

    // The parent folders do not exist, and the run must not create them. It exits with status 1,
    // leaves no "no" folder, and prints exactly one line that starts with the path.
    const std::string unwritable = (dir / "no" / "such" / "icon.png").string();
    auto missing = runProcess({exe, "--render-icon", unwritable});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
    // It says what could not be written, and why.
    EXPECT_TRUE(missing.output.starts_with("Morvaglint: could not write the icon to " + unwritable + ": "))
        << missing.output;
    EXPECT_EQ(std::count(missing.output.begin(), missing.output.end(), '\n'), 1) << missing.output;

    // Something already at the path does not count: only this run's write does.
    auto occupied = dir / "occupied.png";
    // A directory at the target makes the write fail. The run exits with status 1 and leaves the
    // directory in place.
    std::filesystem::create_directory(occupied);
    auto stale = runProcess({exe, "--render-icon", occupied.string()});
    EXPECT_EQ(stale.status, 1) << stale.output;
    EXPECT_TRUE(std::filesystem::is_directory(occupied));
}

// The samples list the popover states in the order of the picture names, each with its phase and
// link. Only the call prompt has a start proposal, and only the auto-recording case has an
// automatic recording. Only the offline case has a server problem. A state carries one upload
// exactly when its machine has one.
TEST(PreviewSamples, PopoverStatesInPictureOrder) {
    using M = LessonMachine;
    ManualClock clock;
    const PreviewSamples samples = PreviewSamples::make(clock);
    struct Case {
        const char* name;
        M::Phase phase;
        LinkState link;
    };
    const LinkState linked = samples.linked;
    const Case cases[] = {
        {"1-unlinked", M::Idle{}, LinkState::Unlinked{}},
        {"2-code", M::Idle{}, samples.waiting},
        {"3-idle", M::Idle{}, linked},
        {"4-recording", M::Recording{2292}, linked},
        {"5-paused", M::Paused{2292}, linked},
        {"6-uploading", M::Uploading{98, 114, false}, linked},
        {"7-offline", M::Uploading{40, 114, true}, linked},
        {"8-processing", M::Processing{"processing"}, linked},
        {"9-ready", M::Ready{"https://x/"}, linked},
        {"10-failed", M::Failed{"сервер ответил 422 contract_violation: manifest.v1 is invalid"}, linked},
        {"11-recorder-down", M::RecorderDown{"the recorder is not running (Connection refused)"}, linked},
        {"12-call-prompt", M::Idle{}, linked},
        {"13-auto-recording", M::Recording{42}, linked},
        {"14-discarded", M::Discarded{false}, linked},
        {"15-discard-pending", M::Discarded{true}, linked},
    };
    const auto states = samples.popoverStates();
    ASSERT_EQ(states.size(), std::size(cases));
    for (size_t i = 0; i < states.size(); ++i) {
        const auto& [name, state] = states[i];
        EXPECT_EQ(name, cases[i].name);
        EXPECT_TRUE(state.machine.phase() == cases[i].phase) << name;
        EXPECT_TRUE(state.link == cases[i].link) << name;
        // The lesson card finds its recording's title in the controller's list.
        EXPECT_EQ(state.uploads.size(), state.machine.upload ? 1u : 0u) << name;
        EXPECT_EQ(state.startProposal, name == "12-call-prompt" ? std::optional<std::string>("Zoom") : std::nullopt);
        EXPECT_EQ(state.autoRecording.has_value(), name == "13-auto-recording") << name;
        EXPECT_EQ(state.serverProblem.has_value(), name == "7-offline") << name;
    }
    // The waiting sample expires 600 s after the clock's uptime, and the sample automatic
    // recording started 42 s before now.
    const auto& waiting = std::get<LinkState::Waiting>(samples.waiting.value);
    EXPECT_EQ(waiting.code, "W3HT-8ZNB");
    EXPECT_TRUE(waiting.url.starts_with("https://") && waiting.url.ends_with("/link/?code=W3HT-8ZNB")) << waiting.url;
    EXPECT_EQ(waiting.expires, clock.uptime() + std::chrono::seconds(600));
    EXPECT_EQ(samples.autoRecording, (AutoRecording{"Firefox", clock.now() - std::chrono::seconds(42), false, false}));
    // NoRecorder answers a status request by throwing RecorderError.
    EXPECT_THROW(Previews::NoRecorder().request(Json{{"cmd", "status"}}, std::chrono::seconds(1)), RecorderError);
}

namespace {

// The files a complete run leaves, with their sizes in pixels (height 0: as tall as the content).
std::map<std::string, QSize> previewFiles() {
    // Popover pictures get height 0, which the check below reads as taller than 100 px. The other
    // pictures must match their fixed sizes exactly.
    std::map<std::string, QSize> files;
    for (const char* name : {"1-unlinked", "2-code", "3-idle", "4-recording", "5-paused", "6-uploading", "7-offline",
                             "8-processing", "9-ready", "10-failed", "11-recorder-down", "12-call-prompt",
                             "13-auto-recording", "14-discarded", "15-discard-pending"})
        files["popover-" + std::string(name) + ".png"] = QSize(340, 0);
    files["menubar-light.png"] = files["menubar-dark.png"] = QSize(552, 136);
    files["banner-1-prompt.png"] = files["banner-2-auto-recording.png"] = QSize(396, 250);
    files["onboarding.png"] = QSize(560, 1150);
    files["link-card-signed-in.png"] = QSize(340, 110);
    return files;
}

// Collects only names, and only from the top level of the folder.
std::set<std::string> filesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// What a run left in the temporary folder of its own (the toolkit may keep a runtime folder there).
std::set<std::string> leftBehind(const std::filesystem::path& tmp) {
    // Only names starting with "morvaglint" count, because the toolkit may keep its own entries in
    // TMPDIR.
    std::set<std::string> names;
    for (const std::string& name : filesIn(tmp))
        if (name.starts_with("morvaglint")) names.insert(name);
    return names;
}

} // namespace

// The first run goes into a nested folder that does not exist yet. It must exit with 0 and print
// one summary line with the count. Exactly the expected files must appear at their sizes, and no
// morvaglint entries may be left in TMPDIR.
TEST(RenderPreviews, WritesEveryPictureAndNamesTheOnesItCannot) {
    TempDir dir, tmp;
    const auto files = previewFiles();
    std::set<std::string> names;
    for (const auto& [name, size] : files) names.insert(name);
    const auto out = dir / "new" / "previews"; // missing parents are made
    const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path().string()}};

    auto first = runProcess({MORVAGLINT_EXECUTABLE, "--render-previews", out.string()}, env);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.output, "rendered " + std::to_string(files.size()) + " images to " + out.string() + "\n");
    EXPECT_EQ(filesIn(out), names);
    for (const auto& [name, size] : files) {
        QImage picture(QString::fromStdString((out / name).string()));
        EXPECT_EQ(picture.width(), size.width()) << name;
        if (size.height())
            EXPECT_EQ(picture.height(), size.height()) << name;
        else
            EXPECT_GT(picture.height(), 100) << name;
    }
    EXPECT_TRUE(leftBehind(tmp.path()).empty()) << "the private folder is removed";

    // Again into the same folder, one picture's place taken by a folder, the user's settings saying
    // otherwise: the rest is replaced, the failed one named, and the settings neither read nor changed.
    const QImage idle(QString::fromStdString((out / "popover-3-idle.png").string()));
    // One picture is truncated to zero bytes and another is replaced by a directory. The truncated
    // one must be rewritten, and the one behind the directory cannot be written and is named.
    std::filesystem::resize_file(out / "popover-10-failed.png", 0);
    std::filesystem::remove(out / "popover-9-ready.png");
    std::filesystem::create_directory(out / "popover-9-ready.png");
    const auto config = dir / "config";
    std::filesystem::create_directories(config / "Morvaglint");
    // These settings differ from the defaults. The idle picture must still equal the first run's,
    // so the previews do not depend on them.
    const std::string settings = R"({"autoStart":false,"language":"de","role":"teacher"})";
    FileIO::atomicWrite(settings, config / "Morvaglint" / "defaults.json");
    // exec replaces the shell, so the status is the program's own. The relative path must resolve
    // to the same folder as the first run's.
    auto relative = runProcess({"/bin/sh", "-c",
                                "cd '" + dir.path().string() + "' && exec '" + MORVAGLINT_EXECUTABLE +
                                    "' --render-previews new/previews"},
                               {{"TMPDIR", tmp.path().string()}, {"XDG_CONFIG_HOME", config.string()}});
    EXPECT_EQ(relative.status, 1) << relative.output;
    // One line per failed picture comes first, then the summary counting the rest: 21 expected
    // files minus one gives "rendered 20 images".
    EXPECT_EQ(relative.output, "Morvaglint: picture not written: " + (out / "popover-9-ready.png").string() +
                                   "\nrendered " + std::to_string(files.size() - 1) + " images to " +
                                   out.string() + "\n");
    EXPECT_EQ(QImage(QString::fromStdString((out / "popover-10-failed.png").string())).width(), 340);
    EXPECT_TRUE(QImage(QString::fromStdString((out / "popover-3-idle.png").string())) == idle)
        << "the user's role, language and automatic start do not show";
    EXPECT_EQ(FileIO::readFile(config / "Morvaglint" / "defaults.json"), settings);
    // The config folder holds only the Morvaglint folder, so no autostart entry was written beside
    // it.
    EXPECT_EQ(filesIn(config), std::set<std::string>{"Morvaglint"}) << "no autostart entry";
    EXPECT_TRUE(leftBehind(tmp.path()).empty());
}
