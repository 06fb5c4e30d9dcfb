/*
 * Tests for the proposal cards view. A Scene ties a controller fixture's clock and an action log
 * to the cards and feeds them preview states dated by that clock. The tests then read back titles,
 * countdown texts, layout order and which operation each button logs. Countdowns are measured from
 * when a question was asked, so a test moves the fake clock and emits the shared ticker's tick
 * before reading them again.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/ProposalCards.h"
#include "app/ui/previews/PreviewStates.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;

namespace {

struct Scene {
    ControllerFixture f;
    ActionLog log;
    // cards takes log and f.clock, so it must stay declared after both fields; members are built
    // in declaration order.
    ProposalCards cards{log, f.clock};

    NotLessonAlert alert(std::optional<std::string> reason, bool autoStop) {
        // The alert was shown ten seconds ago. With autoStop its stop falls at shown + 120 s,
        // which is why the countdown reads 110 s in the test below.
        SteadyTime shown = f.clock.uptime() - std::chrono::seconds(10);
        return {"r1", "Zoom", std::move(reason), shown,
                autoStop ? std::optional(shown + std::chrono::seconds(120)) : std::nullopt};
    }

    // The questions as the previews date them: asked a few seconds ago.
    void show(const PreviewState& state) { cards.apply(state.questions(f.clock.uptime())); }

    void all() {
        show({.startProposal = "Zoom",
              .stopProposal = "Telegram",
              .newCall = "Chrome",
              .notLesson = alert("Похоже на созвон без преподавателя", true)});
    }
};

} // namespace

// The explanation lowercases only the first character of a given reason and adds a period. "ABC
// Def" becomes "aBC Def." and an empty reason leaves just ": .", while nullopt gets a fixed
// sentence of its own.
TEST(ProposalCards, NotLessonExplanationTable) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"Похоже на созвон без преподавателя", "По первым минутам: похоже на созвон без преподавателя."},
        {"говорят о погоде", "По первым минутам: говорят о погоде."},
        {"Я", "По первым минутам: я."},
        {"", "По первым минутам: ."},
        {"ABC Def", "По первым минутам: aBC Def."},
        {std::nullopt, "По первым минутам не похоже на урок языка."},
    };
    for (const auto& [reason, want] : cases) EXPECT_EQ(ProposalCards::notLessonExplanation(reason), want);
}

TEST(ProposalCards, AllFourInOrderWithLiveCountdowns) {
    Scene s;
    s.all();
    const ProposalCards& p = s.cards;
    std::vector<QWidget*> order;
    for (QWidget* card : {static_cast<QWidget*>(p.notLesson().card), static_cast<QWidget*>(p.newCall().card),
                          static_cast<QWidget*>(p.start().card), static_cast<QWidget*>(p.stop().card)}) {
        EXPECT_TRUE(visible(card));
        order.push_back(card);
    }
    // The cards sit in the stack top to bottom as notLesson, newCall, start, stop, matching the
    // order collected above.
    auto* stack = static_cast<QBoxLayout*>(s.cards.layout());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stack->itemAt(i)->widget(), order[size_t(i)]);
    EXPECT_EQ(stack->spacing(), 12);

    EXPECT_EQ(p.notLesson().title->text().toStdString(), "Похоже, это не урок");
    EXPECT_EQ(p.notLesson().countdown->text().toStdString(),
              "Остановлю запись через 110 с — она сохранится, решите потом.");
    EXPECT_EQ(p.newCall().countdown->text().toStdString(),
              "Chrome снова взял микрофон. Начну новый урок через 11 с, если не нажать «Продолжить этот».");
    EXPECT_EQ(p.start().countdown->text().toStdString(),
              "Zoom взял микрофон. Запись начнётся через 7 с, если не нажать «Не урок».");
    EXPECT_EQ(p.start().ignore->text().toStdString(), "Не урок · не спрашивать для Zoom");
    EXPECT_EQ(p.stop().countdown->text().toStdString(),
              "Telegram отпустил микрофон. Закончу запись через 48 с, если не нажать «Продолжить».");
    picture(s.cards, "proposals-all.png", 312);

    // The countdowns run on from when the question was asked, and stop at zero.
    s.f.clock.advance(std::chrono::seconds(5));
    Q_EMIT Ticker::shared().tick();
    EXPECT_EQ(p.start().countdown->text().toStdString(),
              "Zoom взял микрофон. Запись начнётся через 2 с, если не нажать «Не урок».");
    s.f.clock.advance(std::chrono::seconds(60));
    Q_EMIT Ticker::shared().tick();
    EXPECT_EQ(p.start().countdown->text().toStdString(),
              "Zoom взял микрофон. Запись начнётся через 0 с, если не нажать «Не урок».");
}

TEST(ProposalCards, UnsureAlertAndNewCallWithoutDetection) {
    Scene s;
    // An alert with no reason and no auto-stop gets the unsure title and no countdown. The state
    // holds no other proposal, so the other three cards stay hidden.
    s.show({.notLesson = s.alert(std::nullopt, false)});
    EXPECT_EQ(s.cards.notLesson().title->text().toStdString(), "Это точно урок?");
    EXPECT_EQ(s.cards.notLesson().explanation->text().toStdString(), "По первым минутам не похоже на урок языка.");
    EXPECT_FALSE(visible(s.cards.notLesson().countdown));
    EXPECT_FALSE(visible(s.cards.newCall().card));
    EXPECT_FALSE(visible(s.cards.start().card));
    EXPECT_FALSE(visible(s.cards.stop().card));
    picture(s.cards, "proposals-unsure.png", 312);
}

TEST(ProposalCards, EveryButtonCallsItsOperation) {
    Scene s;
    s.all();
    const ProposalCards& p = s.cards;
    const std::pair<QAbstractButton*, std::string> cases[] = {
        {p.notLesson().isLesson, "notLessonIsLesson"}, {p.newCall().accept, "acceptNewCall"},
        {p.newCall().keep, "keepThisCall"},            {p.start().record, "acceptProposal"},
        {p.start().decline, "declineProposal"},        {p.start().ignore, "declineAndIgnore"},
        {p.stop().finish, "stopLesson session_ended"}, {p.stop().keep, "keepRecording"},
    };
    // take() empties the log, so each check sees only the call made by this one button.
    for (const auto& [button, call] : cases) {
        click(button);
        EXPECT_EQ(s.log.take(), std::vector<std::string>{call});
    }
}

TEST(ProposalCards, DiscardQuestionsActOnceAndCloseWhenTheCardReturns) {
    Scene s;
    s.all();
    const std::pair<DiscardButton*, std::string> cases[] = {
        {s.cards.notLesson().discard, "notLessonDiscard"},
        {s.cards.stop().discard, "discardLesson -"},
    };
    for (const auto& [discard, call] : cases) {
        // The first round answers «Нет» and nothing is logged. The second answers delete, which
        // logs the call once and closes the question. The final click reopens it, so the picture
        // shows both cards asking.
        click(discard->discardButton());
        click(discard->noButton());
        EXPECT_TRUE(s.log.take().empty()) << "«Нет» never acts";
        click(discard->discardButton());
        click(discard->deleteButton());
        EXPECT_EQ(s.log.take(), std::vector<std::string>{call});
        EXPECT_FALSE(discard->asking());
        click(discard->discardButton());
    }
    picture(s.cards, "proposals-asking.png", 312);
    // An empty state hides the cards. Showing them again must bring each discard back closed, not
    // still asking.
    s.show({});
    s.all();
    EXPECT_FALSE(s.cards.notLesson().discard->asking());
    EXPECT_FALSE(s.cards.stop().discard->asking());
}
