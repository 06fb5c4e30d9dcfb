#pragma once
// The start card: the user's role, the lesson language and the button that starts a recording by hand;
// full (with a heading) when nothing is recorded, compact below a finished lesson. Main thread.
#include "app/kit/ControllerRecords.h"
#include "app/kit/lesson/LessonMachine.h"
#include "app/ui/views/Controls.h"
#include "app/ui/views/ViewActions.h"
#include "app/ui/views/PopoverParts.h"

#include <QComboBox>

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace morvaglint::app {
class AppController;
}

namespace morvaglint::app::ui {

struct Language {
    std::string_view code; // stored in the controller and sent to the recorder
    std::string_view name; // shown
};

// The lesson languages, in the order every picker shows them.
inline constexpr std::array<Language, 11> languages = {{
    {"es", "испанский"},
    {"en", "английский"},
    {"de", "немецкий"},
    {"fr", "французский"},
    {"it", "итальянский"},
    {"pt", "португальский"},
    {"zh", "китайский"},
    {"ja", "японский"},
    {"ko", "корейский"},
    {"tr", "турецкий"},
    {"ru", "русский"},
}};

struct Role {
    std::string_view value;
    std::string_view pickerLabel;
    std::string_view statusLabel;
};

inline constexpr std::array<Role, 2> roles = {{
    {"student", "Я ученик", "я ученик"},
    {"teacher", "Я преподаватель", "я преподаватель"},
}};

// The pickers the start card and the setup page share. Only a choice of the user's reaches `chosen`;
// showing a value writes nothing.
Segmented* makeRolePicker(QWidget* parent, std::function<void(const std::string& role)> chosen);
// No segment for a value `roles` lacks.
void showRole(Segmented* picker, const std::string& role);
QComboBox* makeLanguagePicker(int width, QWidget* parent, std::function<void(const std::string& code)> chosen);
// No selection for a code `languages` lacks.
void showLanguage(QComboBox* picker, const std::string& code);

class StartCard : public Card {
public:
    // What the card shows.
    struct Model {
        std::string role;
        std::string language;
        bool canStart = false;
        bool linked = false;
        static Model of(const AppController& controller);
        static Model of(const LessonMachine& machine, const LinkState& link, std::string role, std::string language);
    };

    StartCard(const ViewActions& actions, const QString& title, bool compact, QWidget* parent = nullptr);

    void apply(const Model& model);

    Segmented* rolePicker() const { return rolePicker_; }
    QComboBox* languagePicker() const { return languagePicker_; }
    StyledButton* startButton() const { return start_; }
    TextLabel* signInNote() const { return signInNote_; }
    TextLabel* title() const { return title_; }

private:
    ViewActions actions_;
    TextLabel* title_;
    Segmented* rolePicker_;
    QComboBox* languagePicker_;
    StyledButton* start_;
    TextLabel* signInNote_;
};

} // namespace morvaglint::app::ui
