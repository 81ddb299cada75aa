// The catalogue against the sources: every Russian text the backend and the core make or join
// renders in English, whole, as a head, or inside the texts it is a piece of.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quoralin/backend/text_catalogue.hpp"

namespace quoralin::backend {
namespace {

namespace fs = std::filesystem;

// The check works on single bytes. UTF-8 continuation bytes are 0x80 to 0xBF and cannot be taken
// for these lead bytes, and signs such as the middle dot (0xC2 0xB7) or the ellipsis (0xE2 0x80
// 0xA6) do not count. The unsigned type matters: with a signed char, 0xD0 would be negative and
// match nothing.
bool holds_cyrillic(const std::string& text) {
    // Cyrillic letters are U+0400..U+04FF: lead bytes 0xD0..0xD3 in UTF-8.
    for (unsigned char c : text)
        if (c >= 0xD0 && c <= 0xD3) return true;
    return false;
}

// `where` is the path below the source folder and the line number, such as src/a.cpp:12, for the
// failure message.
struct Literal {
    std::string text;
    std::string where;
};

// String literals holding a Cyrillic letter, outside tests and comments.
std::vector<Literal> russian_literals() {
    std::vector<Literal> found;
    // Captures what stands between two quotes, letting an escaped quote pass as part of the text.
    // Escapes stay as written in the source: a newline escape remains a backslash and an n. The
    // raw string needs its own delimiter because the pattern itself contains a parenthesis
    // followed by a quote.
    const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    for (const char* top : {"src", "core"}) {
        // A missing folder makes the iterator throw, which fails the test instead of silently
        // giving fewer texts.
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUORALIN_SOURCE_DIR) / top)) {
            const std::string path = entry.path().string();
            // The folder names are looked for anywhere in the full path, the source folder's own
            // part included. The catalogue is left out by its file name, so that its entries are
            // not gathered as texts to be checked against itself.
            if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos ||
                path.find("/testing/") != std::string::npos || path.find("/fuzz/") != std::string::npos ||
                entry.path().filename() == "text_catalogue.cpp")
                continue;
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            std::ifstream in(entry.path());
            std::string line;
            // The number is raised in the loop header, so it also counts the comment lines skipped
            // by `continue` and stays right for the lines after them.
            for (int number = 1; std::getline(in, line); ++number) {
                const auto start = line.find_first_not_of(' ');
                // Skips lines whose first character after spaces begins a comment or continues a
                // block comment. Quoted text in a comment that follows code on the same line is
                // still collected.
                if (start != std::string::npos && (line.compare(start, 2, "//") == 0 || line.compare(start, 1, "*") == 0))
                    continue;
                // Lines are searched one by one, so a text that the source splits over two lines
                // gives two literals. That is why kComposed holds halves of sentences. The
                // iterator refers to `line`, which must not change while it runs.
                for (auto it = std::sregex_iterator(line.begin(), line.end(), literal); it != std::sregex_iterator(); ++it) {
                    const std::string text = (*it)[1].str();
                    if (holds_cyrillic(text))
                        found.push_back({text, fs::relative(entry.path(), QUORALIN_SOURCE_DIR).string() + ":" +
                                                   std::to_string(number)});
                }
            }
        }
    }
    return found;
}

// Deliberately not the person's: words the code classifies by, SQL, the mojibake repair's
// byte pairs, log lines.
const std::set<std::string> kNotShown = {
    // the repair of text decoded as Windows-1251
    "Р°", "Рµ", "Рё", "Рѕ", "РЅ", "Р»", "Рє", "Рї", "Рґ", "С‹", "СЃ", "С‚", "СЏ", "С‡", "С€", "Рџ", "Р’", "РЎ", "вЂ",
    // call failures classified by the word they hold
    "микрофон", "ключ",
    // the store's repair of generated titles
    "WHERE title = 'Чат ' || substr(conversation_id, 1, 8)",
    "WHERE title = 'Группа ' || substr(conversation_id, 1, 8)",
};

// Pieces of composed texts: each with a text that the code composes from it.
const std::map<std::string, std::string> kComposed = {
    {"Локальное хранилище записано более новой версией Quoralin · данные не изменены · обновите ",
     "Локальное хранилище записано более новой версией Quoralin · данные не изменены · обновите приложение: /x/c.db"},
    {"приложение: ",
     "Локальное хранилище записано более новой версией Quoralin · данные не изменены · обновите приложение: /x/c.db"},
    {"Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · файл не ",
     "Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · файл не изменён: /x/c.db"},
    {"изменён: ",
     "Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · файл не изменён: /x/c.db"},
    {"У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них на другом устройстве ",
     "У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них на другом устройстве аккаунта, "
     "чтобы подключить это"},
    {"аккаунта, чтобы подключить это",
     "У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них на другом устройстве аккаунта, "
     "чтобы подключить это"},
    {"Версия ", "Версия 1.2.3 загружена. Установка не прервёт текущий звонок и запускается только вручную."},
    {" загружена. Установка не прервёт текущий звонок и запускается только вручную.",
     "Версия 1.2.3 загружена. Установка не прервёт текущий звонок и запускается только вручную."},
    {"Голосовое доставлено в облако · ", "Голосовое доставлено в облако · 5.0 с"},
    {"Голосовое сохранено · ждёт сеть · ", "Голосовое сохранено · ждёт сеть · 5.0 с"},
    {" с", "Голосовое сохранено · ждёт сеть · 12.5 с"},
    {"Транскрипция готова · %1 символов", "Транскрипция готова · 42 символов"},
    {"Кэш голосовых: не удалось прочитать ", "Кэш голосовых: не удалось прочитать /tmp/a.opus"},
    {"Контакт ", "Контакт 1a2b3c4d"},
    {"Чат ", "Чат 1a2b3c4d"},
    {"Группа ", "Группа 1a2b3c4d"},
    {" Файл", "PDF Файл"},
    {"▶ Голосовое сообщение · ", "▶ Голосовое сообщение · 00:09"},
    {"Входящий звонок · ", "Входящий звонок · Контакт 1a2b3c4d"},
    {"E2EE sync: подготовлено ", "E2EE sync: подготовлено 1, отправлено 2, получено 3, расшифровано 4"},
    {", отправлено ", "E2EE sync: подготовлено 1, отправлено 2, получено 3, расшифровано 4"},
    {", получено ", "E2EE sync: подготовлено 1, отправлено 2, получено 3, расшифровано 4"},
    {", расшифровано ", "E2EE sync: подготовлено 1, отправлено 2, получено 3, расшифровано 4"},
    {"был(а) в сети ", "был(а) в сети 5 минут назад"},
    {" назад", "был(а) в сети 21 секунду назад"},
    {"секунду", "был(а) в сети 1 секунду назад"},
    {"секунды", "был(а) в сети 3 секунды назад"},
    {"секунд", "был(а) в сети 30 секунд назад"},
    {"минуту", "был(а) в сети 1 минуту назад"},
    {"минуты", "был(а) в сети 2 минуты назад"},
    {"минут", "был(а) в сети 11 минут назад"},
    {"час", "был(а) в сети 1 час назад"},
    {"часа", "был(а) в сети 4 часа назад"},
    {"часов", "был(а) в сети 5 часов назад"},
    {"день", "был(а) в сети 1 день назад"},
    {"дня", "был(а) в сети 2 дня назад"},
    {"дней", "был(а) в сети 6 дней назад"},
    {"января", "был(а) в сети 1 января"},
    {"февраля", "был(а) в сети 2 февраля 2024"},
    {"марта", "был(а) в сети 3 марта"},
    {"апреля", "был(а) в сети 4 апреля"},
    {"мая", "был(а) в сети 5 мая"},
    {"июня", "был(а) в сети 6 июня"},
    {"июля", "был(а) в сети 7 июля"},
    {"августа", "был(а) в сети 8 августа"},
    {"сентября", "был(а) в сети 9 сентября"},
    {"октября", "был(а) в сети 10 октября"},
    {"ноября", "был(а) в сети 11 ноября"},
    {"декабря", "был(а) в сети 31 декабря 2025"},
};

// The string_view parameter selects the UTF-8 form of render_text; the QString form is checked on
// its own at the end of the last test.
std::string english(std::string_view text) { return render_text(text, "en"); }

// Each literal is turned into a sample that a user could see, and the sample is rendered. A new
// Russian text in the sources fails here until the catalogue knows it, or until it is listed in
// kNotShown, or in kComposed with a full text that contains it.
TEST(TextCatalogue, EveryRussianTextOfTheSourcesRendersInEnglish) {
    const auto literals = russian_literals();
    // Without a lower bound the test would pass on an empty list, for instance if the source path
    // pointed at the wrong tree.
    ASSERT_GT(literals.size(), 200u) << "the sources were not found under " << QUORALIN_SOURCE_DIR;
    for (const auto& [text, where] : literals) {
        // The whole literal has to match an entry; a longer text that merely contains one of these
        // words is still checked.
        if (kNotShown.contains(text)) continue;
        std::string sample = text;
        // The order of the choices matters. A piece such as "изменён: " also ends in a colon and a
        // space, but makes sense only inside its full sentence, so kComposed is asked first. Other
        // heads get a made-up tail: "X: " becomes "X: connection refused" and "X · " becomes "X ·
        // 42".
        if (auto composed = kComposed.find(text); composed != kComposed.end()) sample = composed->second;
        else if (text.ends_with(": ")) sample = text + "connection refused";
        else if (text.ends_with(" · ")) sample = text + "42";
        const std::string shown = english(sample);
        // Proves that no Russian is left, not that the English is right; the exact wording is
        // compared for chosen texts in the next test.
        EXPECT_FALSE(holds_cyrillic(shown)) << where << ": \"" << sample << "\" shows as \"" << shown << "\"";
        // For Russian the text must come back byte for byte, so rendering it for a Russian user
        // cannot alter it.
        EXPECT_EQ(render_text(std::string_view(sample), "ru"), sample) << where;
    }
}

// The first case joins three known parts with colons, and each is translated in its place. Where
// the tail is unknown, as in "Operation not permitted" or a person's name, the head is translated
// and the tail kept. The ids show how narrow a slot is: eight hexadecimal digits after "Группа "
// are accepted, nine leave the whole text as it was, and so does a name after "Контакт ".
TEST(TextCatalogue, HeadsNestSlotsRenderAndUnknownTextStays) {
    const std::pair<const char*, const char*> cases[] = {
        {"Загрузка вложения: Копия для офлайн-очереди: на диске нет места",
         "Attachment upload: Copy for the offline queue: no space left on the disk"},
        {"Ошибка звонка: Аудиосвязь не установилась: нет сетевого пути к собеседнику",
         "Call error: No audio connection: there is no network path to the other person"},
        {"Транскрипция: Речь не распознана", "Transcription: No speech recognised"},
        {"Сохранение файла: Operation not permitted", "Saving the file: Operation not permitted"},
        {"Голосовое сохранено · ждёт сеть · 5.0 с", "Voice note saved · waiting for the network · 5.0 s"},
        {"Транскрипция готова · 17 символов", "Transcript ready · 17 characters"},
        {"Входящий звонок · Группа 00ff00ff", "Incoming call · Group 00ff00ff"},
        {"Входящий звонок · Анна", "Incoming call · Анна"},
        {"был(а) в сети 1 минуту назад", "last seen 1 minute ago"},
        {"был(а) в сети 3 марта 2024", "last seen March 3, 2024"},
        {"Ошибка приватности · UUID собеседника недоступен", "Privacy error · The other person's UUID is unavailable"},
        // What a person typed, and what the catalogue does not know, come back as they are.
        {"Привет, как дела?", "Привет, как дела?"},
        {"Контакт", "Контакт"},
        {"Контакт Вася", "Контакт Вася"},
        {"Чат 1a2b3c4d", "Chat 1a2b3c4d"},
        {"Группа 1a2b3c4d5", "Группа 1a2b3c4d5"},
        {"offline; waiting for network", "offline; waiting for network"},
        {"", ""},
    };
    for (const auto& [ru, en] : cases) {
        // The left side is a std::string, so the comparison is of contents and not of pointers.
        EXPECT_EQ(english(ru), en) << ru;
        // The cast picks the overload: a plain character pointer could convert to a QString as
        // well as to a string_view.
        EXPECT_EQ(render_text(std::string_view(ru), "ru"), ru);
    }
    // The QString overload has to agree with the UTF-8 one in both languages.
    EXPECT_EQ(render_text(QStringLiteral("Избранное"), QStringLiteral("en")), QStringLiteral("Saved messages"));
    EXPECT_EQ(render_text(QStringLiteral("Избранное"), QStringLiteral("ru")), QStringLiteral("Избранное"));
}

}  // namespace
}  // namespace quoralin::backend
