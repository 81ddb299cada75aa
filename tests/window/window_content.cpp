/*
 * Fills a data folder with an account, its identity, a set of chats and a session, all written
 * through SeedFolder. The constants hold the longer texts, picked to strain the layout: many
 * lines, nested Markdown, code and tables wider than a bubble. One function writes everything in
 * order and stops at the first step that reports a failure. A single running clock dates the
 * messages, so a chat written later is also newer, and the rich chat comes last. Ids returned for
 * some messages let a later reply, edit or removal point back to them.
 */
#include "window_content.hpp"

#include <vector>

#include "support/seed_folder.hpp"

namespace quoralin::testing {

namespace {

namespace store = client_core::store;

// 945 characters: the kind of message that used to stop after three lines.
const std::string kLongText =
    "Добрый вечер! Пишу подробно, чтобы ничего не потерялось. Вчера мы обсуждали план на следующую неделю, и я "
    "обещал собрать всё в одном сообщении. Во-первых, в понедельник нужно забрать документы из офиса до обеда, "
    "потому что после двух часов там никого не будет. Во-вторых, во вторник приезжает Вера, встречаем её на "
    "вокзале в 18:40, вагон седьмой. В-третьих, к среде надо подготовить отчёт: таблицы я уже сделал, осталось "
    "написать выводы и проверить цифры за прошлый квартал. В четверг свободный день, можно наконец съездить за "
    "город, если погода позволит. В пятницу встреча с заказчиком, лучше прийти заранее и ещё раз пройтись по "
    "презентации. И последнее: не забудь, пожалуйста, продлить подписку, иначе в субботу всё отключится. "
    "Если что-то из этого не получается, напиши, перенесём. Спасибо!";

// One heading line and five items, parted by plain line breaks and not by Markdown list marks.
const std::string kSixLines =
    "Список покупок:\nмолоко\nхлеб\nсыр и немного зелени\nяблоки, если будут красные\nкофе в зёрнах";

// Many kinds of Markdown in one message: a heading, nested and numbered lists, a link, a table
// with a centred column, fenced code, a quote and task boxes. The blank lines matter, as they part
// one block from the next.
const std::string kMarkdown =
    "## План релиза\n"
    "\n"
    "Что осталось сделать:\n"
    "\n"
    "- проверить **сборку** на чистой машине\n"
    "- обновить _документацию_ и `README`\n"
    "  - раздел про установку\n"
    "1. выпустить кандидат\n"
    "2. собрать отзывы\n"
    "\n"
    "Подробности в [трекере задач](https://example.org/tracker/release-42).\n"
    "\n"
    "| Компонент | Статус |\n"
    "|---|:-:|\n"
    "| Клиент | готов |\n"
    "| Сервер | в работе |\n"
    "\n"
    "```cpp\n"
    "int main() {\n"
    "    return run_app();\n"
    "}\n"
    "```\n"
    "\n"
    "> Не забыть про ~~старую~~ новую схему.\n"
    "\n"
    "- [x] тесты\n"
    "- [ ] заметки к выпуску";

// A shell line longer than any bubble, as people paste them.
const std::string kLongCode =
    "Запусти у себя, пожалуйста:\n"
    "\n"
    "```sh\n"
    "curl --silent --show-error --fail --header \"Authorization: Bearer $TOKEN\" "
    "\"https://example.org/api/v2/servers/alpha/metrics?from=2025-12-01&to=2025-12-31&step=1h\" "
    "| jq '.items[] | select(.state == \"ready\") | {name, cpu, memory}'\n"
    "echo done\n"
    "```";

// Eight columns with whole Russian words for headers, and a word struck through.
const std::string kWideTable =
    "Сравнение ~~старых~~ новых серверов:\n"
    "\n"
    "| Колонка 1 | Колонка 2 | Колонка 3 | Колонка 4 | Колонка 5 | Колонка 6 | Колонка 7 | Колонка 8 |\n"
    "|---|---|---|---|---|---|---|---|\n"
    "| alpha | 4 ядра | 16 ГБ | 200 ГБ | Москва | да | 99,9 % | 1200 ₽ |\n"
    "| beta | 8 ядер | 32 ГБ | 500 ГБ | Казань | нет | 99,5 % | 2100 ₽ |";

}  // namespace

// The key is handed out once the account and identity exist, so a failure before that leaves
// `pickle_key_hex` untouched. With `long_chat_messages` at zero the long chat is still made, but
// empty.
Status seed_window_folder(const std::filesystem::path& folder, std::string& pickle_key_hex, int long_chat_messages) {
    auto opened = SeedFolder::open(folder);
    if (!opened) return fail(std::move(opened.error()));
    SeedFolder& seed = *opened;
    if (auto s = seed.account("Анна"); !s) return s;
    if (auto s = seed.identity(); !s) return s;
    pickle_key_hex = seed.pickle_key_hex();
    // Messages sent from this device are the account's own; the other ids are the people it writes
    // with.
    const store::Uuid me = seed.own_device();
    const store::Uuid boris = SeedFolder::id(2);
    const store::Uuid vera = SeedFolder::id(3);
    const store::Uuid gleb = SeedFolder::id(4);

    // Yesterday and today, relative to a fixed moment well in the past so days are stable.
    const std::int64_t day = 86'400'000;
    const std::int64_t base = 1'767'000'000'000;  // late December 2025
    std::int64_t at = base;
    // Moves the clock first and then answers it, so each call gives a later time than the one
    // before. The first small chat starts at the base, its greeting comes an hour later and the
    // answer 45 seconds after that, at 1767003645000.
    auto next = [&](std::int64_t step = 45'000) { return at += step; };

    // Older chats further down the list, short and quiet.
    const char* names[] = {"Мама", "Работа · отдел", "Сосед Олег", "Tennis club", "Катя", "Доставка",
                           "Бухгалтерия", "Дача", "Старый номер", "Книжный клуб"};
    int n = 0;
    for (const char* name : names) {
        // The ten peers get the ids 100 to 109, clear of the 2, 3 and 4 used above.
        const auto peer = SeedFolder::id(100 + n);
        const auto chat = seed.direct(name, peer, at);
        seed.text(chat, peer, next(3'600'000), "Привет! Как там у тебя дела? 🙂");
        seed.text(chat, me, next(), n % 2 ? "Всё хорошо, спасибо" : "Созвонимся вечером?");
        ++n;
    }

    // The long chat.
    const auto long_chat = seed.direct(kLongChat, gleb, next());
    // Senders and extras follow the index, so the chat is the same on every run. Index 77, shown
    // as message 78, is Gleb's and has both the bold remark and the second line. At 20 seconds a
    // message, 10,000 of them span more than two days.
    for (int i = 0; i < long_chat_messages; ++i) {
        const bool mine = i % 3 == 0;
        std::string text = "Сообщение " + std::to_string(i + 1);
        if (i % 7 == 0) text += ": **важно**, посмотри, когда будет минутка";
        if (i % 11 == 0) text += "\nи вторая строка";
        seed.text(long_chat, mine ? me : gleb, next(20'000), text);
    }
    // The text calls above give no status that is checked, so a failure is picked up here, before
    // the next chats are begun.
    if (auto s = seed.flush(); !s) return s;

    // The group, its newest message several lines long.
    const auto group = seed.group(kGroupChat, {boris, vera}, next());
    seed.text(group, vera, next(), "Всем привет! Создала группу для проекта 🚀");
    seed.text(group, boris, next(), "Отлично. Кто берёт дизайн?");
    seed.text(group, me, next(), "Я возьму, к пятнице покажу первые наброски.");
    seed.text(group, vera, next(), "Итоги встречи:\nдизайн — Анна\nсервер — Борис\nтесты — я");

    // The chat the window opens first: every kind of text.
    const auto chat = seed.direct(kRichChat, boris, next(day));
    seed.text(chat, boris, next(), "Привет! Как дела? 👋");
    seed.text(chat, me, next(), "Отлично, спасибо 😊");
    // The id is kept because the reply below quotes this message, which puts a very long text
    // behind a short excerpt.
    const auto long_one = seed.text(chat, boris, next(), kLongText);
    seed.reply(chat, me, next(), long_one, "Согласен со всем, кроме пятницы:\nдавай перенесём встречу на час позже.");
    seed.text(chat, me, next(), kSixLines);
    seed.text(chat, boris, next(), kMarkdown);
    seed.text(chat, me, next(), "<b>жирный?</b> <i>нет</i>");
    seed.text(chat, boris, next(), kLongCode);
    seed.text(chat, me, next(), kWideTable);
    // A heading with a trailing attribute block, which some Markdown dialects read as an id, a
    // class and attributes and others as plain text.
    seed.text(chat, boris, next(), "# Заголовок {#plan .wide style=font-size:200px onclick=alert(1)}");
    const auto typo = seed.text(chat, me, next(), "Встречаемся в 10:30 у входа, не опаздывай");
    // An edit or a removal has a time of its own, later than the message it names by id.
    seed.edit(chat, next(), typo, "Встречаемся в 10:45 у входа, не опаздывай");
    const auto gone = seed.text(chat, me, next(), "Это сообщение я удалю");
    seed.remove(chat, next(), gone);
    seed.text(chat, boris, next(), "Sure — see you at 10:45. Bring the charger 🔌 and the keys 🔑");
    seed.text(chat, boris, next(), "Вот ссылка: https://example.org/a/very/long/path/that/never/breaks/on/its/own/"
                                   "because/it/has/no/spaces/at/all?query=value&other=thing");
    // Nothing but emoji, with no letter beside them.
    seed.text(chat, me, next(), "🎉🎉🎉");
    seed.text(chat, boris, next(), "Ок");
    if (auto s = seed.flush(); !s) return s;
    // The session is written last, after the chats are flushed, and its status is the answer for
    // the whole seeding.
    return seed.session();
}

}  // namespace quoralin::testing
