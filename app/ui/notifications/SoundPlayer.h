#pragma once
// The system sounds the application plays itself, apart from any notification's own sound.
#include <memory>

namespace morvaglint::app::ui {

enum class SystemSound {
    glass, // a bright chime that asks for attention
};

// Thread: main.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Starts the sound and returns; when it cannot be played, nothing happens.
    virtual void play(SystemSound sound) = 0;
};

// Plays through the desktop's sound theme (libcanberra on the sound server). Connects on first use.
class ThemeSoundPlayer : public SoundPlayer {
public:
    ThemeSoundPlayer();
    ~ThemeSoundPlayer() override;
    void play(SystemSound sound) override;

    // The sound theme's event played for each sound.
    static const char* eventID(SystemSound sound);

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool unavailable_ = false;
};

} // namespace morvaglint::app::ui
