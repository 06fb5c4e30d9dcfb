/*
 * Checks LinkCard across the linking states: which sub-card it shows, its texts, the code and
 * address a user needs while waiting, and the operations its buttons send. Scene::show applies a
 * LinkState with no sign-out in progress and no sign-out problem, while SigningOutAndItsProblem
 * calls showState to set both of those itself. Every click ends up in the Scene's ActionLog as a
 * string, and each test reads them back with take.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/LinkCard.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;

namespace {

// The default note under the waiting card; when the state carries a note of its own, that note
// replaces this one.
const std::string waitingNote = "жду подтверждения — приложение войдёт само";

// A waiting state with a fixed code and that code's link-page address, a default SteadyTime, and
// no note unless one is given.
LinkState::Waiting waiting(std::optional<std::string> note = std::nullopt) {
    return {"W3HT-8ZNB", "https://morvaglint.example/link/?code=W3HT-8ZNB", SteadyTime{}, std::move(note)};
}

// log precedes card, so the card is built with a log that already exists.
struct Scene {
    ActionLog log;
    LinkCard card{log};

    void show(LinkState link) {
        card.apply({.link = std::move(link), .signingOut = false, .signOutProblem = std::nullopt});
    }
};

} // namespace

// For each state, every listed text must be shown and every absent text must not. The sign-in
// button's text must not appear in the requesting, waiting or linked states.
TEST(LinkCard, EveryStateAndItsPicture) {
    const std::string explanation = "Откроется браузер. Если попросит — войдите по коду из письма (пароля нет), затем "
                                    "подтвердите этот компьютер. Приложение подхватит вход само.";
    struct Case {
        const char* name;
        LinkState link;
        LinkCard::Shown shown;
        std::vector<std::string> texts;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"1-unknown", LinkState::Unknown{}, LinkCard::Shown::signIn, {"Войдите в Morvaglint", explanation, "Войти"}, {}},
        {"2-unlinked", LinkState::Unlinked{"Код истёк. Нажмите «Войти» ещё раз."}, LinkCard::Shown::signIn,
         {explanation, "Код истёк. Нажмите «Войти» ещё раз.", "Войти"}, {}},
        {"3-requesting", LinkState::Requesting{}, LinkCard::Shown::requesting, {"Открываю вход…"}, {"Войти"}},
        {"4-waiting", waiting(), LinkCard::Shown::waiting,
         {"Продолжите в браузере", "W3HT-8ZNB", "Открыть браузер снова", "Отмена", waitingNote}, {"Войти"}},
        {"5-linked", LinkState::Linked{"Анна", "anna@example.org", "Анна"}, LinkCard::Shown::linked,
         {"Компьютер привязан как anna@example.org", "Выйти (отвязать этот компьютер)"}, {"Войти"}},
    };
    Scene s;
    for (const Case& k : cases) {
        s.show(k.link);
        EXPECT_EQ(s.card.shown(), k.shown) << k.name;
        for (const std::string& text : k.texts) EXPECT_TRUE(shows(&s.card, text)) << k.name << ": " << text;
        for (const std::string& text : k.absent) EXPECT_FALSE(shows(&s.card, text)) << k.name << ": " << text;
        picture(s.card, QStringLiteral("link-%1.png").arg(QLatin1String(k.name)), 312);
    }
    // An Unlinked state with no message hides the message line altogether rather than leaving an
    // empty line.
    s.show(LinkState::Unlinked{});
    EXPECT_FALSE(visible(s.card.message())) << "no message, no line";
    // A note from the state replaces the default waiting note instead of being shown beside it.
    s.show(waiting("нет связи с сервером, пробую снова"));
    EXPECT_TRUE(shows(&s.card, "нет связи с сервером, пробую снова"));
    EXPECT_FALSE(shows(&s.card, waitingNote));
}

// The code is shown exactly as sent, hyphen included, in 24-pixel bold with 3 pixels of absolute
// letter spacing, and it can be selected with the mouse so it can be copied.
TEST(LinkCard, CodeIsShownAsSentAndSelectable) {
    Scene s;
    s.show(waiting());
    QLabel* code = s.card.code();
    EXPECT_EQ(code->text().toStdString(), "W3HT-8ZNB");
    EXPECT_EQ(code->font().pixelSize(), 24);
    EXPECT_EQ(code->font().weight(), QFont::Bold);
    EXPECT_EQ(code->font().letterSpacing(), 3);
    EXPECT_EQ(code->font().letterSpacingType(), QFont::AbsoluteSpacing);
    EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// The linked line prefers the email, falls back to the name, and drops the "as …" part when both
// are missing; the third field makes no difference in these cases.
TEST(LinkCard, LinkedNameTable) {
    using L = LinkState::Linked;
    EXPECT_EQ(LinkCard::linkedText(L{"Анна", "anna@example.org", "w"}), "Компьютер привязан как anna@example.org");
    EXPECT_EQ(LinkCard::linkedText(L{"Анна", std::nullopt, "w"}), "Компьютер привязан как Анна");
    EXPECT_EQ(LinkCard::linkedText(L{std::nullopt, std::nullopt, "w"}), "Компьютер привязан");
}

// Reopen opens the waiting state's own address, and all three calls appear in click order.
TEST(LinkCard, ButtonsCallTheirOperations) {
    Scene s;
    s.show(LinkState::Unknown{});
    click(s.card.signIn());
    s.show(waiting());
    click(s.card.reopen());
    click(s.card.cancel());
    EXPECT_EQ(s.log.take(), (std::vector<std::string>{"startLinking",
                                                      "openWebPage https://morvaglint.example/link/?code=W3HT-8ZNB",
                                                      "cancelLinking"}));
}

// Sign out only opens a confirmation, and confirmSignOut reports whether that confirmation is
// open. Cancel closes it, logs nothing and keeps the linked card; unlink closes it and logs a
// single unlink.
TEST(LinkCard, SignOutAsksFirst) {
    Scene s;
    s.show(LinkState::Linked{"Анна", std::nullopt, std::nullopt});
    click(s.card.signOut());
    ASSERT_TRUE(s.card.confirmSignOut());
    ASSERT_NE(s.card.signOutDialog(), nullptr);
    EXPECT_EQ(s.card.signOutDialog()->text().toStdString(), "Выйти из Morvaglint на этом компьютере?");
    EXPECT_EQ(s.card.dialogUnlink()->text().toStdString(), "Выйти и отвязать");
    click(s.card.dialogCancel());
    EXPECT_FALSE(s.card.confirmSignOut());
    EXPECT_TRUE(s.log.take().empty()) << "«Отмена» calls nothing";
    EXPECT_EQ(s.card.shown(), LinkCard::Shown::linked);

    click(s.card.signOut());
    click(s.card.dialogUnlink());
    EXPECT_FALSE(s.card.confirmSignOut());
    EXPECT_EQ(s.log.take(), std::vector<std::string>{"unlink"});
}

// While signing out, the button shows an in-progress label and is disabled, so a click opens no
// confirmation. A failed sign-out restores the button and shows the problem next to the linked
// line; moving to Unlinked hides the problem line.
TEST(LinkCard, SigningOutAndItsProblem) {
    Scene s;
    LinkState linked = LinkState::Linked{"Анна", "anna@example.org", std::nullopt};
    s.card.showState(linked, true, std::nullopt);
    EXPECT_EQ(s.card.signOut()->text().toStdString(), "Выхожу…");
    EXPECT_FALSE(s.card.signOut()->isEnabled());
    click(s.card.signOut());
    EXPECT_FALSE(s.card.confirmSignOut());

    s.card.showState(linked, false, "сервер не ответил (timeout)");
    EXPECT_EQ(s.card.signOut()->text().toStdString(), "Выйти (отвязать этот компьютер)");
    EXPECT_TRUE(s.card.signOut()->isEnabled());
    EXPECT_TRUE(shows(&s.card, "сервер не ответил (timeout)"));
    EXPECT_TRUE(shows(&s.card, "Компьютер привязан как anna@example.org"));
    picture(s.card, "link-6-sign-out-failed.png", 312);
    s.card.showState(LinkState::Unlinked{}, false, std::nullopt);
    EXPECT_EQ(s.card.shown(), LinkCard::Shown::signIn);
    EXPECT_FALSE(visible(s.card.signOutProblem()));
}

// When no browser opens, the address is there to open by hand: all of it, selectable and copyable, not
// editable, its start in view.
TEST(LinkCard, AddressIsShownToOpenByHand) {
    Scene s;
    s.show(waiting());
    // The same QLineEdit is held across the later shows, so the card is expected to reuse it for
    // each new waiting state.
    QLineEdit* address = s.card.address();
    ASSERT_TRUE(visible(address));
    EXPECT_TRUE(shows(&s.card, "Если браузер не открылся, откройте этот адрес:"));
    EXPECT_EQ(address->text().toStdString(), "https://morvaglint.example/link/?code=W3HT-8ZNB");
    EXPECT_TRUE(address->isReadOnly());
    EXPECT_EQ(address->cursorPosition(), 0);
    address->selectAll();
    EXPECT_EQ(address->selectedText(), address->text());
    // A new code brings its own address; the other states show none.
    s.show(LinkState::Waiting{"AB12-CD34", "https://morvaglint.example/link/?code=AB12-CD34", SteadyTime{}, std::nullopt});
    EXPECT_EQ(address->text().toStdString(), "https://morvaglint.example/link/?code=AB12-CD34");
    // The unlinked, requesting and linked states all hide the address.
    for (const LinkState& other : {LinkState(LinkState::Unlinked{}), LinkState(LinkState::Requesting{}),
                                   LinkState(LinkState::Linked{"Анна", "anna@example.org", "Анна"})}) {
        s.show(other);
        EXPECT_FALSE(visible(address));
    }
    s.show(waiting());
    picture(s.card, QStringLiteral("link-waiting-address.png"), 312);
}
