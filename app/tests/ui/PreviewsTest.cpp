#include "app/ui/Entry.h"
#include "app/ui/Previews.h"
#include "kit/TestSupport.h"
#include "ui/UiTesting.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace morvaglint::app::ui;
using morvaglint::app::test::runProcess;
using morvaglint::app::test::TempDir;
using morvaglint::app::ui::test::picturePath;
using morvaglint::app::ui::test::pixelIs;

TEST(Entry, ModeTable) {
    using M = Entry::Mode;
    struct Case {
        std::vector<std::string> args;
        Entry want;
    };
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
        {{"Morvaglint", "--render-icon=a.png"}, {M::interactive, ""}},
        {{"Morvaglint", "--render-previews=out"}, {M::interactive, ""}},
        {{"Morvaglint", "--Render-Icon", "a.png"}, {M::interactive, ""}},
        {{"Morvaglint", "--relaunched"}, {M::interactive, "", true}},
        {{"Morvaglint", "--relaunched", "--render-icon", "a.png"}, {M::renderIcon, "a.png"}},
        {{"Morvaglint", "-platform", "offscreen"}, {M::interactive, ""}},
    };
    for (const Case& c : cases) {
        Entry got = Entry::choose(c.args);
        EXPECT_EQ(got.mode, c.want.mode) << c.args.size();
        EXPECT_EQ(got.path, c.want.path) << c.args.size();
        EXPECT_EQ(got.relaunched, c.want.relaunched) << c.args.size();
    }
}

TEST(RenderIcon, WritesTheLogoOnA1024Canvas) {
    QString path = picturePath("icon-1024.png");
    QFile::remove(path);
    auto result = runProcess({MORVAGLINT_EXECUTABLE, "--render-icon", path.toStdString()});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "") << "the mode prints nothing";
    QImage icon(path);
    ASSERT_EQ(icon.size(), QSize(1024, 1024));
    auto at = [](double grid) { return int(71 + grid * 954 / 66); };
    EXPECT_TRUE(pixelIs(icon, 0, 0, QColor(0, 0, 0, 0), 0));
    EXPECT_TRUE(pixelIs(icon, 60, 500, QColor(0, 0, 0, 0), 0)) << "the 71 px margin";
    EXPECT_TRUE(pixelIs(icon, at(6), at(30), QColor(0xFF, 0xB2, 0x24)));
    EXPECT_TRUE(pixelIs(icon, at(62), at(30), QColor(0x0C, 0x0F, 0x14))) << "the shadow";
    EXPECT_TRUE(pixelIs(icon, at(31.5), at(19), QColor(Qt::white)));
    EXPECT_TRUE(pixelIs(icon, at(27.5), at(28), QColor(0x0C, 0x0F, 0x14))) << "a bar";
}

TEST(RenderIcon, ExitStatusTellsWhetherThisRunWroteTheFile) {
    TempDir dir;
    std::string exe = MORVAGLINT_EXECUTABLE;

    auto relative = runProcess({"/bin/sh", "-c", "cd '" + dir.path().string() + "' && '" + exe + "' --render-icon icon.png"});
    EXPECT_EQ(relative.status, 0) << relative.output;
    EXPECT_TRUE(std::filesystem::exists(dir / "icon.png")) << "a relative path resolves against the current folder";

    auto missing = runProcess({exe, "--render-icon", (dir / "no" / "such" / "icon.png").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));

    // Something already at the path does not count: only this run's write does.
    auto occupied = dir / "occupied.png";
    std::filesystem::create_directory(occupied);
    auto stale = runProcess({exe, "--render-icon", occupied.string()});
    EXPECT_EQ(stale.status, 1) << stale.output;
    EXPECT_TRUE(std::filesystem::is_directory(occupied));
}

TEST(Morvaglint, ModesNotBuiltYetSaySoAndFail) {
    // The interactive application runs (ShellProcessTest), and so does the scenario runner (its own tests).
    for (std::vector<std::string> args : {std::vector<std::string>{MORVAGLINT_EXECUTABLE, "--render-previews", "/nonexistent/x"}}) {
        auto result = runProcess(args);
        EXPECT_EQ(result.status, 1) << args.size();
        EXPECT_NE(result.output.find("is not built yet"), std::string::npos) << result.output;
    }
}
