#pragma once
// Text pieces of the look: elapsed times, live countdown lines and a label that takes its colour from
// the theme at paint time.
#include "app/kit/support/Clock.h"
#include "app/kit/support/LinuxTexts.h"
#include "app/ui/views/Fonts.h"
#include "app/ui/views/Theme.h"

#include <QLabel>
#include <QObject>
#include <QTimer>

#include <optional>
#include <string>
#include <string_view>

namespace morvaglint::app::ui {

// "m:ss" below an hour, "h:mm:ss" from an hour on; negative and not-a-number count as 0, fractions are
// dropped, and values too large for the clock are held at its end.
std::string formatElapsed(double seconds);

// Whole seconds left of a countdown of `seconds` that started at `since` (now when absent), rounded up,
// never negative.
long long countdownRemaining(std::optional<WallTime> since, double seconds, WallTime now);
// "<prefix> через <N> с<suffix>".
std::string countdownText(const std::string& prefix, long long remaining, const std::string& suffix);

// A text of the tables as Qt takes it.
inline QString userText(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The one 1 s beat that every live text (countdowns, elapsed lines) redraws on. Main thread.
class Ticker : public QObject {
    Q_OBJECT
public:
    static Ticker& shared();

Q_SIGNALS:
    void tick();

private:
    Ticker();
    QTimer timer_;
};

// A label drawn in a theme colour, resolved against the appearance at every paint. Main thread.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, QFont font, Theme::Color color, bool wraps, QWidget* parent = nullptr);
    void setColor(Theme::Color color);
    Theme::Color color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme::Color color_;
};

// A countdown line, 12 regular in mut, wrapping; redrawn on every tick. It only shows the time: what
// happens at zero is the model's business. Main thread.
class CountdownText : public ThemedLabel {
public:
    struct Countdown {
        std::string prefix;
        std::optional<WallTime> since;
        double seconds = 0;
        std::string suffix;
    };

    explicit CountdownText(Countdown countdown, const Clock& clock = systemClock(), QWidget* parent = nullptr);
    void setCountdown(Countdown countdown);
    static const Clock& systemClock();

private:
    void refresh();

    Countdown countdown_;
    const Clock& clock_;
};

// The words of the desktop notifications; %1 and %2 stand for the values put in. Where the original words
// would be false on Linux they say what holds here: the computer is no Mac, and an update is installed,
// not dragged into «Программы».
namespace notificationText {
inline constexpr std::string_view openCard = "Открыть карточку";
inline constexpr std::string_view record = "Записать";
inline constexpr std::string_view notLesson = "Не урок";
inline constexpr std::string_view stop = "Остановить";
inline constexpr std::string_view keepRecording = "Продолжить запись";
inline constexpr std::string_view discardUnsaved = "Отменить и не сохранять";
inline constexpr std::string_view discardAuto = "Отменить и удалить";
inline constexpr std::string_view keepAuto = "Это урок, оставить";
inline constexpr std::string_view isLesson = "Это урок";
inline constexpr std::string_view stopAndDelete = "Остановить и удалить";
inline constexpr std::string_view newLesson = "Новый урок";
inline constexpr std::string_view sameLesson = "Продолжить этот";
inline constexpr std::string_view download = "Скачать";
// The label of a tap on the notification itself; most servers never show it.
inline constexpr std::string_view open = "Открыть";

inline constexpr std::string_view readyTitle = "Конспект готов";
inline constexpr std::string_view readyBodyDated = "Урок %1: карточка в кабинете.";
inline constexpr std::string_view readyBody = "Карточка урока в кабинете.";
inline constexpr std::string_view startTitle = "Это урок?";
inline constexpr std::string_view startBody =
    "%1 взял микрофон. Запись начнётся через %2 с — нажмите «Не урок», если это не урок.";
inline constexpr std::string_view stopTitle = "Урок закончился?";
inline constexpr std::string_view stopBody =
    "%1 отпустил микрофон. Остановлю запись через %2 с, если не нажмёте «Продолжить запись».";
inline constexpr std::string_view autoTitle = "Записываю урок · Отменить?";
inline constexpr std::string_view autoBody =
    "%1 взял микрофон, и запись началась сама. Если это не урок — «Отменить и удалить».";
inline constexpr std::string_view linkedTitle = linuxText::linked;
inline constexpr std::string_view linkedBodyNamed = "Вход выполнен как %1.";
inline constexpr std::string_view linkedBody = "Вход выполнен.";
inline constexpr std::string_view notLessonTitleUnsure = "Это точно урок?";
inline constexpr std::string_view notLessonTitleSuspected = "Похоже, это не урок — остановить и удалить?";
inline constexpr std::string_view notLessonBody = "По первым минутам звонка это не похоже на урок языка";
inline constexpr std::string_view notLessonReason = " (%1)";
inline constexpr std::string_view notLessonAutoStop =
    " Если не ответить, через %1 мин запись остановится и сохранится — решите потом.";
inline constexpr std::string_view notLessonStoppedTitle = "Запись остановлена: похоже, это не урок";
inline constexpr std::string_view notLessonStoppedBody =
    "Она сохранена и не разбирается. В кабинете: «Удалить запись» или «Всё-таки разобрать».";
inline constexpr std::string_view newCallTitle = "Начался новый звонок — новый урок?";
inline constexpr std::string_view newCallBody = "%1 снова взял микрофон после перерыва.";
inline constexpr std::string_view newCallCountdown = " Через %1 с начну новый урок, если не нажать «Продолжить этот».";
inline constexpr std::string_view updateTitle = "Доступна новая версия Morvaglint %1";
inline constexpr std::string_view updateBody = linuxText::updateBody;
} // namespace notificationText

} // namespace morvaglint::app::ui

namespace morvaglint::app::ui::UserText {

// The tray menu's commands. "Quit" has no text of the system's own there (the application menu gave it).
inline constexpr const char* openControl = "Открыть Morvaglint";
inline constexpr const char* setup = "Настройка и проверка звука";
inline constexpr const char* quit = "Завершить Morvaglint";

} // namespace morvaglint::app::ui::UserText
