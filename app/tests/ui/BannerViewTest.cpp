/*
 * Tests BannerView, the widget that shows one card for the most urgent open question and turns
 * each button press into an action name in the ActionLog. Scene builds a controller state through
 * showState, adds a linked account and, where needed, a 42 s recording, then applies
 * OpenQuestions::of to the view. Each case checks the card chosen, its visible texts, the action
 * each button logs, the two-step delete confirmation and when that confirmation closes. The last
 * test renders pictures and checks the card's geometry and a few pixels on a transparent 396×250
 * area.
 */
#include "app/kit/AppController.h"
#include "kit/ControllerTesting.h"
#include "app/ui/banner/BannerView.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using morvaglint::app::test::Shown;
using morvaglint::app::test::showState;
using Kind = BannerView::Kind;

namespace {

LinkState linked() { return LinkState::Linked{"Анна", "anna@example.org", "Анна"}; }

struct Scene {
    ControllerFixture f;
    AppController& c = f.make();
    ActionLog log;
    BannerView view{log, f.clock};

    // Alerts are dated 10 s in the past. With autoStop, the stop time is 120 s after showing, so
    // 110 s remain, the figure the first card's text shows.
    NotLessonAlert alert(std::optional<std::string> reason, bool autoStop, std::string id = "r1") {
        SteadyTime shown = f.clock.uptime() - std::chrono::seconds(10);
        return {std::move(id), "Zoom", std::move(reason), shown,
                autoStop ? std::optional(shown + std::chrono::seconds(120)) : std::nullopt};
    }
    // The recording started secondsAgo before the clock's now. A dismissed recording yields no
    // card of its own.
    AutoRecording recording(std::string app = "Safari", int secondsAgo = 42, bool dismissed = false) {
        return {std::move(app), f.clock.now() - std::chrono::seconds(secondsAgo), false, dismissed};
    }
    // The state on a recording of 42 s unless it says otherwise.
    void set(Shown state) {
        // A state that is neither recording nor a start proposal is given a recording 42 s in.
        if (!state.machine.isRecording() && !state.startProposal) state.machine = machineOf(sampleStatus("recording", 42));
        state.link = linked();
        showState(c, std::move(state));
        // Each set applies the new questions to the view, so the checks that follow read the view
        // as of this state.
        view.apply(OpenQuestions::of(c));
    }
    std::vector<std::string> texts() const { return visibleTexts(&view); }
};

} // namespace

TEST(BannerView, KindNamesRoundTripAndNothingElseParses) {
    for (Kind kind : {Kind::notLesson, Kind::newCall, Kind::stopCall, Kind::startCall, Kind::autoRecording})
        EXPECT_EQ(BannerView::parse(BannerView::rawValue(kind)), kind);
    EXPECT_EQ(BannerView::rawValue(Kind::startCall), "startCall");
    for (const char* other : {"", "startcall", "StartCall", "startCall ", "none"})
        EXPECT_EQ(BannerView::parse(other), std::nullopt) << other;
}

// Order of urgency: notLesson, newCall, stopCall, startCall, then autoRecording. A dismissed
// recording drops out, leaving startCall or nothing.
TEST(BannerView, TheMostUrgentQuestionIsDue) {
    Scene s;
    const struct {
        Shown state;
        std::optional<Kind> want;
    } cases[] = {
        {{}, std::nullopt},
        {{.startProposal = "Zoom", .stopProposal = "Zoom", .autoRecording = s.recording(), .newCall = "Zoom",
          .notLesson = s.alert(std::nullopt, false)},
         Kind::notLesson},
        {{.startProposal = "Zoom", .stopProposal = "Zoom", .autoRecording = s.recording(), .newCall = "Zoom"},
         Kind::newCall},
        {{.startProposal = "Zoom", .stopProposal = "Zoom", .autoRecording = s.recording()}, Kind::stopCall},
        {{.startProposal = "Zoom", .autoRecording = s.recording()}, Kind::startCall},
        {{.autoRecording = s.recording()}, Kind::autoRecording},
        {{.autoRecording = s.recording("Safari", 42, true)}, std::nullopt},
        {{.startProposal = "Zoom", .autoRecording = s.recording("Safari", 42, true)}, Kind::startCall},
    };
    for (const auto& [state, want] : cases) {
        s.set(state);
        EXPECT_EQ(BannerView::kindFor(OpenQuestions::of(s.c)), want);
        // The card the view shows always matches kindFor for the same questions.
        EXPECT_EQ(s.view.shown(), want);
    }
    // No card: only the empty chrome is drawn.
    s.set({});
    EXPECT_TRUE(s.texts().empty());
}

TEST(BannerView, EachCardsTextsAndWhatEachPressDoes) {
    Scene s;
    const BannerView& v = s.view;
    const struct {
        Shown state;
        std::vector<std::string> texts;
        std::vector<std::pair<QAbstractButton*, std::string>> presses;
    } cases[] = {
        {{.notLesson = s.alert("Похоже на созвон без преподавателя", true)},
         {"Похоже, это не урок", "По первым минутам: похоже на созвон без преподавателя.",
          "Остановлю запись через 110 с — она сохранится, решите потом.", "Остановить и удалить", "Это урок"},
         {{v.notLesson().isLesson, "notLessonIsLesson"}}},
        {{.notLesson = s.alert(std::nullopt, false)},
         {"Это точно урок?", "По первым минутам не похоже на урок языка.", "Остановить и удалить", "Это урок"},
         {}},
        {{.newCall = "Chrome"},
         {"Начался новый звонок", "Chrome снова взял микрофон после перерыва. Это новый урок?",
          "Начну новый урок через 11 с, если не нажать «Продолжить этот».", "Новый урок", "Продолжить этот"},
         {{v.newCall().accept, "acceptNewCall"}, {v.newCall().keep, "keepThisCall"}}},
        {{.stopProposal = "Telegram"},
         {"Звонок закончился?", "Telegram отпустил микрофон.",
          "Закончу запись через 48 с, если не нажать «Продолжить».", "Закончить", "Продолжить"},
         {{v.stopCall().finish, "stopLesson session_ended"}, {v.stopCall().keep, "keepRecording"}}},
        {{.machine = machineOf(sampleStatus("idle")), .startProposal = "Safari"},
         {"Это урок?", "Safari взял микрофон. Запишу через 7 с", "Записать", "Не урок",
          "Не урок · не спрашивать для Safari"},
         {{v.startCall().record, "acceptProposal"},
          {v.startCall().decline, "declineProposal"},
          {v.startCall().ignore, "declineAndIgnore"}}},
        {{.autoRecording = s.recording()},
         {"Записываю урок", "Отменить", "Это урок, оставить"},
         {{v.autoRecording().keep, "keepAutoRecording"}}},
    };
    // Each press must log exactly one action. take() empties the log, so the next press is checked
    // on its own.
    for (const auto& [state, texts, presses] : cases) {
        s.set(state);
        EXPECT_EQ(s.texts(), texts);
        for (const auto& [button, call] : presses) {
            click(button);
            EXPECT_EQ(s.log.take(), std::vector<std::string>{call});
        }
    }
}

TEST(BannerView, ElapsedLineCountsFromTheRecordingsStart) {
    Scene s;
    s.set({.autoRecording = s.recording("Safari", 42)});
    // The elapsed time is now minus the start: 42 s shows as 0:42. Advancing 3558 s makes it 3600
    // s, shown as 1:00:00.
    EXPECT_EQ(s.view.autoRecording().line->text().toStdString(), "Safari · 0:42 · началось само");
    s.f.clock.advance(std::chrono::seconds(3600 - 42));
    // The line changes only when the shared ticker ticks, not when the clock moves.
    Q_EMIT Ticker::shared().tick();
    EXPECT_EQ(s.view.autoRecording().line->text().toStdString(), "Safari · 1:00:00 · началось само");
}

TEST(BannerView, DeleteAsksFirstAndEachAnswerDoesOneThing) {
    Scene s;
    const BannerView& v = s.view;
    const struct {
        Shown state;
        QAbstractButton* remove;
        const BannerView::Confirm* confirm;
        QWidget* answers;
        std::string call;
    } cases[] = {
        {{.notLesson = s.alert(std::nullopt, true)}, v.notLesson().stopAndDelete, &v.notLesson().confirm,
         v.notLesson().answers, "notLessonDiscard"},
        {{.autoRecording = s.recording()}, v.autoRecording().cancel, &v.autoRecording().confirm,
         v.autoRecording().answers, "discardLesson -"},
    };
    for (const auto& [state, remove, confirm, answers, call] : cases) {
        s.set(state);
        // The first press only opens the confirmation and hides the answers. The no button logs
        // nothing and restores them; pressing again and then confirming logs one action and closes
        // it.
        click(remove);
        EXPECT_TRUE(s.view.confirming());
        EXPECT_FALSE(visible(answers));
        EXPECT_TRUE(shows(&s.view, "Удалить эту запись? Её не будет ни на компьютере, ни на сервере."));
        EXPECT_TRUE(shows(&s.view, "Удалить"));
        click(confirm->no);
        EXPECT_TRUE(s.log.take().empty()) << "«Нет» never acts";
        EXPECT_FALSE(s.view.confirming());
        EXPECT_TRUE(visible(answers));

        click(remove);
        click(confirm->remove);
        EXPECT_EQ(s.log.take(), std::vector<std::string>{call});
        EXPECT_FALSE(s.view.confirming());
    }
}

// A confirmation opened for one card never greets another: not another recording, not the same one
// after another question took its place.
TEST(BannerView, ConfirmationClosesWhenItsCardChanges) {
    Scene s;
    const struct {
        Shown opened;
        Shown next;
        bool stillOpen;
    } cases[] = {
        {{.autoRecording = s.recording("Safari", 42)}, {.autoRecording = s.recording("Safari", 42)}, true},
        {{.autoRecording = s.recording("Safari", 42)}, {.autoRecording = s.recording("Zoom", 5)}, false},
        {{.notLesson = s.alert(std::nullopt, true, "r1")}, {.notLesson = s.alert(std::nullopt, true, "r1")}, true},
        {{.notLesson = s.alert(std::nullopt, true, "r1")}, {.notLesson = s.alert(std::nullopt, true, "r2")}, false},
        {{.notLesson = s.alert(std::nullopt, true, "r1")}, {.autoRecording = s.recording("Safari", 42)}, false},
        {{.autoRecording = s.recording("Safari", 42)}, {.startProposal = "Zoom", .autoRecording = s.recording()}, false},
        {{.autoRecording = s.recording("Safari", 42)}, {}, false},
    };
    // The confirmation stays open only when the same card returns: the same app and start time for
    // a recording, the same id for an alert. Any other card, or none, closes it, and showing the
    // first state again does not reopen it.
    for (const auto& [opened, next, stillOpen] : cases) {
        s.set(opened);
        click(s.view.shown() == Kind::notLesson ? s.view.notLesson().stopAndDelete : s.view.autoRecording().cancel);
        ASSERT_TRUE(s.view.confirming());
        s.set(next);
        EXPECT_EQ(s.view.confirming(), stillOpen);
        s.set(opened);
        EXPECT_EQ(s.view.confirming(), stillOpen) << "a closed confirmation stays closed";
        // Closes any still-open confirmation with no, so the log checked below must be empty.
        if (s.view.confirming()) click(s.view.shown() == Kind::notLesson ? s.view.notLesson().confirm.no
                                                                          : s.view.autoRecording().confirm.no);
    }
    EXPECT_TRUE(s.log.take().empty());
}

TEST(BannerView, CardSitsTopCentredOnATransparentArea) {
    Scene s;
    EXPECT_EQ(s.view.size(), QSize(396, 250));
    const struct {
        Shown state;
        const char* picture;
    } cases[] = {
        {{.machine = machineOf(sampleStatus("idle")), .startProposal = "Safari"}, "banner-1-prompt.png"},
        {{.autoRecording = s.recording("Safari", 42)}, "banner-2-auto-recording.png"},
        {{.notLesson = s.alert("Похоже на созвон без преподавателя", true)}, "banner-not-lesson.png"},
    };
    for (const auto& [state, name] : cases) {
        s.set(state);
        QRect card = s.view.cardRect();
        // The card is 380 wide at (8, 2), leaving 8 on each side of 396. Its height varies by card
        // but stays within 250.
        EXPECT_EQ(card.x(), 8);
        EXPECT_EQ(card.y(), 2);
        EXPECT_EQ(card.width(), 380);
        EXPECT_GT(card.height(), 60);
        EXPECT_LT(card.bottom(), 250);
        picture(s.view, name, 396);
        QImage image(picturePath(name));
        ASSERT_EQ(image.size(), QSize(396, 250));
        // Corners and the area below the card are transparent, the inside at x 380 is white, and
        // the top edge shows a dark line within a tolerance of 40.
        EXPECT_TRUE(pixelIs(image, 2, 2, Qt::transparent, 0));
        EXPECT_TRUE(pixelIs(image, 200, 249, Qt::transparent, 0));
        EXPECT_TRUE(pixelIs(image, 200, card.bottom() + 3, Qt::transparent, 0));
        EXPECT_TRUE(pixelIs(image, 380, card.y() + card.height() / 2, QColor(0xFFFFFF)));
        EXPECT_TRUE(pixelIs(image, 200, card.y(), QColor(0x0C0F14), 40)) << "the dark hairline on top";
    }
    s.set({.notLesson = s.alert("Похоже на созвон без преподавателя", true)});
    click(s.view.notLesson().stopAndDelete);
    // Renders the confirmation state of the same card to its own picture, with no pixel checks.
    picture(s.view, "banner-not-lesson-asking.png", 396);
}
