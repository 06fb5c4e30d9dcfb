// One application object for every view test, on the offscreen platform at one pixel per point.
#include "app/ui/views/Fonts.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

class UiTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The same look on every machine: none of a desktop's theme, style, font or scale settings.
        for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI", "QT_QPA_PLATFORMTHEME",
                                 "QT_STYLE_OVERRIDE"})
            qunsetenv(name);
        app_ = new QApplication(argc_, argv_);
        ASSERT_TRUE(morvaglint::app::ui::Fonts::registerAll()) << "the font packages of scripts/packages.txt";
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    int argc_ = 1;
    char name_[16] = "app_ui_tests";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new UiTestEnvironment);

} // namespace
