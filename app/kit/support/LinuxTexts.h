#pragma once
// Every user text whose original words would be false on Linux, in one table: the computer is no Mac,
// there are no macOS settings to point at, no privacy switch for the system sound and no «Программы» to
// drag an update into. The texts here say what holds on a Linux desktop; the rest of the interface keeps
// its words as they are.
#include <string>
#include <string_view>

namespace morvaglint::app::linuxText {

// The device link and the account.
inline constexpr std::string_view linkedAs = "Компьютер привязан как ";
inline constexpr std::string_view linked = "Компьютер привязан";
inline constexpr std::string_view signOut = "Выйти (отвязать этот компьютер)";
inline constexpr std::string_view signOutQuestion = "Выйти из Morvaglint на этом компьютере?";
inline constexpr std::string_view signOutExplanation =
    "Сервер перестанет принимать записи с этого компьютера. Записи на компьютере останутся и загрузятся, когда "
    "вы снова войдёте.";
inline constexpr std::string_view signOutFailedAdvice =
    ". Компьютер остаётся привязан — повторите, когда будет связь, или отвяжите его в кабинете: "
    "Настройки → Устройства.";
inline constexpr std::string_view signInExplanation =
    "Откроется браузер. Если попросит — войдите по коду из письма (пароля нет), затем подтвердите этот "
    "компьютер. Приложение подхватит вход само.";
inline constexpr std::string_view waitingExplanation =
    "Откроется сайт Morvaglint. Если попросит — войдите по коду из письма, затем подтвердите этот компьютер. "
    "Код на сайте должен совпасть с этим:";
inline constexpr std::string_view tokenRefused = "Сервер больше не принимает ключ этого компьютера — войдите заново.";
inline constexpr std::string_view unauthorized = "сервер не принял ключ этого компьютера — войдите заново";
inline constexpr std::string_view cabinetLogin = "Открыть кабинет (вход с этого компьютера)";
inline constexpr std::string_view uploadAllLocal = "Загрузить все записи с этого компьютера";

// Recordings kept on this computer.
inline constexpr std::string_view discardQuestion = "Удалить эту запись? Её не будет ни на компьютере, ни на сервере.";
inline constexpr std::string_view discardFinishedQuestion =
    "Удалить эту запись? Её не будет ни на компьютере, ни на сервере, конспекта не будет.";
inline constexpr std::string_view missingHere = "нет на этом компьютере";
inline constexpr std::string_view missingChunksSuffix = " фрагм., которых нет на этом компьютере";
inline constexpr std::string_view keptHere = "Запись цела на этом компьютере.";
inline constexpr std::string_view savedOffline =
    "Нет связи с сервером. Запись сохранена на этом компьютере — догружу сама, когда сеть вернётся.";
inline constexpr std::string_view closeLaptop = "Можно закрыть ноутбук — догружу после пробуждения.";
inline constexpr std::string_view savedUntilSignIn = "Запись сохранится на этом компьютере и загрузится после входа.";
inline constexpr std::string_view savingHerePrefix = "Сохраняю на этом компьютере: ";
inline constexpr std::string_view serverWaitsHere = ". Записи ждут на этом компьютере.";

// Sound: the desktop's sound settings and the sound server stand where the privacy settings were.
inline constexpr std::string_view openSoundSettings = "Открыть настройки звука";
inline constexpr std::string_view micRefused =
    "Нет доступа к микрофону: звуковой сервер не даёт Morvaglint записывать — запустите его в своём сеансе "
    "рабочего стола.";
inline constexpr std::string_view callRefused =
    "Нет доступа к звуку звонка: звуковой сервер не даёт записывать системный звук (монитор выхода).";
inline constexpr std::string_view micSilentCauses =
    " с: закрыта крышка ноутбука, выключен микрофон или нет разрешения. Ваш голос сейчас не пишется.";
inline constexpr std::string_view callSilentCause =
    " мин. Если собеседник говорит, а полоска пустая, — звонок играет не на устройство вывода по умолчанию.";
inline constexpr std::string_view permissionsNote =
    "Обычно система ничего не спрашивает. Если микрофон запрещён или звонок не слышно: настройки звука (или "
    "pavucontrol) → Запись / Устройства → проверьте, что Morvaglint и нужное устройство не выключены.";
inline constexpr std::string_view soundCheckIntro =
    "Компьютер проиграет короткий гудок и фразу по-испански и запишет обе дорожки. Звук звонка пишется с "
    "устройства вывода по умолчанию.";

// The recorder names the system-audio track's device in English: "system audio (output: <device>)".
inline constexpr std::string_view recorderSystemAudio = "system audio";
inline constexpr std::string_view systemAudio = "системный звук";
inline constexpr std::string_view recorderOutputPrefix = " (output: ";
inline constexpr std::string_view outputPrefix = " (выход: ";

// The recorder's name of a device as the interface shows it: the system audio in the interface's words,
// any other device (a microphone's own name) unchanged.
inline std::string deviceName(std::string_view recorderName) {
    if (!recorderName.starts_with(recorderSystemAudio)) return std::string(recorderName);
    std::string_view rest = recorderName.substr(recorderSystemAudio.size());
    if (rest.empty()) return std::string(systemAudio);
    if (rest.starts_with(recorderOutputPrefix) && rest.ends_with(')'))
        return std::string(systemAudio) + std::string(outputPrefix) +
               std::string(rest.substr(recorderOutputPrefix.size()));
    return std::string(recorderName);
}

// Notifications.
inline constexpr std::string_view updateBody =
    "Скачайте и установите её вместо прежней — приложение перезапустится само, когда не идёт запись.";

} // namespace morvaglint::app::linuxText
