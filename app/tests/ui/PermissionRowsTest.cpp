/*
 * Tests PermissionRows for three permissions: the microphone, system sound and notifications. Pure
 * functions turn a permission state into each row's status text, colour flag, optional button
 * label and press kind, and these are checked in tables. A live row widget is then applied from a
 * scripted interface state at three stages, from nothing asked to everything allowed. At each
 * stage the test checks the text, the colours, which buttons are visible, and which press each
 * button reports.
 */
#include "kit/ControllerTesting.h"
#include "app/ui/views/PermissionRows.h"
#include "ui/PopoverTesting.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;
using namespace morvaglint::app::ui;
using namespace morvaglint::app::ui::test;
using morvaglint::app::test::TempDir;
using Press = PermissionRows::Press;
using CheckResult = SelfTestRunner::Result;

namespace {

// The microphone outcome is always true. The exit code is 0 only when the call track was heard,
// and 2 otherwise, including when it is unknown.
CheckResult checked(std::optional<bool> remote) { return CheckResult{remote == true ? 0 : 2, true, remote, {}}; }

struct Expected {
    const char* name;
    PermissionRows::Row row;
    StatusPair status;
    std::optional<std::string> button;
    Press press;
};

void expectRows(const std::vector<Expected>& cases) {
    for (const Expected& k : cases) {
        EXPECT_EQ(k.row.status, k.status) << k.name;
        EXPECT_EQ(k.row.button, k.button) << k.name;
        // The press is compared only for rows that show a button; for rows without one the table's
        // press value is not checked.
        if (k.button) {
            EXPECT_EQ(k.row.press, k.press) << k.name;
        }
    }
}

} // namespace

TEST(PermissionRows, MicrophoneTable) {
    using M = PermissionRows;
    expectRows({
        {"not determined", M::microphone(MicStatus::notDetermined), {"ещё не спрашивали", std::nullopt}, "Разрешить",
         Press::requestMic},
        {"authorized", M::microphone(MicStatus::authorized), {"разрешено", true}, std::nullopt, Press::requestMic},
        {"denied", M::microphone(MicStatus::denied), {"запрещено", false}, "Открыть настройки", Press::openMicSettings},
        {"restricted", M::microphone(MicStatus::restricted), {"запрещено", false}, "Открыть настройки",
         Press::openMicSettings},
    });
    EXPECT_EQ(M::microphone(MicStatus::authorized).title, "Микрофон");
    EXPECT_EQ(M::microphone(MicStatus::authorized).subtitle, "ваш голос, отдельная дорожка");
}

// A missing check and a check that said nothing about system sound give the same row, with the
// button that runs the self-test.
TEST(PermissionRows, SystemSoundTable) {
    using M = PermissionRows;
    const std::optional<std::string> check = "Проверить (шаг 3)";
    expectRows({
        {"no check yet", M::systemSound(std::nullopt), {"проверим на шаге 3", std::nullopt}, check, Press::runSelfTest},
        {"said nothing", M::systemSound(checked(std::nullopt)), {"проверим на шаге 3", std::nullopt}, check,
         Press::runSelfTest},
        {"heard", M::systemSound(checked(true)), {"работает", true}, std::nullopt, Press::runSelfTest},
        {"not heard", M::systemSound(checked(false)), {"нет доступа", false}, check, Press::runSelfTest},
    });
    EXPECT_EQ(M::systemSound(std::nullopt).title, "Системный звук");
    EXPECT_EQ(M::systemSound(std::nullopt).subtitle, "голос собеседника из Zoom, Meet, Telegram");
    // The status is the row's remoteText, whatever the check's exit code.
    EXPECT_EQ(M::remoteText(CheckResult{1, std::nullopt, true, {}}), (StatusPair{"работает", true}));
    EXPECT_EQ(M::remoteText(CheckResult{0, true, false, {}}), (StatusPair{"нет доступа", false}));
}

TEST(PermissionRows, NotificationsTable) {
    using M = PermissionRows;
    expectRows({
        {"never asked", M::notifications(std::nullopt), {"ещё не спрашивали", std::nullopt}, "Разрешить",
         Press::requestNotifications},
        {"allowed", M::notifications(true), {"разрешены", true}, std::nullopt, Press::requestNotifications},
        {"refused", M::notifications(false), {"выключены", false}, "Открыть настройки", Press::openNotificationSettings},
    });
    EXPECT_EQ(M::notifications(true).title, "Уведомления");
    EXPECT_EQ(M::notifications(true).subtitle, "«Конспект готов», вопросы автозаписи");
}

TEST(PermissionRows, RowsShowTheStateAndPressWhatItCallsFor) {
    TempDir home;
    bool server = false;
    // The microphone reader always answers notDetermined, and the server's answer follows `server`
    // at the moment of asking.
    UIState ui({.readMic = [] { return MicStatus::notDetermined; },
                .notificationServer = [&](std::function<void(bool)> answer) { answer(server); },
                .loginItem = LoginItem(home / "morvaglint.desktop", "/x")});
    std::vector<Press> presses;
    PermissionRows rows([&](Press press) { presses.push_back(press); });

    // The rows show nothing of the state until apply is called, and each stage below calls it
    // again.
    rows.apply(ui);
    EXPECT_EQ(rows.microphoneRow()->status()->text().toStdString(), "ещё не спрашивали");
    EXPECT_EQ(rows.microphoneRow()->status()->color().light, Theme::mut.light);
    EXPECT_EQ(rows.microphoneRow()->button()->text().toStdString(), "Разрешить");
    EXPECT_EQ(rows.microphoneRow()->button()->width(), PermissionRow::buttonWidth);
    EXPECT_EQ(rows.microphoneRow()->button()->style(), StyledButton::Style::secondary);
    EXPECT_EQ(rows.notificationsRow()->button()->text().toStdString(), "Разрешить");
    click(rows.microphoneRow()->button());
    click(rows.systemSoundRow()->button());
    click(rows.notificationsRow()->button());
    EXPECT_EQ(presses, (std::vector<Press>{Press::requestMic, Press::runSelfTest, Press::requestNotifications}));
    presses.clear();

    ui.setMicStatus(MicStatus::denied);
    // The refresh asks the server while `server` is false, so notifications become refused.
    ui.refreshNotifications();
    ui.setSelfTest(checked(false));
    rows.apply(ui);
    EXPECT_EQ(rows.microphoneRow()->status()->color().light, Theme::err.light);
    EXPECT_EQ(rows.systemSoundRow()->status()->text().toStdString(), "нет доступа");
    EXPECT_EQ(rows.systemSoundRow()->status()->color().light, Theme::err.light);
    EXPECT_TRUE(visible(rows.systemSoundRow()->button()));
    EXPECT_EQ(rows.notificationsRow()->status()->text().toStdString(), "выключены");
    click(rows.microphoneRow()->button());
    click(rows.notificationsRow()->button());
    EXPECT_EQ(presses, (std::vector<Press>{Press::openMicSettings, Press::openNotificationSettings}));
    presses.clear();

    // Everything allowed and heard: no button is left.
    ui.setMicStatus(MicStatus::authorized);
    // The server's answer changes to allowed before the refresh, so the next apply shows every row
    // granted.
    server = true;
    ui.refreshNotifications();
    ui.setSelfTest(checked(true));
    rows.apply(ui);
    for (PermissionRow* row : {rows.microphoneRow(), rows.systemSoundRow(), rows.notificationsRow()}) {
        EXPECT_FALSE(visible(row->button())) << row->title()->text().toStdString();
        EXPECT_EQ(row->status()->color().light, Theme::ok.light) << row->title()->text().toStdString();
    }
    // The picture is 464 wide, the width of the rows inside a card.
    picture(rows, "permission-rows-allowed.png", 464);
}
