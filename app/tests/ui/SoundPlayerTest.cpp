#include "app/ui/notifications/SoundPlayer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace morvaglint::app::ui;

// The sound theme of scripts/packages.txt has a file for every event the player asks for.
TEST(ThemeSoundPlayer, EverySoundIsAnEventOfTheInstalledTheme) {
    const std::filesystem::path theme = "/usr/share/sounds/freedesktop/stereo";
    for (SystemSound sound : {SystemSound::glass}) {
        std::string event = ThemeSoundPlayer::eventID(sound);
        EXPECT_TRUE(std::filesystem::exists(theme / (event + ".oga"))) << event;
    }
}
