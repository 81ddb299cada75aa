// The texts the window shows for what the core libraries report.
#include <gtest/gtest.h>

#include <cerrno>

#include <quoralin/store/preview.hpp>

#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

using client_core::store::message_display_text;
using client_core::store::message_preview_text;

// Takes the length from the string, so the terminating zero is not part of the message body.
std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One row of the preview table. The body is a std::string because some rows build theirs at run
// time or pass bytes that are not text.
struct PreviewCase {
    const char* event_kind;
    const char* content_kind;
    std::string body;
    // False does not by itself hide the body: the olm kinds then show the lock line, while
    // saved.local.v1 still shows its text.
    bool decrypted;
    std::string expected;
};

// The stored record as an object with named keys; the preview needs only file_name and mime from
// it, as the shorter objects in the table show.
const std::string kAttachmentRecord =
    R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001","conversation_id":"00000000-0000-4000-8000-000000000002",)"
    R"("client_event_id":"00000000-0000-4000-8000-000000000003","file_name":"отчёт.pdf","mime":"application/pdf",)"
    R"("plaintext_size":10,"ciphertext_size":26,"ciphertext_sha256":"ab","key":"k","nonce":"n"})";
// The same fields by position in the order of the object above: the name is the fifth element and
// the type the sixth. The image type is what gives this row the picture sign instead of the paper
// clip.
const std::string kAttachmentArray =
    R"([1,"00000000000040008000000000000001","00000000-0000-4000-8000-000000000002",)"
    R"("00000000-0000-4000-8000-000000000003","photo.jpg","image/jpeg",10,26,"ab","k","n"])";
// A voice record by position, with the duration in milliseconds as the sixth element: 65000 is 65
// seconds, shown as 01:05.
const std::string kVoiceArray =
    R"([1,"00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000002",)"
    R"("00000000-0000-4000-8000-000000000003","audio/ogg",65000,[1,2],10,26,"ab","k","n"])";

// Repeats a whole string, since the fill constructor of std::string takes a single char and these
// letters are several bytes long in UTF-8.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Kinds are compared with case, so "Edit" is no edit and its body is shown as text. A reply gives
// its trimmed text, or "Reply" when that is blank or the JSON does not parse. Voice durations drop
// the part of a second, but 0 ms still shows 00:01, while a negative or unreadable one shows
// 00:00; minutes run past the hour, so 3600000 ms is 60:00.
TEST(MessageTexts, GoldenPreviews) {
    // The bytes FF and FE cannot occur in UTF-8, so this body has no readable text and must come
    // out as the unsupported event line, not as broken characters.
    const std::string invalid_utf8("\xff\xfe", 2);
    const PreviewCase cases[] = {
        {"message.olm.v1", "voice", "x", false, "🔒 Ожидает расшифровки"},
        {"message.olm.group.v1", "text", R"({"v":1,"entries":[]})", false, "🔒 Ожидает расшифровки"},
        {"message.olm.v1", "text", "hello", true, "hello"},
        {"saved.local.v1", "text", "  spaced", false, "  spaced"},
        {"m", "edit", "{}", true, "Сообщение изменено"},
        {"m", "Edit", "{}", true, "{}"},
        {"m", "delete", "{}", true, "Сообщение удалено"},
        {"m", "call_offer", "{}", true, "☎ Входящий защищённый звонок · нажмите, чтобы ответить"},
        {"m", "call_answer", "{}", true, "Звонок принят"},
        {"m", "call_reject", "{}", true, "Звонок отклонён"},
        {"m", "call_hangup", "{}", true, "Звонок завершён"},
        {"m", "reply", R"({"text":"  word  ","target":"x"})", true, "word"},
        {"m", "reply", R"({"text":"   "})", true, "Reply"},
        {"m", "reply", "not json", true, "Reply"},
        {"m", "voice", R"({"duration_ms":0})", true, "▶ Голосовое сообщение · 00:01"},
        {"m", "voice", R"({"duration_ms":1999})", true, "▶ Голосовое сообщение · 00:01"},
        {"m", "voice", R"({"duration_ms":65000})", true, "▶ Голосовое сообщение · 01:05"},
        {"m", "voice", R"({"duration_ms":3600000})", true, "▶ Голосовое сообщение · 60:00"},
        {"m", "voice", R"({"duration_ms":-5})", true, "▶ Голосовое сообщение · 00:00"},
        {"m", "voice", kVoiceArray, true, "▶ Голосовое сообщение · 01:05"},
        {"m", "voice", "garbage", true, "▶ Голосовое сообщение · 00:00"},
        {"m", "attachment", kAttachmentRecord, true, "📎 отчёт.pdf"},
        {"m", "attachment", kAttachmentArray, true, "🖼 photo.jpg"},
        {"m", "attachment", R"({"file_name":"a.png","mime":"image/png","staged":true})", true, "🖼 a.png"},
        {"m", "attachment", R"({"mime":"image/png"})", true, "🖼 Файл"},
        {"m", "attachment", R"({"file_name":"s.ogg","mime":"audio/ogg"})", true, "♫ s.ogg"},
        {"m", "attachment", R"({"file_name":"v.mp4","mime":"video/mp4"})", true, "▶ v.mp4"},
        {"m", "attachment", R"({"file_name":"t.txt","mime":"text/plain"})", true, "📎 t.txt"},
        {"m", "attachment", R"({"file_name":"i","mime":"image"})", true, "📎 i"},
        {"m", "attachment", R"({"file_name":"x"})", true, "📎 x"},
        {"m", "attachment", "{not json", true, "📎 Файл"},
        {"m", "text", invalid_utf8, true, "Неподдерживаемое событие"},
        {"m", "text", repeat("Ж", 200), true, repeat("Ж", 160)},
        {"m", "text", repeat("😀", 170), true, repeat("😀", 160)},
    };
    // The last two rows fix the preview limit at 160 code points, not bytes or UTF-16 units: 200
    // two-byte letters and 170 four-byte emoji are both cut to 160, with no letter split and no
    // ellipsis added.
    for (const auto& c : cases)
        EXPECT_EQ(shown_text(message_preview_text(c.event_kind, c.content_kind, to_bytes(c.body), c.decrypted)),
                  c.expected)
            << c.event_kind << " / " << c.content_kind << " / " << c.body;
}

// The display text of a row shares its wording with the preview but not the length limit: 300
// letters come back whole where the preview stops at 160.
TEST(MessageTexts, RowsKeepTheWholeTextAndWordTheRest) {
    const std::string long_text(300, 'a');
    EXPECT_EQ(shown_text(message_display_text("m", "text", to_bytes(long_text), true)), long_text);
    EXPECT_EQ(shown_text(message_display_text("message.olm.v1", "text", to_bytes("x"), false)), "🔒 Ожидает расшифровки");
    EXPECT_EQ(shown_text(message_display_text("pending", "voice", to_bytes(R"({"duration_ms":65000})"), true)),
              "▶ Голосовое сообщение · 01:05");
    // These two are built straight from the Shown code with no text, because no event in the
    // preview table leads to them; the call_offer event there words an incoming call.
    EXPECT_EQ(shown_text({client_core::store::Shown::new_conversation, {}}), "Новый диалог");
    EXPECT_EQ(shown_text({client_core::store::Shown::call_offer_sent, {}}), "☎ Исходящий звонок");
    // A notice without text falls back to the general line; one with text shows it unchanged.
    EXPECT_EQ(notice_text(std::nullopt), "Новое сообщение");
    EXPECT_EQ(notice_text(client_core::store::plain_text("привет")), "привет");
}

TEST(MessageTexts, FailuresOfTheServiceAndTheStore) {
    using client_core::Failure;
    using client_core::ServiceFailure;
    // The number after the code is the HTTP status. The chat and group refusals append it, while a
    // refused activation leaves it out even though 500 is passed here.
    const std::pair<ServiceFailure, const char*> cases[] = {
        {{Failure::no_client}, "Не удалось создать сетевой клиент"},
        {{Failure::no_connection}, "Нет соединения с сервером"},
        {{Failure::bad_answer}, "Некорректный ответ сервера"},
        {{Failure::invite_refused}, "Приглашение недействительно или уже использовано"},
        {{Failure::activation_refused, 500}, "Сервер отклонил активацию"},
        {{Failure::chat_refused, 404}, "Сервер отклонил создание чата: HTTP 404"},
        {{Failure::group_refused, 503}, "Сервер отклонил создание группы: HTTP 503"},
        {{Failure::session_not_stored}, "Устройство активировано, но сессию сохранить не удалось"},
        {{Failure::no_database}, "Устройство активировано, но локальная база недоступна"},
        {{Failure::profile_not_stored}, "Устройство активировано, но профиль сохранить не удалось"},
    };
    for (const auto& [failure, text] : cases) EXPECT_EQ(failure_text(failure), text) << client_core::describe(failure);

    using client_core::store::MediaDirFailure;
    // Without a parent folder there is no system reason to add, so the detail is empty; a folder
    // that could not be created carries the reason after the colon.
    EXPECT_EQ(failure_text(MediaDirFailure{MediaDirFailure::Problem::no_parent_folder, {}}),
              "Не удалось определить папку очереди");
    EXPECT_EQ(failure_text(MediaDirFailure{MediaDirFailure::Problem::not_created, "Not a directory"}),
              "Папка очереди: Not a directory");

    // Why the store did not open, always with where it lies.
    using client_core::store::StoreOpenFailure;
    using Problem = StoreOpenFailure::Problem;
    const std::filesystem::path at = "/home/anna/.local/share/Quoralin/client.sqlite3";
    // The same cause goes with every problem below, which shows that the problem picks the
    // wording: the disk_full row speaks of a full disk although the cause is an I/O error. The
    // cause's own text appears only for Problem::other.
    const Error cause("SQLITE_IOERR (10): disk I/O error");
    const std::pair<Problem, std::string> opened[] = {
        {Problem::newer_format,
         "Локальное хранилище записано более новой версией Quoralin · данные не изменены · обновите приложение: " +
             at.string()},
        {Problem::unreadable, "Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · "
                              "файл не изменён: " + at.string()},
        {Problem::not_a_file, "Не удалось открыть локальное хранилище: на месте файла базы данных не файл: " + at.string()},
        {Problem::disk_full, "Не удалось открыть локальное хранилище: на диске нет места: " + at.string()},
        {Problem::other, "Не удалось открыть локальное хранилище: SQLITE_IOERR (10): disk I/O error"},
    };
    for (const auto& [problem, text] : opened) EXPECT_EQ(failure_text(StoreOpenFailure{problem, cause}, at), text);
    // A full disk is put in plain words. For another error the outermost context is shown without
    // the SQLite text beneath it, so the second line gives "x".
    EXPECT_EQ(store_error_text(Error("SQLITE_FULL (13): database or disk is full")), "на диске нет места");
    EXPECT_EQ(store_error_text(Error("SQLITE_CONSTRAINT (1299): NOT NULL constraint failed: t.c").context("x")), "x");
}

TEST(MessageTexts, CommonSystemFailuresInTheWindowsWords) {
    // Two codes may share one text: a missing right is the same to the person as EACCES or EPERM,
    // and a used-up quota reads like a full disk.
    const std::pair<int, const char*> cases[] = {
        {EACCES, "нет прав доступа"},
        {EPERM, "нет прав доступа"},
        {ENOSPC, "на диске нет места"},
        {EDQUOT, "на диске нет места"},
        {ENOENT, "файл или папка не найдены"},
        {EROFS, "файловая система доступна только для чтения"},
        {EFBIG, "файл слишком велик"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(os_error_text(code), text) << code;
        // The overload for std::error_code must agree with the one for a plain errno value, since
        // library calls report through either.
        EXPECT_EQ(os_error_text(std::error_code(code, std::system_category())), text) << code;
    }
    // Any other failure keeps the system's own text, which names it best.
    EXPECT_EQ(os_error_text(EXDEV), std::error_code(EXDEV, std::generic_category()).message());
}

TEST(MessageTexts, FailuresOfTheStoredSecrets) {
    using client_core::CredentialProblem;
    // The two no_manager problems differ by the ending that names E2EE, so a change to one text
    // must not be copied blindly to the other.
    const std::pair<CredentialProblem, const char*> cases[] = {
        {CredentialProblem::no_manager, "Системное хранилище ключей (Secret Service) недоступно"},
        {CredentialProblem::session_missing, "Сохранённая сессия не найдена"},
        {CredentialProblem::session_not_prepared, "Не удалось подготовить сессию для системного хранилища"},
        {CredentialProblem::session_not_saved, "Не удалось сохранить сессию в системном хранилище"},
        {CredentialProblem::no_manager_e2ee, "Системное хранилище ключей (Secret Service) недоступно для E2EE"},
        {CredentialProblem::key_damaged, "Сохранённый ключ E2EE повреждён"},
        {CredentialProblem::key_wrong_length, "Сохранённый ключ E2EE имеет неверную длину"},
        {CredentialProblem::key_not_saved, "Не удалось сохранить ключ E2EE в системном хранилище ключей"},
        {CredentialProblem::key_not_read, "Не удалось прочитать ключ E2EE из системного хранилища ключей"},
    };
    for (const auto& [problem, text] : cases) {
        // One cause serves all rows, so failure_text has to depend on the problem alone; the cause
        // comes back only in the full text of worded_error.
        const client_core::CredentialFailure failure{problem, Error("credential store locked")};
        EXPECT_EQ(failure_text(failure), text) << client_core::describe(failure);
        // Passed on as an error, the text leads and the store's reason stays beneath it.
        EXPECT_EQ(worded_error(failure).full(), std::string(text) + ": credential store locked");
        // A refresh that failed on the stored secrets has no message of its own here and takes the
        // credential failure's wording.
        EXPECT_EQ(failure_text(client_core::RefreshFailure{{}, failure}), text);
    }
    // With no cause beneath it, the full text ends after the wording, with no colon left hanging.
    EXPECT_EQ(worded_error({CredentialProblem::key_damaged, std::nullopt}).full(), "Сохранённый ключ E2EE повреждён");
    // With no credential failure, the refresh message is passed through as it is, not translated.
    EXPECT_EQ(failure_text(client_core::RefreshFailure{"Session expired and cannot be refreshed", std::nullopt}),
              "Session expired and cannot be refreshed");
}

TEST(MessageTexts, SyncPassStatusLines) {
    using client_core::PassState;
    // The four numbers are prepared, sent, received and decrypted, in that order; the moved row
    // uses 1, 2, 3 and 4 so that two swapped counts would show. The initialisers are positional,
    // so receive_stopped must fill the counts and the flag to reach its reason, and a new field in
    // the middle of PassStatus would shift these rows.
    const std::pair<client_core::PassStatus, const char*> cases[] = {
        {{PassState::queued_offline}, "Офлайн · сообщения безопасно сохранены в очереди"},
        {{PassState::disk_full}, "На диске нет места · отправка и приём приостановлены"},
        {{PassState::receive_stopped, 0, 0, 0, 0, false, "SQLITE_CONSTRAINT (1299): NOT NULL constraint failed"},
         "Приём сообщений остановлен: SQLITE_CONSTRAINT (1299): NOT NULL constraint failed"},
        {{PassState::offline}, "Офлайн · ciphertext остаётся в outbox"},
        {{PassState::session_revoked}, "Сессия отозвана"},
        {{PassState::decrypt_failed}, "Получено сообщение с ошибкой E2EE"},
        {{PassState::moved, 1, 2, 3, 4, true}, "E2EE sync: подготовлено 1, отправлено 2, получено 3, расшифровано 4"},
        {{PassState::more_to_load, 0, 0, 0, 0, true}, "Подгружаем оставшиеся сообщения…"},
        {{PassState::active, 0, 0, 0, 0, true}, "E2EE-синхронизация активна"},
    };
    // Only the state is described on a mismatch, which is enough to find the row, as no state
    // occurs twice.
    for (const auto& [status, text] : cases) EXPECT_EQ(pass_status_text(status), text) << client_core::describe(status.state);
}

}  // namespace
}  // namespace quoralin::backend
