/*
 * Plays desktop theme sounds through libcanberra. A context is created on the first play and
 * reused after that; if creation fails, every later play does nothing.
 */
#include "app/ui/notifications/SoundPlayer.h"

#include <canberra.h>

namespace morvaglint::app::ui {

// Owns the libcanberra context and destroys it together with the player; a context that was never
// created is not destroyed.
struct ThemeSoundPlayer::Context {
    ca_context* context = nullptr;
    ~Context() {
        if (context) ca_context_destroy(context);
    }
};

ThemeSoundPlayer::ThemeSoundPlayer() = default;
ThemeSoundPlayer::~ThemeSoundPlayer() = default;

// Every sound maps to the theme event "complete"; the return after the switch covers a value
// outside the enumeration.
const char* ThemeSoundPlayer::eventID(SystemSound sound) {
    switch (sound) {
    case SystemSound::glass: return "complete";
    }
    return "complete";
}

void ThemeSoundPlayer::play(SystemSound sound) {
    // A missing sound is not worth a word: the notification that follows has its own.
    if (unavailable_) return;
    if (!context_) {
        auto context = std::make_unique<Context>();
        // Only a created context is kept: on failure context_ stays empty and unavailable_
        // prevents any retry.
        if (ca_context_create(&context->context) != CA_SUCCESS) {
            unavailable_ = true;
            return;
        }
        ca_context_change_props(context->context, CA_PROP_APPLICATION_NAME, "Morvaglint", CA_PROP_APPLICATION_ID,
                                "app.morvaglint", nullptr);
        context_ = std::move(context);
    }
    // Id 0 is given because the shown code never cancels or waits on a sound; the play's result is
    // ignored.
    ca_context_play(context_->context, 0, CA_PROP_EVENT_ID, eventID(sound), nullptr);
}

} // namespace morvaglint::app::ui
