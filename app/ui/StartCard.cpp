/*
 * A card for starting a lesson, made of an optional title, a role picker, a lesson-language
 * picker, a start button and a note about signing in. The constructor builds the widgets and wires
 * each user choice to a PopoverActions call. apply pulls the current role, language, start
 * availability and link state from an AppController back into the widgets. User input therefore
 * flows out through the actions, and the display is refreshed only through apply.
 */
#include "app/ui/StartCard.h"

#include <QBoxLayout>

namespace morvaglint::app::ui {

namespace {

constexpr int languagePickerWidth = 150;

// Built from the pointer and the length, because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

} // namespace

StartCard::StartCard(PopoverActions& actions, const QString& title, bool compact, QWidget* parent)
    : Card(parent), actions_(actions) {
    title_ = new TextLabel(title, Fonts::text(14, Weight::semibold), Theme::ink, this);
    addWidget(title_);
    // In compact form the title stays in the card but is hidden.
    title_->setVisible(!compact);

    QStringList roleLabels;
    // Segments follow the order of `roles`, so a segment index is also an index into `roles`, as
    // the handler below relies on.
    for (const Role& role : roles) roleLabels << qs(role.pickerLabel);
    rolePicker_ = new Segmented(roleLabels, this);
    auto* roleRow = row(8);
    roleRow->addWidget(rolePicker_);
    roleRow->addStretch();
    content()->addLayout(roleRow);
    QObject::connect(rolePicker_, &Segmented::chosen, this,
                     [this](int index) { actions_.setRole(std::string(roles[size_t(index)].value)); });

    auto* languageRow = row(8);
    languageRow->addWidget(new TextLabel(QStringLiteral("Язык урока"), Fonts::text(12), Theme::mut,
                                         TextLabel::Shape{.wraps = false}, this),
                           0, Qt::AlignVCenter);
    languageRow->addStretch();
    languagePicker_ = new QComboBox(this);
    languagePicker_->setFont(Fonts::text(12));
    languagePicker_->setFixedWidth(languagePickerWidth);
    // Each item carries the language code as its data; both setLanguage and findData in apply go
    // by the code, not the shown name.
    for (const Language& language : languages) languagePicker_->addItem(qs(language.name), qs(language.code));
    languageRow->addWidget(languagePicker_);
    content()->addLayout(languageRow);
    // Only a choice of the user's writes the setting; showing the controller's value does not.
    QObject::connect(languagePicker_, &QComboBox::activated, this, [this](int index) {
        actions_.setLanguage(languagePicker_->itemData(index).toString().toStdString());
    });

    start_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Начать урок"), this, "record.circle");
    addWidget(start_);
    QObject::connect(start_, &QAbstractButton::clicked, this,
                     [this] { actions_.startLesson(std::nullopt, "manual", std::nullopt); });

    signInNote_ = new TextLabel(QStringLiteral("Запись сохранится на этом компьютере и загрузится после входа."),
                                Fonts::text(11), Theme::mut, this);
    addWidget(signInNote_);
}

void StartCard::apply(const AppController& controller) {
    // Stays -1 when no role matches the controller's role.
    int role = -1;
    for (size_t i = 0; i < roles.size(); ++i)
        if (roles[i].value == controller.role()) role = int(i);
    rolePicker_->setCurrent(role);
    // findData gives -1 for a code that is not listed, which clears the selection; the index is
    // set only when it differs.
    int language = languagePicker_->findData(QString::fromStdString(controller.language()));
    if (language != languagePicker_->currentIndex()) languagePicker_->setCurrentIndex(language);

    bool canStart = controller.machine().canStart();
    // The look and the real enabled state follow the same flag.
    start_->setEnabledLook(canStart);
    start_->setEnabled(canStart);
    signInNote_->setVisible(!controller.link().isLinked());
    // Relaid out because the note's visibility may have changed the card's height.
    relayout(this);
}

} // namespace morvaglint::app::ui
