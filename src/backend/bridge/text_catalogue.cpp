/*
 * Turns Russian texts, mainly statuses, errors and chat titles, into English, with the Russian
 * wording itself as the lookup key. render_text leaves the text alone unless the language is
 * exactly "en"; render_english then tries it undivided and only afterwards cuts it at " · ".
 * render_part does the lookups, from the most exact rule to the loosest, and hands back its input
 * when no rule applies. Values and details found inside a text return to render_english, so the
 * functions recurse on ever shorter pieces. Nothing here changes shared state: views point into
 * the caller's text, and results own their characters.
 */
#include "quoralin/backend/text_catalogue.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quoralin::backend {
namespace {

// One Russian wording and its English counterpart, read differently by the four tables: as a
// complete text, a head before ": ", a pattern with {} slots, or the opening word of a generated
// title. Lookups compare bytes, so case, "ё" and "…" all count: a message reworded where it is
// composed needs the same change here, or it stays Russian in the English interface. The views
// refer to string literals, so an Entry can be pointed to for the whole run.
struct Entry {
    std::string_view ru;
    std::string_view en;
};

// Whole texts, matched before anything is split: many hold ": " or " · " themselves.
constexpr Entry kWhole[] = {
    // session and server
    {"Проверяем сервер…", "Checking the server…"},
    {"Сервер подключён", "Server connected"},
    {"Сервер недоступен", "Server unavailable"},
    {"Устройство активировано · запускается E2EE", "Device activated · starting E2EE"},
    {"Хранилище E2EE недоступно", "E2EE storage unavailable"},
    {"Хранилище E2EE недоступно · отправка запрещена", "E2EE storage unavailable · sending is blocked"},
    {"Сессия отозвана", "Session revoked"},
    {"Не удалось инициализировать E2EE", "Could not initialise E2EE"},
    {"E2EE активировано", "E2EE activated"},
    {"Введите приглашение и имя", "Enter the invite and your name"},
    {"Активируем устройство…", "Activating the device…"},
    {"Сессия восстановлена · E2EE запускается", "Session restored · E2EE is starting"},
    {"Сессия восстановлена · хранилище E2EE недоступно", "Session restored · E2EE storage unavailable"},
    {"Сессия недоступна. Войдите в аккаунт заново.", "The session is unavailable. Sign in again."},
    {"Не удалось определить устройство. Войдите в аккаунт заново.", "Could not identify the device. Sign in again."},
    {"Не удалось создать сетевой клиент", "Could not create the network client"},
    {"Нет соединения с сервером", "No connection to the server"},
    {"Некорректный ответ сервера", "Invalid server response"},
    {"Приглашение недействительно или уже использовано", "The invite is invalid or already used"},
    {"Сервер отклонил активацию", "The server refused the activation"},
    {"Сервер отклонил создание чата", "The server refused to create the chat"},
    {"Сервер отклонил создание группы", "The server refused to create the group"},
    {"Устройство активировано, но сессию сохранить не удалось", "Device activated, but the session could not be saved"},
    {"Устройство активировано, но локальная база недоступна", "Device activated, but the local database is unavailable"},
    {"Устройство активировано, но профиль сохранить не удалось", "Device activated, but the profile could not be saved"},
    {"Не удалось запустить клиентский runtime", "Could not start the client runtime"},
    {"Не удалось запустить E2EE", "Could not start E2EE"},
    {"Не удалось запустить синхронизацию", "Could not start syncing"},
    {"Локальное хранилище недоступно", "Local storage unavailable"},
    {"Локальная база недоступна", "Local database unavailable"},
    {"На диске нет места · отправка и приём приостановлены", "No space left on the disk · sending and receiving are paused"},
    {"Сообщение в очереди", "The message is queued"},
    {"Ответ в очереди", "The reply is queued"},
    {"Изменение в очереди", "The edit is queued"},
    {"Удаление в очереди", "The deletion is queued"},
    {"Не удалось определить папку очереди", "Could not find the queue folder"},
    // credentials and consent
    {"Системное хранилище ключей (Secret Service) недоступно", "The system keyring (Secret Service) is unavailable"},
    {"Системное хранилище ключей (Secret Service) недоступно для E2EE",
     "The system keyring (Secret Service) is unavailable for E2EE"},
    {"Сохранённая сессия не найдена", "No saved session found"},
    {"Не удалось подготовить сессию для системного хранилища", "Could not prepare the session for the system keyring"},
    {"Не удалось сохранить сессию в системном хранилище", "Could not save the session in the system keyring"},
    {"Сохранённый ключ E2EE повреждён", "The saved E2EE key is damaged"},
    {"Сохранённый ключ E2EE имеет неверную длину", "The saved E2EE key has the wrong length"},
    {"Не удалось сохранить ключ E2EE в системном хранилище ключей", "Could not save the E2EE key in the system keyring"},
    {"Не удалось прочитать ключ E2EE из системного хранилища ключей", "Could not read the E2EE key from the system keyring"},
    {"Системная проверка подлинности (polkit) недоступна; управление доверенными устройствами заблокировано",
     "System authentication (polkit) is unavailable; managing trusted devices is blocked"},
    {"Системная проверка пользователя не подтверждена", "The system did not confirm the user"},
    {"Подтвердите добавление доверенного устройства", "Confirm adding a trusted device"},
    {"Подтвердите подключение доверенного устройства", "Confirm linking a trusted device"},
    {"Подтвердите подключение этого устройства", "Confirm linking this device"},
    {"Подтвердите деактивацию доверенного устройства", "Confirm deactivating a trusted device"},
    {"У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них, чтобы подключить новое",
     "The account already has two active devices, which is the limit. Deactivate one of them to link a new one"},
    // sync passes
    {"Офлайн · сообщения безопасно сохранены в очереди", "Offline · messages are safely kept in the queue"},
    {"Офлайн · ciphertext остаётся в outbox", "Offline · the ciphertext stays in the outbox"},
    {"Получено сообщение с ошибкой E2EE", "A message arrived with an E2EE error"},
    {"Подгружаем оставшиеся сообщения…", "Loading the remaining messages…"},
    {"E2EE-синхронизация активна", "E2EE sync active"},
    // messages
    {"Сообщение сохранено · отправляем…", "Message saved · sending…"},
    {"Ответ сохранён · отправляем…", "Reply saved · sending…"},
    {"Изменение сохранено · отправляем…", "Edit saved · sending…"},
    {"Сообщение удалено · синхронизируем…", "Message deleted · syncing…"},
    {"Сохранено в Избранное", "Saved to Saved messages"},
    {"Сообщение длиннее 4096 байт", "The message is longer than 4096 bytes"},
    {"Сначала создайте или выберите чат", "Create or choose a chat first"},
    {"Исходное сообщение не найдено", "The original message was not found"},
    {"Сократите ответ до 4096 байт. Текст сохранён в поле ввода.",
     "Shorten the reply to 4096 bytes. The text is kept in the input field."},
    {"Исходное сообщение больше не загружено", "The original message is no longer loaded"},
    {"Можно изменить только своё текстовое сообщение", "Only your own text message can be edited"},
    {"Сообщение больше не доступно для редактирования", "The message can no longer be edited"},
    {"Можно удалить только своё сообщение", "Only your own message can be deleted"},
    {"Сообщение уже отправляется или доставлено", "The message is already being sent or was delivered"},
    {"Повторная отправка поставлена в очередь", "Resending is queued"},
    {"Сообщение зашифровано и осталось в outbox", "The message is encrypted and stays in the outbox"},
    {"Сообщение доставлено в облако", "Message delivered to the cloud"},
    {"Офлайн · сообщение ждёт сеть", "Offline · the message waits for the network"},
    {"Ответ доставлен в облако", "Reply delivered to the cloud"},
    {"Ответ ждёт сеть", "The reply waits for the network"},
    {"Изменение осталось в очереди", "The edit stays in the queue"},
    {"Сообщение изменено", "Message edited"},
    {"Изменение ждёт сеть", "The edit waits for the network"},
    {"Удаление синхронизировано", "Deletion synced"},
    {"Удаление ждёт сеть", "The deletion waits for the network"},
    {"Сообщение удалено", "Message deleted"},
    {"Исходное сообщение", "Original message"},
    {"Оригинал отсутствует в загруженной локальной истории", "The original is not in the loaded local history"},
    {"Не удалось поставить черновик на сохранение", "Could not queue the draft for saving"},
    {"Сегодня", "Today"},
    {"Вчера", "Yesterday"},
    // conversations
    {"Избранное", "Saved messages"},
    {"Имя контакта изменено", "Contact name changed"},
    {"Некорректный ID устройства", "Invalid device ID"},
    {"Нельзя создать чат с этим же устройством", "You cannot create a chat with this same device"},
    {"Не удалось сохранить чат", "Could not save the chat"},
    {"Создаём прямой чат…", "Creating a direct chat…"},
    {"Прямой чат создан", "Direct chat created"},
    {"Для группы нужен минимум один контакт", "A group needs at least one contact"},
    {"Укажите название группы", "Enter a group name"},
    {"Не удалось сохранить группу", "Could not save the group"},
    {"Создаём защищённую группу…", "Creating a secure group…"},
    {"Защищённая группа создана", "Secure group created"},
    {"Группа", "Group"},
    {"Групповой чат", "Group chat"},
    {"Заметки · только на этом устройстве", "Notes · on this device only"},
    {"Не удалось определить чат · ничего не отправлено", "Could not tell which chat · nothing was sent"},
    {"В Избранном хранится только текст: файлы и голосовые сюда не сохраняются",
     "Saved messages keep text only: files and voice notes are not saved here"},
    {"Голосовое сейчас отправляется · удалите его после отправки", "The voice note is being sent · delete it once it is sent"},
    {"Файл сейчас отправляется · удалите его после отправки", "The file is being sent · delete it once it is sent"},
    // previews and rows
    {"🔒 Ожидает расшифровки", "🔒 Awaiting decryption"},
    {"☎ Входящий защищённый звонок · нажмите, чтобы ответить", "☎ Incoming secure call · click to answer"},
    {"Звонок принят", "Call answered"},
    {"Звонок отклонён", "Call declined"},
    {"Звонок завершён", "Call ended"},
    {"Неподдерживаемое событие", "Unsupported event"},
    {"Новый диалог", "New conversation"},
    {"☎ Исходящий звонок", "☎ Outgoing call"},
    {"Пропущенный звонок", "Missed call"},
    {"Звонок не соединился", "Call did not connect"},
    {"Новое сообщение", "New message"},
    {"Файл", "File"},
    // profile and preferences
    {"Имя должно содержать от 1 до 80 символов", "The name must be 1 to 80 characters"},
    {"Имя пользователя: только латиница, цифры и _", "Username: Latin letters, digits and _ only"},
    {"Профиль превышает допустимую длину", "The profile is too long"},
    {"Профиль сохранён", "Profile saved"},
    // presence
    {"Статус неизвестен", "Status unknown"},
    {"статус недоступен", "status unavailable"},
    {"в сети", "online"},
    {"не в сети", "offline"},
    {"давно", "long ago"},
    // calls
    {"Нет активного звонка", "No active call"},
    {"Защищённый аудиоканал закрыт", "Secure audio channel closed"},
    {"Собеседник не ответил или недоступен", "The other person did not answer or is unavailable"},
    {"Не удалось дозвониться", "The call could not get through"},
    {"Вы не ответили на звонок в течение минуты", "You did not answer the call within a minute"},
    {"Завершаем звонок…", "Ending the call…"},
    {"Завершаем защищённый аудиоканал", "Closing the secure audio channel"},
    {"Сначала выберите прямой чат", "Choose a direct chat first"},
    {"Для звонка нужен выбранный прямой чат", "A call needs a selected direct chat"},
    {"Для звонка нужен прямой чат", "A call needs a direct chat"},
    {"UUID собеседника недоступен", "The other person's UUID is unavailable"},
    {"Вызываем собеседника…", "Calling…"},
    {"Отправляем защищённое приглашение", "Sending a secure invitation"},
    {"Защищённый звонок · ожидаем собеседника", "Secure call · waiting for the other person"},
    {"Повреждённое приглашение на звонок", "Damaged call invitation"},
    {"Приглашение на звонок уже истекло", "The call invitation has expired"},
    {"Защищённый звонок подключается…", "Secure call connecting…"},
    {"Устанавливаем защищённый аудиоканал…", "Setting up the secure audio channel…"},
    {"Вы отклонили входящий звонок", "You declined the incoming call"},
    {"Микрофон выключен", "Microphone off"},
    {"Микрофон включён", "Microphone on"},
    {"Соединение установлено", "Connected"},
    {"Защищённый аудиоканал активен", "Secure audio channel active"},
    {"Собеседник не ответил в течение минуты", "The other person did not answer within a minute"},
    {"Собеседник ответил", "The other person answered"},
    {"Собеседник отклонил звонок", "The other person declined the call"},
    {"Собеседник отклонил вызов", "The other person declined"},
    {"Собеседник завершил звонок", "The other person ended the call"},
    {"Собеседник завершил защищённый звонок", "The other person ended the secure call"},
    {"Ключ звонка получен через E2EE-канал", "The call key arrived over the E2EE channel"},
    {"Медиасессия аварийно остановлена", "The media session stopped unexpectedly"},
    {"Аудиосвязь не установилась: нет сетевого пути к собеседнику",
     "No audio connection: there is no network path to the other person"},
    {"Откройте Quoralin, чтобы ответить", "Open Quoralin to answer"},
    {"Сервер не вернул STUN/TURN", "The server returned no STUN/TURN"},
    {"Нет доступа к микрофону. Проверьте разрешения приватности.",
     "No access to the microphone. Check the privacy permissions."},
    {"Не удалось подтвердить защищённый ключ звонка.", "Could not confirm the secure call key."},
    {"Соединение прервано. Проверьте сеть и доступность собеседника.",
     "The connection broke. Check the network and whether the other person is reachable."},
    {"Неподдерживаемый адрес сервера звонков", "Unsupported call server address"},
    {"Некорректный адрес сервера", "Invalid server address"},
    {"WebRTC signal слишком большой", "The WebRTC signal is too large"},
    {"Повреждённый WebRTC signal", "Damaged WebRTC signal"},
    {"Некорректная сессия звонка", "Invalid call session"},
    {"Сервер звонков не ответил вовремя", "The call server did not answer in time"},
    {"Соединение потеряно. Позвоните ещё раз", "The connection was lost. Call again"},
    {"Не удалось установить звонок за 60 секунд", "The call could not be set up within 60 seconds"},
    {"Потеряна связь с сервером звонков", "Lost contact with the call server"},
    {"Сервер звонков не отвечает", "The call server does not answer"},
    {"Нет SDP offer", "No SDP offer"},
    {"Нет SDP answer", "No SDP answer"},
    {"Нет ICE candidate", "No ICE candidate"},
    {"Слишком много ICE-кандидатов до установки соединения", "Too many ICE candidates before the connection was set up"},
    {"Ошибка приватности", "Privacy error"},
    // sound devices and voice notes
    {"Микрофон не найден", "No microphone found"},
    {"Не удалось получить конфигурацию микрофона", "Could not read the microphone's configuration"},
    {"Не удалось открыть микрофон", "Could not open the microphone"},
    {"Голосовое слишком короткое", "The voice note is too short"},
    {"Голосовое слишком большое", "The voice note is too large"},
    {"Устройство воспроизведения недоступно", "The playback device is unavailable"},
    {"Не удалось декодировать голосовое", "Could not decode the voice note"},
    {"Запись отменена", "Recording cancelled"},
    {"Шифруем и отправляем голосовое…", "Encrypting and sending the voice note…"},
    {"Не удалось открыть голосовое из локального кэша", "Could not open the voice note from the local cache"},
    {"Голосовое готово", "Voice note ready"},
    {"Голосовое ещё находится в офлайн-очереди", "The voice note is still in the offline queue"},
    {"Загружаем и расшифровываем голосовое…", "Downloading and decrypting the voice note…"},
    {"Для этого чата не сохранены участники", "No participants are saved for this chat"},
    {"Запись голосового · отпустите для отправки", "Recording a voice note · release to send"},
    // transcription
    {"Распознавание русской речи недоступно в установленном движке",
     "Russian speech recognition is not available with the installed engine"},
    {"Распознавание английской речи недоступно в установленном движке",
     "English speech recognition is not available with the installed engine"},
    {"Для транскрипции выберите голосовое сообщение", "Choose a voice message to transcribe"},
    {"Локальная транскрипция · подготовка модели…", "Local transcription · preparing the model…"},
    {"Не удалось подготовить временный ASR-каталог", "Could not prepare a temporary speech-recognition folder"},
    {"Не удалось подготовить голосовое для ASR", "Could not prepare the voice note for speech recognition"},
    {"Не удалось запустить локальный ASR-движок", "Could not start the local speech-recognition engine"},
    {"Локальный ASR-движок завершился с ошибкой", "The local speech-recognition engine failed"},
    {"Речь не распознана", "No speech recognised"},
    {"Не удалось создать каталог ASR-движка", "Could not create the speech-recognition engine's folder"},
    {"Не удалось подготовить загрузку ASR-движка", "Could not prepare the speech-recognition engine's download"},
    {"Не удалось загрузить ASR-движок", "Could not download the speech-recognition engine"},
    {"Сервер ASR-движка вернул ошибку", "The speech-recognition engine's server returned an error"},
    {"Загрузка ASR-движка прервана", "The speech-recognition engine's download was interrupted"},
    {"Архив ASR-движка повреждён", "The speech-recognition engine's archive is damaged"},
    {"Архив ASR-движка не читается", "The speech-recognition engine's archive cannot be read"},
    {"Не удалось установить ASR-движок", "Could not install the speech-recognition engine"},
    {"Не удалось распаковать ASR-движок", "Could not unpack the speech-recognition engine"},
    {"В архиве не найден whisper-cli.exe", "whisper-cli.exe was not found in the archive"},
    {"Не удалось создать каталог локальной ASR-модели", "Could not create the local speech model's folder"},
    {"Не удалось подготовить загрузку ASR-модели", "Could not prepare the speech model's download"},
    {"Не удалось загрузить локальную ASR-модель", "Could not download the local speech model"},
    {"Сервер модели вернул ошибку", "The model's server returned an error"},
    {"Загрузка ASR-модели прервана", "The speech model's download was interrupted"},
    {"Загруженная ASR-модель имеет неверный размер", "The downloaded speech model has the wrong size"},
    {"Не удалось сохранить локальную ASR-модель", "Could not save the local speech model"},
    {"Не удалось завершить установку ASR-модели", "Could not finish installing the speech model"},
    // files
    {"Файл доставлен в облако", "File delivered to the cloud"},
    {"Файл сохранён · отправим при появлении сети", "File saved · it will be sent when the network is back"},
    {"Вложение готово", "Attachment ready"},
    {"Не удалось открыть локальный файл", "Could not open the local file"},
    {"Файл сохранён", "File saved"},
    {"Выберите локальный файл", "Choose a local file"},
    {"Не удалось открыть выбранный файл", "Could not open the chosen file"},
    {"Размер файла должен быть от 1 байта до 512 МБ", "The file size must be from 1 byte to 512 MB"},
    {"Некорректное имя файла", "Invalid file name"},
    {"Сохраняем файл в очередь…", "Saving the file to the queue…"},
    {"Полный файл станет доступен после отправки", "The full file becomes available once it is sent"},
    {"Загружаем защищённое вложение…", "Downloading the secure attachment…"},
    {"Файл ещё находится в офлайн-очереди", "The file is still in the offline queue"},
    {"Выберите папку для сохранения файла", "Choose a folder to save the file in"},
    {"Скачиваем и проверяем файл…", "Downloading and checking the file…"},
    {"Копия файла в очереди неполная", "The queued copy of the file is incomplete"},
    // operating-system failures, as the backend words them
    {"нет прав доступа", "permission denied"},
    {"на диске нет места", "no space left on the disk"},
    {"файл или папка не найдены", "file or folder not found"},
    {"файловая система доступна только для чтения", "the file system is read-only"},
    {"файл слишком велик", "the file is too large"},
    // devices and linking
    {"Устройство подключено", "Device linked"},
    {"У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них на другом устройстве аккаунта, "
     "чтобы подключить это",
     "The account already has two active devices, the limit. Deactivate one of them on another device of the account "
     "to link this one"},
    {"Сверьте слова на обоих устройствах", "Compare the words on both devices"},
    {"Введите имя этого устройства", "Enter this device's name"},
    {"Код подключения повреждён или неполный", "The link code is damaged or incomplete"},
    {"Код выпущен другим сервером и не может быть использован", "The code was issued by another server and cannot be used"},
    {"На этом устройстве уже активирован аккаунт", "An account is already activated on this device"},
    {"Код подключения истёк", "The link code has expired"},
    {"Протокол подключения истёк", "The linking exchange has expired"},
    {"Идентификатор целевого устройства недоступен", "The target device's identifier is unavailable"},
    {"Bootstrap credential истёк", "The bootstrap credential has expired"},
    {"Некорректный bootstrap credential", "Invalid bootstrap credential"},
    {"Не совпало доказательство key setup эмитента", "The issuer's key set-up proof did not match"},
    {"Некорректный key-setup challenge", "Invalid key set-up challenge"},
    {"Не совпало подтверждение key setup", "The key set-up confirmation did not match"},
    {"ADMIT не соответствует аутентифицированному каналу", "ADMIT does not match the authenticated channel"},
    // updates
    {"Доступно обновление Quoralin", "A Quoralin update is available"},
};

// Heads: a Russian head, then ": " and a detail that is rendered in its turn.
constexpr Entry kHeads[] = {
    {"Ошибка звонка", "Call error"},
    {"Транскрипция", "Transcription"},
    {"Загрузка вложения", "Attachment upload"},
    {"Скачивание файла", "File download"},
    {"Сохранение файла", "Saving the file"},
    {"Исходный файл", "Source file"},
    {"Копия для офлайн-очереди", "Copy for the offline queue"},
    {"Фиксация файла очереди", "Committing the queued file"},
    {"Папка очереди", "Queue folder"},
    {"Метаданные файла", "File details"},
    {"Локальная очередь", "Local queue"},
    {"Кэш вложений", "Attachment cache"},
    {"Кэш голосовых", "Voice note cache"},
    {"Запись в офлайн-очередь", "Writing to the offline queue"},
    {"Фиксация голосового", "Committing the voice note"},
    {"Не удалось расшифровать голосовое", "Could not decrypt the voice note"},
    {"Не удалось сохранить голосовое в кэш", "Could not save the voice note to the cache"},
    {"Не удалось сохранить транскрипцию", "Could not save the transcript"},
    {"Очередь ждёт сеть", "The queue waits for the network"},
    {"Ответ ждёт сеть", "The reply waits for the network"},
    {"Изменение ждёт сеть", "The edit waits for the network"},
    {"Удаление ждёт сеть", "The deletion waits for the network"},
    {"Не удалось сохранить сообщение", "Could not save the message"},
    {"Не удалось сохранить ответ", "Could not save the reply"},
    {"Не удалось сохранить изменение", "Could not save the edit"},
    {"Не удалось сохранить удаление", "Could not save the deletion"},
    {"Не удалось сохранить заметку", "Could not save the note"},
    {"Не удалось повторить отправку", "Could not resend"},
    {"Не удалось открыть Избранное", "Could not open Saved messages"},
    {"Не удалось открыть локальное хранилище", "Could not open the local storage"},
    {"Не удалось переименовать", "Could not rename"},
    {"Не удалось сохранить профиль", "Could not save the profile"},
    {"Не удалось загрузить libzip", "Could not load libzip"},
    {"Аудиосвязь не установилась", "No audio connection"},
    {"Приём сообщений остановлен", "Receiving messages stopped"},
    {"E2EE", "E2EE"},
};

// Texts with values: each {} takes any text, rendered in its turn.
constexpr Entry kPatterns[] = {
    {"Голосовое сохранено · ждёт сеть · {} с", "Voice note saved · waiting for the network · {} s"},
    {"Голосовое доставлено в облако · {} с", "Voice note delivered to the cloud · {} s"},
    {"Транскрипция готова · {} символов", "Transcript ready · {} characters"},
    {"E2EE sync: подготовлено {}, отправлено {}, получено {}, расшифровано {}",
     "E2EE sync: prepared {}, sent {}, received {}, decrypted {}"},
    {"▶ Голосовое сообщение · {}", "▶ Voice message · {}"},
    {"Входящий звонок · {}", "Incoming call · {}"},
    {"Кэш голосовых: не удалось прочитать {}", "Voice note cache: could not read {}"},
    {"{} Файл", "{} File"},
    {"был(а) в сети {}", "last seen {}"},
    {"Локальное хранилище записано более новой версией Quoralin · данные не изменены · обновите приложение: {}",
     "The local storage was written by a newer version of Quoralin · the data is unchanged · update the app: {}"},
    {"файл повреждён или не является базой данных · файл не изменён: {}",
     "the file is damaged or is not a database · the file is unchanged: {}"},
    {"на месте файла базы данных не файл: {}", "something other than a file is where the database should be: {}"},
    {"на диске нет места: {}", "no space left on the disk: {}"},
    {"Версия {} загружена. Установка не прервёт текущий звонок и запускается только вручную.",
     "Version {} is downloaded. Installing it will not interrupt a call and starts only by hand."},
    {"WebRTC capture stopped: {}", "WebRTC capture stopped: {}"},
    {"WebRTC playback stopped: {}", "WebRTC playback stopped: {}"},
};

// The middle dot takes two bytes in UTF-8, so this separator is four bytes long, not three; code
// that steps over it has to use size(). The spaces belong to it, so a dot written without them
// does not divide a text.
constexpr std::string_view kJoin = " · ";
// The space is part of the separator, so the colon in a time such as 12:30 does not end a head.
// Heads can be nested: "Копия для офлайн-очереди: на диске нет места: /tmp/a" is cut at the first
// separator, its head becomes "Copy for the offline queue", and the detail then meets a pattern of
// its own and becomes "no space left on the disk: /tmp/a".
constexpr std::string_view kDetail = ": ";

// Linear search for an exact match. The first of two equal keys wins, so a later duplicate in the
// same table is never reached. `table` is bound as a reference to an array, which keeps its length
// and lets one function serve tables of different sizes. The result points into a constexpr table;
// null means that the text is not listed.
const Entry* find(std::string_view text, const auto& table) {
    for (const Entry& entry : table)
        if (entry.ru == text) return &entry;
    return nullptr;
}

// Declared ahead because fill and render_part call it, while it calls render_part in turn. The
// recursion ends because each nested call gets a shorter text: a detail has lost its head and the
// ": ", and a slot value has lost the literal words of its pattern. A pattern made of {} alone
// would break this, since its value would be the entire text again.
std::string render_english(std::string_view text);

// Each {} of `pattern` takes the shortest text that lets the rest match.
std::optional<std::vector<std::string_view>> match(std::string_view pattern, std::string_view text) {
    // The literal stretches around the slots, one more than there are slots. The "E2EE sync"
    // pattern with its four slots gives five pieces: the words before each slot and an empty piece
    // after the last. That empty piece is kept on purpose, since it lets the last value run to the
    // end of the text.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t slot = pattern.find("{}", at);
        // substr takes a length and not an end position, hence `slot - at`. Once no slot is left,
        // npos takes whatever remains of the pattern, which may be nothing.
        pieces.push_back(pattern.substr(at, slot == std::string_view::npos ? std::string_view::npos : slot - at));
        if (slot == std::string_view::npos) break;
        at = slot + 2;
    }
    // Fewer than two pieces means a pattern without a slot, which never matches here; a fixed text
    // belongs in kWhole. The first and last literals are pinned to the two ends of the text, so a
    // text of another kind is turned away before any searching starts.
    if (pieces.size() < 2 || !text.starts_with(pieces.front()) || !text.ends_with(pieces.back())) return std::nullopt;
    // Both ends can fit while sharing characters: with a pattern "ab{}ba", the text "aba" starts
    // with "ab" and ends with "ba". Without this test the length computed next would be 3 - 2 - 2,
    // which wraps round to a huge number in an unsigned type.
    if (text.size() < pieces.front().size() + pieces.back().size()) return std::nullopt;
    // What lies between the two pinned literals. For "Голосовое доставлено в облако · 7 с" that is
    // "7". A pattern with one slot has no inner literals, so the loop below does not run and this
    // remainder becomes the only value.
    std::string_view rest = text.substr(pieces.front().size(), text.size() - pieces.front().size() - pieces.back().size());
    // Views into `text`, in slot order, so they last only as long as the caller's characters do.
    // render_part passes them straight to fill, which copies what it needs into a new string.
    std::vector<std::string_view> values;
    // Only the inner literals are searched for here. With the sync text and the numbers 3, 2, 5
    // and 4, `rest` starts as "3, отправлено 2, получено 5, расшифровано 4". The three passes take
    // "3", "2" and "5", each dropping the literal that follows, and "4" is left for the last slot.
    // No backtracking is needed after taking the first occurrence, because the closing literal
    // already has its place at the end.
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        const std::size_t next = pieces[i].empty() ? 0 : rest.find(pieces[i]);
        // A slot has to hold at least one character, so a literal found at position 0 fails the
        // match just as a missing one does. The 0 chosen above for an empty literal ends here too:
        // two slots with nothing between them give no way to tell where one value stops, so such a
        // pattern matches nothing.
        if (next == std::string_view::npos || next == 0) return std::nullopt;
        values.push_back(rest.substr(0, next));
        rest.remove_prefix(next + pieces[i].size());
    }
    // The same rule for the last slot: "▶ Голосовое сообщение · " with nothing after the separator
    // is not a match, and the text goes on to the later rules.
    if (rest.empty()) return std::nullopt;
    values.push_back(rest);
    return values;
}

// Walks the English pattern as match walks the Russian one, copying the literals and putting the
// next value at each {}. Values go in by position and have no names, so an English wording must
// keep them in the Russian order; one with fewer slots than the Russian would drop the last
// values.
std::string fill(std::string_view pattern, const std::vector<std::string_view>& values) {
    std::string out;
    std::size_t slot = 0;
    for (std::size_t at = 0;;) {
        const std::size_t next = pattern.find("{}", at);
        out += pattern.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (next == std::string_view::npos) break;
        // Values are rendered too, because they can be catalogue texts themselves: in "был(а) в
        // сети давно" the value "давно" becomes "long ago", which gives "last seen long ago". A
        // number or a path that fits no rule comes back as it was. The bound keeps an English
        // pattern with too many slots from reading past the vector; the extra slot is left empty.
        if (slot < values.size()) out += render_english(values[slot++]);
        at = next + 2;
    }
    return out;
}

// The titles the client gives a chat without a name: a word and the id's first 8 hex digits.
constexpr Entry kGeneratedTitles[] = {{"Чат ", "Chat "}, {"Группа ", "Group "}, {"Контакт ", "Contact "}};

// Recognises a title purely by its form. Both tests are needed, because the length is counted in
// bytes: "Чат кофе" passes the first, as four Cyrillic letters take eight bytes, and is stopped by
// the second, as they are not hex digits. "Чат 1a2b3c4d" passes both and becomes "Chat 1a2b3c4d".
// The digits are copied with their case unchanged, so the title still shows the same part of the
// id.
std::optional<std::string> generated_title_english(std::string_view text) {
    for (const Entry& title : kGeneratedTitles) {
        if (!text.starts_with(title.ru) || text.size() != title.ru.size() + 8) continue;
        const std::string_view digits = text.substr(title.ru.size());
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        return std::string(title.en) + std::string(digits);
    }
    return std::nullopt;
}

// "5 минут назад", "3 марта", "3 марта 2024": the last-seen times presence composes.
std::optional<std::string> last_seen_english(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A text that does not open with a digit, or that is nothing but digits, is not a time. The
    // size test has to stand before `text[digits]`, which would otherwise be read one past the end
    // for a text such as "2024".
    if (digits == 0 || digits >= text.size() || text[digits] != ' ') return std::nullopt;
    // The number stays text and is never converted, so its length cannot overflow anything and it
    // is shown just as it was written. "5 минут назад" splits into "5" and "минут назад", "3 марта
    // 2024" into "3" and "марта 2024"; the end of the second half then decides which of the two
    // forms is tried.
    const std::string_view number = text.substr(0, digits);
    std::string_view rest = text.substr(digits + 1);
    // Russian uses three forms after a number (1 минуту, 2 минуты, 5 минут), and each of them
    // leads to the same English word, kept in the singular so that the ending can be added later.
    struct Unit {
        std::string_view ru[3];
        std::string_view en;
    };
    static constexpr Unit kUnits[] = {{{"секунду", "секунды", "секунд"}, "second"},
                                      {{"минуту", "минуты", "минут"}, "minute"},
                                      {{"час", "часа", "часов"}, "hour"},
                                      {{"день", "дня", "дней"}, "day"}};
    // Begins with a space, so that cutting it off leaves the bare unit, "минут" and not "минут ",
    // ready for an exact comparison.
    constexpr std::string_view kAgo = " назад";
    if (rest.ends_with(kAgo)) {
        const std::string_view unit = rest.substr(0, rest.size() - kAgo.size());
        // The English plural follows the number and not the Russian form, because the two
        // languages disagree: "21 минуту назад" has the singular form in Russian but must become
        // "21 minutes ago". Only the exact number "1" goes without the "s".
        for (const Unit& u : kUnits)
            for (std::string_view form : u.ru)
                if (form == unit) return std::string(number) + " " + std::string(u.en) + (number == "1" ? "" : "s") + " ago";
        // A text that ends in " назад" but has a unit outside the table, such as "2 недели назад",
        // is given up here and not tried as a date. The caller then moves on to the head rule.
        return std::nullopt;
    }
    // The months stand in the form that follows a day number, "марта" and not "март", since the
    // comparison is exact.
    static constexpr std::array<std::string_view, 12> kMonthsRu{"января", "февраля", "марта",    "апреля",
                                                                "мая",    "июня",    "июля",     "августа",
                                                                "сентября", "октября", "ноября", "декабря"};
    // Paired with the Russian list by index alone: the two must keep the same order, or dates come
    // out with the wrong month.
    static constexpr std::array<std::string_view, 12> kMonthsEn{"January", "February", "March",     "April",
                                                                "May",     "June",     "July",      "August",
                                                                "September", "October", "November", "December"};
    // Without a second space there is no year: substr with npos takes all of `rest` as the month,
    // and `year` stays empty. So "3 марта" becomes "March 3", while "3 марта 2024" becomes "March
    // 3, 2024".
    const std::size_t space = rest.find(' ');
    const std::string_view month = rest.substr(0, space);
    const std::string_view year = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    for (std::size_t i = 0; i < kMonthsRu.size(); ++i) {
        if (kMonthsRu[i] != month) continue;
        // An empty year passes, as it holds no character to object to. Anything other than digits
        // and a minus sign rejects the whole text, so a longer phrase that merely opens with a
        // date, such as "3 марта в 10:00", is not reported as a date with words in place of the
        // year.
        if (year.find_first_not_of("-0123456789") != std::string_view::npos) return std::nullopt;
        std::string out = std::string(kMonthsEn[i]) + " " + std::string(number);
        if (!year.empty()) out += ", " + std::string(year);
        return out;
    }
    return std::nullopt;
}

// Applies the rules to one text without dividing it at " · ", and the first rule that fits
// decides. Patterns have to come before heads: "Кэш голосовых: не удалось прочитать {}" opens with
// a listed head, "Кэш голосовых", and the head rule would translate those words and leave the rest
// in Russian.
std::string render_part(std::string_view text) {
    if (const Entry* whole = find(text, kWhole)) return std::string(whole->en);
    // Table order decides when several patterns fit. One that opens with a slot, such as "{}
    // Файл", accepts any text with the right ending, so the place of a new pattern can change what
    // the ones after it still receive.
    for (const Entry& pattern : kPatterns)
        if (auto values = match(pattern.ru, text)) return fill(pattern.en, *values);
    if (auto title = generated_title_english(text)) return *title;
    if (auto seen = last_seen_english(text)) return *seen;
    // The first ": " whose head is known; the detail may hold heads of its own.
    for (std::size_t at = text.find(kDetail); at != std::string_view::npos; at = text.find(kDetail, at + 1))
        if (const Entry* head = find(text.substr(0, at), kHeads))
            return std::string(head->en) + std::string(kDetail) + render_english(text.substr(at + kDetail.size()));
    // Reached by text that no rule covers, such as a contact's name or a file path. Handing it
    // back unchanged also tells render_english that it may still try to divide it.
    return std::string(text);
}

// Takes a text of any shape, including the values and details found inside another one. The
// undivided attempt has to come first, because some listed texts contain the separator and have no
// entries for their parts: "Сессия восстановлена · E2EE запускается" is in the table, but "Сессия
// восстановлена" alone is not.
std::string render_english(std::string_view text) {
    std::string whole = render_part(text);
    // A difference from the input is the only sign that a rule applied. The head "E2EE" reads the
    // same in both languages, so with a detail that does not change it counts as no match, and a
    // text with " · " in it goes on to be divided. That does no harm, since parts without a rule
    // are copied as they are.
    if (whole != text || text.find(kJoin) == std::string_view::npos) return whole;
    // Parts joined by " · " (a banner's title and subtitle, a status and its detail).
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = text.find(kJoin, at);
        // render_part is enough here, as a part cannot hold another " · ". "Собеседник ответил ·
        // Ошибка звонка: Нет SDP offer" fails undivided, because everything before the ": " is not
        // a listed head. Divided, it gives "The other person answered · Call error: No SDP offer".
        // Each part is judged alone, so an unlisted one stays Russian beside its translated
        // neighbours.
        out += render_part(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        // Tested after the append and before the separator is written, so the piece behind the
        // last separator is included and the result does not end in a stray " · ".
        if (next == std::string_view::npos) break;
        out += kJoin;
        at = next + kJoin.size();
    }
    return out;
}

}  // namespace

// Only the exact code "en" selects English: "ru", "EN", "en-US" and an empty language all give a
// copy of the text in its original wording. The result owns its characters, so it may outlive the
// `text` it was made from.
std::string render_text(std::string_view text, std::string_view language) {
    if (language != "en") return std::string(text);
    return render_english(text);
}

// The same choice for Qt callers. The language is tested before any conversion, so a text that is
// to stay as it is skips the trip through UTF-8 and back; returning the QString then only shares
// its data.
QString render_text(const QString& text, const QString& language) {
    if (language != QStringLiteral("en")) return text;
    // The tables are matched as UTF-8 bytes, while QString holds UTF-16. The converted bytes need
    // a named variable, because the view made from them, and every piece cut from that view,
    // points into this buffer until render_english has returned its own string. The size is passed
    // explicitly, so a zero character inside the text does not cut it short.
    const QByteArray utf8 = text.toUtf8();
    return QString::fromStdString(render_english(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
}

}  // namespace quoralin::backend
