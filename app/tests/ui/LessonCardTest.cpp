/*
 * Drives a LessonCard through every phase of the lesson machine and checks which sub-cards it
 * shows, the texts it builds and the actions its buttons send. Each test builds a Scene, whose
 * show wraps a LessonMachine and at most one sample upload into a LessonCard::Model and applies it
 * to one card, so each apply must replace whatever the previous one left. Clicks end up in the
 * Scene's ActionLog as strings that name the operation and, where there is one, the upload's id.
 * Static helpers such as lessonTitle and offersProcessIncomplete are checked directly, without a
 * card.
 */
#include "app/kit/AppController.h"
#include "app/ui/views/LessonCard.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;

namespace {

using S = LessonCard::Shown;
using LU = LessonUpload;

// The signed-in account handed to every model, so the lesson cards render as they would on a
// linked computer.
LinkState linked() { return LinkState::Linked{"Анна", "anna@example.org", "Анна"}; }

// One row of the phase table: a label used in failure messages and picture names, the machine to
// show, and the exact list of sub-cards, in order, that the card must report as shown.
struct PhaseCase {
    const char* name;
    LessonMachine machine;
    std::vector<S> shown;
};

// Builds one case per phase, and the numbered names keep the pictures sorted in phase order. The
// pending starting and stopping states are set on top of an idle or a recording status, and both
// expect the plain status line rather than the start or recording card.
std::vector<PhaseCase> everyPhase() {
    LessonMachine starting = machineOf(sampleStatus("idle"));
    starting.pending = LessonMachine::Pending::starting;
    LessonMachine stopping = machineOf(sampleStatus("recording", 60));
    stopping.pending = LessonMachine::Pending::stopping;
    // Builds machines for the finished-upload phases, all on an idle recorder; every case built
    // this way expects the nextStart control after its own sub-card.
    auto idle = [](LU::Phase phase, std::optional<std::string> lastError = std::nullopt,
                   std::optional<std::string> url = std::nullopt) {
        return machineOf(sampleStatus("idle"), phase, lastError, url);
    };
    // The failure row uses the missing-chunks message, so its picture also includes the
    // process-as-is button checked further down.
    return {
        {"01-connecting", LessonMachine{}, {S::status}},
        {"02-recorder-down", machineOf(std::nullopt), {S::recorderDown}},
        {"03-idle", machineOf(sampleStatus("idle")), {S::start}},
        {"04-starting", starting, {S::status}},
        {"05-recording", machineOf(sampleStatus("recording", 2292)), {S::recording}},
        {"06-paused", machineOf(sampleStatus("paused", 2292)), {S::recording}},
        {"07-stopping", stopping, {S::status}},
        {"08-uploading", idle(LU::Uploading{98, 114}), {S::uploading, S::nextStart}},
        {"09-processing", idle(LU::Processing{"processing"}), {S::processing, S::nextStart}},
        {"10-ready", idle(LU::Ready{}, std::nullopt, "https://x/"), {S::ready, S::nextStart}},
        {"11-failed", idle(LU::Failed{"сервер ждёт 3 фрагм., которых нет на этом компьютере"}), {S::failed, S::nextStart}},
        {"12-discarded", idle(LU::Discarded{false}), {S::discarded, S::nextStart}},
        {"13-not-a-lesson", idle(LU::NotALesson{"на записи тишина"}), {S::notALesson, S::nextStart}},
    };
}

// log is declared before card, so it already exists when card is built with a reference to it.
struct Scene {
    ControllerFixture f;
    ActionLog log;
    LessonCard card{log};

    // Passing withItem as false leaves the upload list empty; by default the single sample item
    // supplies the id r1 that the logged actions name. The account, the null argument and the two
    // strings are the same in every test.
    void show(LessonMachine machine, bool withItem = true) {
        std::vector<UploadItem> uploads;
        if (withItem) uploads.push_back(sampleItem(f));
        card.apply(LessonCard::Model::of(machine, uploads, linked(), std::nullopt, "student", "es"));
    }
};

} // namespace

// A single Scene serves every case, which checks that each apply fully replaces the previous
// choice of sub-cards.
TEST(LessonCard, CardChoiceForEveryPhaseAndItsPicture) {
    Scene s;
    for (const PhaseCase& k : everyPhase()) {
        s.show(k.machine);
        EXPECT_EQ(s.card.shown(), k.shown) << k.name;
        picture(s.card, QStringLiteral("lesson-%1.png").arg(QLatin1String(k.name)), 312);
    }
}

// A default LessonMachine is the connecting state. machineOf with no status is the recorder-down
// state, whose message repeats its error word for word under a fixed heading.
TEST(LessonCard, StatusAndRecorderDownTexts) {
    Scene s;
    LessonMachine stopping = machineOf(sampleStatus("recording", 60));
    stopping.pending = LessonMachine::Pending::stopping;
    s.show(LessonMachine{});
    EXPECT_EQ(s.card.statusText()->text().toStdString(), "Подключаюсь к рекордеру…");
    s.show(stopping);
    EXPECT_EQ(s.card.statusText()->text().toStdString(), "Останавливаю и сохраняю…");
    s.show(machineOf(std::nullopt));
    EXPECT_EQ(s.card.downMessage()->text().toStdString(), "the recorder is not running (Connection refused)");
    EXPECT_TRUE(shows(&s.card, "Рекордер не отвечает"));
}

// The title is the start time in the given zone, followed by the duration rounded to whole
// minutes. 89 s is 1.48 min and gives 1, 90 s is exactly 1.5 and rounds up to 2, 29 s gives 0, and
// 3420 s gives 57. A NaN or infinite duration leaves out the minutes part entirely.
TEST(LessonCard, TitleTable) {
    UploadItem item("r1", "/tmp/r1", {});
    // 5 March 2026, 14:30 UTC.
    item.startedAt = WallTime{} + std::chrono::seconds(1772721000);
    // Passing UTC makes the expected hours independent of the local zone of the computer running
    // the tests.
    const QTimeZone utc = QTimeZone::utc();
    struct Case {
        std::optional<double> duration;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, "Урок 5 марта, 14:30"},
        {89, "Урок 5 марта, 14:30 · 1 мин"},
        {90, "Урок 5 марта, 14:30 · 2 мин"},
        {29, "Урок 5 марта, 14:30 · 0 мин"},
        {3420, "Урок 5 марта, 14:30 · 57 мин"},
        {std::nan(""), "Урок 5 марта, 14:30"},
        {INFINITY, "Урок 5 марта, 14:30"},
    };
    for (const Case& k : cases) {
        item.durationS = k.duration;
        EXPECT_EQ(LessonCard::lessonTitle(item, utc), k.want);
    }
    // Hours and minutes are zero-padded, as the expected 00:09 shows.
    item.startedAt = WallTime{} + std::chrono::seconds(1767225600 + 9 * 60); // 1 January 2026, 00:09
    item.durationS = std::nullopt;
    EXPECT_EQ(LessonCard::lessonTitle(item, utc), "Урок 1 января, 00:09");
    // Without a start time the date part is replaced by fixed text, but the minutes are still
    // appended.
    item.startedAt.reset();
    item.durationS = 3420;
    EXPECT_EQ(LessonCard::lessonTitle(item, utc), "Урок урок · 57 мин");
}

// The Waiting phase shows the preparation text with an empty bar, and the title is the sample
// item's lessonTitle in the default zone.
TEST(LessonCard, UploadingTexts) {
    Scene s;
    s.show(machineOf(sampleStatus("idle"), LU::Waiting{}));
    EXPECT_EQ(s.card.uploadProgress()->text().toStdString(), "Готовлю загрузку…");
    EXPECT_EQ(s.card.uploadBar()->value(), 0);
    EXPECT_EQ(s.card.uploadNote()->text().toStdString(), "Можно закрыть ноутбук — догружу после пробуждения.");
    EXPECT_EQ(s.card.titleOf(S::uploading)->text().toStdString(), LessonCard::lessonTitle(sampleItem(s.f)));

    // 3 of 10 chunks sets the bar to 3 / 10 = 0.3, so the bar holds a fraction rather than a
    // percentage. The lastError value offline replaces the close-the-laptop note with the
    // no-connection note.
    s.show(machineOf(sampleStatus("idle"), LU::Uploading{3, 10}, "offline"));
    EXPECT_EQ(s.card.uploadProgress()->text().toStdString(), "Загружаю: 3 из 10 фрагментов");
    EXPECT_DOUBLE_EQ(s.card.uploadBar()->value(), 0.3);
    EXPECT_EQ(s.card.uploadNote()->text().toStdString(),
              "Нет связи с сервером. Запись сохранена на этом компьютере — догружу сама, когда сеть вернётся.");
    picture(s.card, "lesson-uploading-offline.png", 312);
}

// Only the missing-chunks failure offers processing the recording as it is; other failures keep
// just the retry button and show their text word for word.
TEST(LessonCard, FailedOffersProcessingAsIsOnlyForMissingChunks) {
    Scene s;
    s.show(machineOf(sampleStatus("idle"), LU::Failed{"сервер ждёт 3 фрагм., которых нет на этом компьютере"}));
    EXPECT_TRUE(visible(s.card.retry()));
    EXPECT_TRUE(visible(s.card.processAsIs()));
    // Each button logs one call, in click order, and processIncomplete carries the upload id.
    click(s.card.retry());
    click(s.card.processAsIs());
    EXPECT_EQ(s.log.take(), (std::vector<std::string>{"retryUploads", "processIncomplete r1"}));

    for (const char* text : {"сервер не смог обработать урок", "сервер ждёт решения по уроку — откройте кабинет"}) {
        s.show(machineOf(sampleStatus("idle"), LU::Failed{text}));
        EXPECT_EQ(s.card.failure()->text().toStdString(), text);
        EXPECT_TRUE(visible(s.card.retry())) << text;
        EXPECT_FALSE(visible(s.card.processAsIs())) << text;
    }
    EXPECT_TRUE(LessonCard::offersProcessIncomplete("сервер ждёт 3 фрагм., которых нет на этом компьютере"));
    // Text that only resembles the end of the missing-chunks message, with a different capital
    // letter and no count, must not be treated as that message.
    EXPECT_FALSE(LessonCard::offersProcessIncomplete("Нет на этом компьютере"));
}

// The server's reason gets a capital first letter and a full stop before the fixed sentence; with
// no reason, only the fixed sentence remains. The ёлка case checks capitalization of a Cyrillic
// letter that lies outside the contiguous А–я range.
TEST(LessonCard, NotALessonTextAndConfirmation) {
    Scene s;
    s.show(machineOf(sampleStatus("idle"), LU::NotALesson{"на записи только музыка"}));
    EXPECT_EQ(s.card.notALessonText()->text().toStdString(),
              "На записи только музыка. Запись сохранена и не разбирается.");
    // Confirming logs confirmLesson with the upload id followed by app_later.
    click(s.card.confirmLesson());
    EXPECT_EQ(s.log.take(), (std::vector<std::string>{"confirmLesson r1 app_later"}));
    s.show(machineOf(sampleStatus("idle"), LU::NotALesson{std::nullopt}));
    EXPECT_EQ(s.card.notALessonText()->text().toStdString(), "Запись сохранена и не разбирается.");
    s.show(machineOf(sampleStatus("idle"), LU::NotALesson{"ёлка"}));
    EXPECT_EQ(s.card.notALessonText()->text().toStdString(), "Ёлка. Запись сохранена и не разбирается.");
}

// In these cases only the https address reaches openInBrowser; a missing address and the
// javascript and file schemes all log a dash in its place. The ready card never has a discard
// button.
TEST(LessonCard, ReadyOpensOnlyAWebAddress) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"https://x/", "openInBrowser https://x/"},
        {std::nullopt, "openInBrowser -"},
        {"javascript:alert(1)", "openInBrowser -"},
        {"file:///etc/passwd", "openInBrowser -"},
    };
    Scene s;
    // The same Scene is reused for every row, so each take is expected to hold only the single
    // click made since the previous take.
    for (const auto& [url, call] : cases) {
        s.show(machineOf(sampleStatus("idle"), LU::Ready{}, std::nullopt, url));
        EXPECT_EQ(s.card.discardOf(S::ready), nullptr);
        click(s.card.openLesson());
        EXPECT_EQ(s.log.take(), std::vector<std::string>{call});
    }
}

// The note depends on whether the server copy is gone as well; when a server error is present, the
// note quotes it and points to the retry menu item. The discarded card has no title.
TEST(LessonCard, DiscardedCardsDifferOnlyInTheirNote) {
    Scene s;
    s.show(machineOf(sampleStatus("idle"), LU::Discarded{false}));
    EXPECT_EQ(s.card.discardedNote()->text().toStdString(),
              "С этого компьютера удалена. Удаляю с сервера — как только будет связь.");
    EXPECT_EQ(s.card.titleOf(S::discarded), nullptr);
    s.show(machineOf(sampleStatus("idle"), LU::Discarded{true}));
    EXPECT_EQ(s.card.discardedNote()->text().toStdString(), "Её нет ни на этом компьютере, ни на сервере.");
    s.show(machineOf(sampleStatus("idle"), LU::Discarded{false, "сервер ответил 403 forbidden: locked"}));
    EXPECT_EQ(s.card.discardedNote()->text().toStdString(),
              "С этого компьютера удалена, но сервер отказался удалить её: сервер ответил 403 forbidden: locked. "
              "«Повторить загрузку» в меню попросит снова.");
}

// The discard button asks before acting, and answering No logs nothing. The question survives a
// re-show of the same phase, here 3 and then 4 of 10, but showing a different phase in between
// clears it. The pointer taken at the start stays valid across shows, so the card keeps reusing
// the same widgets.
TEST(LessonCard, FinishedDiscardAsksAndIsClosedWhenTheCardChanges) {
    Scene s;
    s.show(machineOf(sampleStatus("idle"), LU::Uploading{3, 10}));
    DiscardButton* uploading = s.card.discardOf(S::uploading);
    click(uploading->discardButton());
    click(uploading->noButton());
    EXPECT_TRUE(s.log.take().empty()) << "«Нет» never acts";
    click(uploading->discardButton());
    EXPECT_TRUE(uploading->asking());
    picture(s.card, "lesson-uploading-asking.png", 312);

    s.show(machineOf(sampleStatus("idle"), LU::Uploading{4, 10}));
    EXPECT_TRUE(uploading->asking()) << "the same card stays as it was";
    s.show(machineOf(sampleStatus("idle"), LU::Processing{"queued"}));
    s.show(machineOf(sampleStatus("idle"), LU::Uploading{5, 10}));
    EXPECT_FALSE(uploading->asking()) << "shown again, the card starts without the question";

    click(uploading->discardButton());
    click(uploading->deleteButton());
    EXPECT_EQ(s.log.take(), (std::vector<std::string>{"discardLesson r1"}));
}

// The queued and processing server statuses must produce identical visible texts.
TEST(LessonCard, ProcessingLooksTheSameWhateverItsStatus) {
    Scene s;
    s.show(machineOf(sampleStatus("idle"), LU::Processing{"queued"}));
    auto queued = visibleTexts(&s.card);
    s.show(machineOf(sampleStatus("idle"), LU::Processing{"processing"}));
    EXPECT_EQ(visibleTexts(&s.card), queued);
}
