/*
 * Builds the start card and the role and language pickers it shares with the setup page. The
 * pickers pass only user choices to their `chosen` callbacks, while showRole and showLanguage set
 * the shown value without calling them. Model::of reads the role, language, whether a start is
 * allowed and the link state. apply pushes these into the pickers, enables the start button and
 * shows the sign-in note only when not linked.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/StartCard.h"
#include "app/ui/views/QtText.h"

#include <QBoxLayout>

namespace morvaglint::app::ui {

namespace {

// Fixed width of the card's language combo box.
constexpr int languagePickerWidth = 150;


} // namespace

// Labels are added in `roles` order, so a segment index is also an index into `roles`; the handler
// uses this to map the index back to the role value.
Segmented* makeRolePicker(QWidget* parent, std::function<void(const std::string& role)> chosen) {
    QStringList labels;
    for (const Role& role : roles) labels << qs(role.pickerLabel);
    auto* picker = new Segmented(labels, parent);
    QObject::connect(picker, &Segmented::chosen, picker, [chosen = std::move(chosen)](int index) {
        chosen(std::string(roles[size_t(index)].value));
    });
    return picker;
}

// An unknown role leaves the index at -1, which is passed to setCurrent so that no segment is
// shown.
void showRole(Segmented* picker, const std::string& role) {
    int index = -1;
    for (size_t i = 0; i < roles.size(); ++i)
        if (roles[i].value == role) index = int(i);
    picker->setCurrent(index);
}

// Each item stores its language code as item data. Qt's activated signal fires only on a user
// choice, so setting the index in code never reaches `chosen`.
QComboBox* makeLanguagePicker(int width, QWidget* parent, std::function<void(const std::string& code)> chosen) {
    auto* picker = new QComboBox(parent);
    picker->setFont(Fonts::text(12));
    picker->setFixedWidth(width);
    for (const Language& language : languages) picker->addItem(qs(language.name), qs(language.code));
    QObject::connect(picker, &QComboBox::activated, picker, [picker, chosen = std::move(chosen)](int index) {
        chosen(picker->itemData(index).toString().toStdString());
    });
    return picker;
}

// findData returns -1 for an unknown code, which clears the selection. The index is set only when
// it differs from the current one.
void showLanguage(QComboBox* picker, const std::string& code) {
    int index = picker->findData(QString::fromStdString(code));
    if (index != picker->currentIndex()) picker->setCurrentIndex(index);
}

StartCard::StartCard(const ViewActions& actions, const QString& title, bool compact, QWidget* parent)
    : Card(parent), actions_(actions) {
    title_ = new TextLabel(title, Fonts::text(14, Weight::semibold), Theme::ink, this);
    addWidget(title_);
    // In compact form the title is still created, only hidden, so title() always returns a widget.
    title_->setVisible(!compact);

    rolePicker_ = makeRolePicker(this, [this](const std::string& role) { actions_.lesson.setRole(role); });
    auto* roleRow = row(8);
    roleRow->addWidget(rolePicker_);
    roleRow->addStretch();
    content()->addLayout(roleRow);

    auto* languageRow = row(8);
    languageRow->addWidget(new TextLabel(QStringLiteral("Язык урока"), Fonts::text(12), Theme::mut,
                                         TextLabel::Shape{.wraps = false}, this),
                           0, Qt::AlignVCenter);
    languageRow->addStretch();
    languagePicker_ = makeLanguagePicker(languagePickerWidth, this,
                                         [this](const std::string& code) { actions_.lesson.setLanguage(code); });
    languageRow->addWidget(languagePicker_);
    content()->addLayout(languageRow);

    start_ = new StyledButton(StyledButton::Style::primary, QStringLiteral("Начать урок"), this, "record.circle");
    addWidget(start_);
    // Pressing the button always starts a manual recording.
    QObject::connect(start_, &QAbstractButton::clicked, this,
                     [this] { actions_.lesson.startLesson(std::nullopt, std::string(RecorderMode::manual), std::nullopt); });

    signInNote_ = new TextLabel(userText(linuxText::savedUntilSignIn),
                                Fonts::text(11), Theme::mut, this);
    addWidget(signInNote_);
}

StartCard::Model StartCard::Model::of(const AppController& controller) {
    return of(controller.machine(), controller.link(), controller.role(), controller.language());
}

StartCard::Model StartCard::Model::of(const LessonMachine& machine, const LinkState& link, std::string role,
                                      std::string language) {
    return Model{
        .role = std::move(role),
        .language = std::move(language),
        .canStart = machine.canStart(),
        .linked = link.isLinked(),
    };
}

// Pushing model values into the pickers does not write back through the actions, so apply can run
// on every update.
void StartCard::apply(const Model& model) {
    showRole(rolePicker_, model.role);
    showLanguage(languagePicker_, model.language);

    start_->setEnabledLook(model.canStart);
    start_->setEnabled(model.canStart);
    signInNote_->setVisible(!model.linked);
    relayout(this);
}

} // namespace morvaglint::app::ui
