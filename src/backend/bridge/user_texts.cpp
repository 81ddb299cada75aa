/*
 * Turns failure codes, sync states and kinds of stored content from client_core into the Russian
 * sentences shown to the user. Richer failures build on simpler overloads: a service failure
 * starts from the text for its code, a refresh failure may defer to its credential failure, and a
 * full disk in the store borrows the ENOSPC wording. Nothing is kept between calls; every result
 * depends only on the arguments. Switches over the enums have no default label, and the return
 * after each one answers for values that match no case.
 */
#include "quoralin/backend/user_texts.hpp"

#include <cerrno>

namespace quoralin::backend {

std::string failure_text(client_core::Failure failure) {
    using client_core::Failure;
    // Leaving out a default lets compilers that check enum switches warn when a new Failure has no
    // sentence here.
    switch (failure) {
        case Failure::no_client: return "Не удалось создать сетевой клиент";
        case Failure::no_connection: return "Нет соединения с сервером";
        case Failure::bad_answer: return "Некорректный ответ сервера";
        case Failure::invite_refused: return "Приглашение недействительно или уже использовано";
        case Failure::activation_refused: return "Сервер отклонил активацию";
        case Failure::chat_refused: return "Сервер отклонил создание чата";
        case Failure::group_refused: return "Сервер отклонил создание группы";
        case Failure::session_not_stored: return "Устройство активировано, но сессию сохранить не удалось";
        case Failure::no_database: return "Устройство активировано, но локальная база недоступна";
        case Failure::profile_not_stored: return "Устройство активировано, но профиль сохранить не удалось";
    }
    // Reached only by a value outside the listed cases, which then reads the same as
    // no_connection.
    return "Нет соединения с сервером";
}

std::string failure_text(const client_core::ServiceFailure& failure) {
    std::string text = failure_text(failure.code);
    // Only these two refusals show the status: chat_refused with 403 ends in ": HTTP 403", while
    // invite_refused drops the number even if it is set.
    if (failure.code == client_core::Failure::chat_refused || failure.code == client_core::Failure::group_refused)
        text += ": HTTP " + std::to_string(failure.http_status);
    return text;
}

std::string failure_text(const client_core::store::MediaDirFailure& failure) {
    using Problem = client_core::store::MediaDirFailure::Problem;
    // Returns before reason is read; every other problem puts reason after the colon, so it must
    // be filled in for those.
    if (failure.problem == Problem::no_parent_folder) return "Не удалось определить папку очереди";
    return "Папка очереди: " + failure.reason;
}

std::string os_error_text(std::error_code error) {
    // The errno constants below have meaning only in these two categories. The same number in
    // another category may stand for something unrelated, so such errors skip the switch and keep
    // their own message.
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        switch (error.value()) {
            case EACCES:
            case EPERM: return "нет прав доступа";
            // An exhausted quota reads the same as a full disk.
            case ENOSPC:
            case EDQUOT: return "на диске нет места";
            case ENOENT: return "файл или папка не найдены";
            case EROFS: return "файловая система доступна только для чтения";
            case EFBIG: return "файл слишком велик";
            default: break;
        }
    }
    return error.message();
}

std::string link_failure_text(std::string_view failure) {
    // Matches a case-sensitive piece of the text, so a prefix or suffix around the phrase doesn't
    // matter and the whole string is replaced. If the phrase itself changes, the raw text is
    // returned instead.
    if (failure.find("device limit reached") != std::string_view::npos)
        return "У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них на другом устройстве "
               "аккаунта, чтобы подключить это";
    return std::string(failure);
}

// Takes the errno value as an argument, so callers should save it before another call overwrites
// errno. The generic category passes the check in the overload above, so ENOSPC gives the
// disk-full sentence.
std::string os_error_text(int errno_value) { return os_error_text(std::error_code(errno_value, std::generic_category())); }

std::string failure_text(const client_core::store::StoreOpenFailure& failure, const std::filesystem::path& path) {
    using Problem = client_core::store::StoreOpenFailure::Problem;
    const std::string where = path.string();
    switch (failure.problem) {
        case Problem::newer_format:
            return "Локальное хранилище записано более новой версией Quoralin · данные не изменены · обновите "
                   "приложение: " + where;
        case Problem::unreadable:
            return "Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · файл не "
                   "изменён: " + where;
        case Problem::not_a_file:
            return "Не удалось открыть локальное хранилище: на месте файла базы данных не файл: " + where;
        case Problem::disk_full:
            return "Не удалось открыть локальное хранилище: на диске нет места: " + where;
        // Shares the return below, which takes its detail from the error and, unlike the named
        // cases, doesn't append the path.
        case Problem::other: break;
    }
    return "Не удалось открыть локальное хранилище: " + failure.error.full();
}

std::string store_error_text(const Error& error) {
    // A full disk replaces the store's own message entirely; any other error keeps it.
    return client_core::store::is_disk_full_error(error) ? os_error_text(ENOSPC) : error.message();
}

std::string failure_text(const client_core::CredentialFailure& failure) {
    using client_core::CredentialProblem;
    switch (failure.problem) {
        case CredentialProblem::no_manager: return "Системное хранилище ключей (Secret Service) недоступно";
        case CredentialProblem::session_missing: return "Сохранённая сессия не найдена";
        case CredentialProblem::session_not_prepared: return "Не удалось подготовить сессию для системного хранилища";
        case CredentialProblem::session_not_saved: return "Не удалось сохранить сессию в системном хранилище";
        case CredentialProblem::no_manager_e2ee: return "Системное хранилище ключей (Secret Service) недоступно для E2EE";
        case CredentialProblem::key_damaged: return "Сохранённый ключ E2EE повреждён";
        case CredentialProblem::key_wrong_length: return "Сохранённый ключ E2EE имеет неверную длину";
        case CredentialProblem::key_not_saved: return "Не удалось сохранить ключ E2EE в системном хранилище ключей";
        case CredentialProblem::key_not_read: return "Не удалось прочитать ключ E2EE из системного хранилища ключей";
    }
    return "Сохранённая сессия не найдена";
}

std::string failure_text(const client_core::RefreshFailure& failure) {
    // The credential failure wins when present, and text is then ignored.
    return failure.credentials ? failure_text(*failure.credentials) : failure.text;
}

Error worded_error(const client_core::CredentialFailure& failure) {
    // Without a cause, the sentence alone becomes the error; otherwise it is passed to the cause's
    // context(), so the result is built from the underlying error.
    if (!failure.cause) return Error(failure_text(failure));
    return failure.cause->context(failure_text(failure));
}

std::string pass_status_text(const client_core::PassStatus& status) {
    using client_core::PassState;
    // detail is read only for receive_stopped, and the four counters only for moved.
    switch (status.state) {
        case PassState::queued_offline: return "Офлайн · сообщения безопасно сохранены в очереди";
        case PassState::disk_full: return "На диске нет места · отправка и приём приостановлены";
        case PassState::receive_stopped: return "Приём сообщений остановлен: " + status.detail;
        case PassState::offline: return "Офлайн · ciphertext остаётся в outbox";
        case PassState::session_revoked: return "Сессия отозвана";
        case PassState::decrypt_failed: return "Получено сообщение с ошибкой E2EE";
        case PassState::moved:
            return "E2EE sync: подготовлено " + std::to_string(status.prepared) + ", отправлено " +
                   std::to_string(status.sent) + ", получено " + std::to_string(status.received) + ", расшифровано " +
                   std::to_string(status.decrypted);
        case PassState::more_to_load: return "Подгружаем оставшиеся сообщения…";
        case PassState::active: return "E2EE-синхронизация активна";
    }
    // An unlisted state reads the same as active.
    return "E2EE-синхронизация активна";
}

std::string title_text(const client_core::store::Title& title) {
    using client_core::store::TitleKind;
    switch (title.kind) {
        // A given title is returned unchanged, while the defaults put a word before detail: "7"
        // becomes "Чат 7" for a direct chat and "Группа 7" for a group.
        case TitleKind::given: return title.detail;
        case TitleKind::direct_default: return "Чат " + title.detail;
        case TitleKind::group_default: return "Группа " + title.detail;
    }
    return title.detail;
}

std::string shown_text(const client_core::store::ShownText& shown) {
    using client_core::store::Shown;
    switch (shown.kind) {
        case Shown::text: return shown.detail;
        case Shown::awaiting_decryption: return "🔒 Ожидает расшифровки";
        case Shown::edited: return "Сообщение изменено";
        case Shown::deleted: return "Сообщение удалено";
        case Shown::call_offer: return "☎ Входящий защищённый звонок · нажмите, чтобы ответить";
        case Shown::call_answered: return "Звонок принят";
        case Shown::call_rejected: return "Звонок отклонён";
        case Shown::call_ended: return "Звонок завершён";
        case Shown::voice: return "▶ Голосовое сообщение · " + shown.detail;
        case Shown::file: return shown.detail;
        // Here detail comes before the label, the reverse of the voice case: "📎" gives "📎 Файл".
        case Shown::unnamed_file: return shown.detail + " Файл";
        case Shown::unsupported: return "Неподдерживаемое событие";
        case Shown::new_conversation: return "Новый диалог";
        case Shown::call_offer_sent: return "☎ Исходящий звонок";
        case Shown::call_missed: return "Пропущенный звонок";
        case Shown::call_unconnected: return "Звонок не соединился";
    }
    // An unlisted kind shows its detail as it stands.
    return shown.detail;
}

std::string notice_text(const std::optional<client_core::store::ShownText>& shown) {
    // The generic sentence stands in only for a missing value; a present one with kind text and
    // empty detail gives an empty notice.
    return shown ? shown_text(*shown) : std::string("Новое сообщение");
}

}  // namespace quoralin::backend
