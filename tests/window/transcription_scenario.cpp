// A voice note whose recognition fails, in the seeded window: the speech engine the local
// account server hands out (it knows English only) and its model are installed in the data
// folder as a first transcription leaves them, the note lies decrypted in the media cache as
// after playing it, and the person picks "Распознать речь" in the Russian window. The reason
// shows on the note itself and in the outcome strip.
#include <QQuickItem>
#include <QString>
#include <QVariant>

#include <fstream>


#include "support/seed_folder.hpp"
#include "transcription_scenario.hpp"
#include "voice_scenario.hpp"
#include "window_content.hpp"

namespace quoralin::testing {

namespace {

namespace store = client_core::store;
namespace fs = std::filesystem;

const store::Uuid kNote = SeedFolder::id(0x7A5E01);
const QString kNoRussian = QStringLiteral("Распознавание русской речи недоступно в установленном движке");
const QString kNoRussianEnglish = QStringLiteral("Russian speech recognition is not available with the installed engine");
// The engine refuses at once; the bound is for a loaded machine starting a process.
constexpr int kRecognitionLimitMs = 20000;

Status copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy " + from.string() + " to " + to.string() + ": " + ec.message());
    return {};
}

// Finds a voice note's row: the one whose player shows.
QQuickItem* voice_row(WindowDriver& ui) {
    QQuickItem* list = ui.timeline();
    if (!list) return nullptr;
    for (QQuickItem* row : list_rows(list))
        for (QQuickItem* i : find_items(ui.window(), [&](QQuickItem* i) { return i->objectName() == "voicePlay"; }))
            if (row->isAncestorOf(i) && shown(i)) return row;
    return nullptr;
}

QQuickItem* transcription_menu_entry(WindowDriver& ui, const QString& name) {
    for (QObject* popup : open_popups(ui.root()))
        if (auto* content = popup->property("contentItem").value<QQuickItem*>())
            for (QQuickItem* i : all_items(ui.window()))
                if (i->objectName() == name && content->isAncestorOf(i)) return i;
    return nullptr;
}

// The failure line is there, whole, inside its bubble and clear of everything else the note
// and the row show; the outcome strip says the same.
void check_failure_line(WindowDriver& ui, const QString& label, const QString& text, bool strip) {
    Findings& f = ui.findings();
    QQuickItem* row = voice_row(ui);
    if (!f.check(row != nullptr, label + ": no voice note shows")) return;
    QQuickItem* line = child_named(ui, row, QStringLiteral("voiceTranscriptFailure"));
    if (!f.check(line && shown(line), label + ": the voice note shows no failure line")) return;
    f.check(text_of(line) == text, label + ": the failure line reads \"" + text_of(line) + "\"");
    f.check(line->property("truncated").toBool() == false, label + ": the failure line is cut");
    f.check(line->property("contentHeight").toReal() <= line->height() + 0.5 &&
                line->property("contentWidth").toReal() <= line->width() + 0.5,
            label + ": the failure line runs out of its box");
    QQuickItem* bubble = ui.bubble_of(row);
    const QRectF l = scene_rect(line);
    if (bubble) f.check(scene_rect(bubble).contains(l), label + ": the failure line sticks out of its bubble");
    for (const char* name : {"voicePlay", "voiceWaveform", "voiceLabel", "voiceDuration", "voiceSpeed", "metadataTime",
                             "voiceTranscript"}) {
        QQuickItem* other = child_named(ui, row, QString::fromLatin1(name));
        if (other && shown(other))
            f.check(!scene_rect(other).intersects(l), label + ": the failure line overlaps " + QString::fromLatin1(name));
    }
    if (strip) {
        QQuickItem* notice = find_item(ui.window(), QStringLiteral("outcomeText"));
        f.check(notice && shown(notice) && text_of(notice) == text,
                label + ": the outcome strip does not say \"" + text + "\"");
    }
    ui.check_window(label);
}

// Picks "Распознать речь" from the note's action menu; false when the entry never showed.
bool pick_transcribe(WindowDriver& ui) {
    QQuickItem* row = voice_row(ui);
    if (!row) return false;
    ui.click_shown(ui.bubble_of(row), ui.timeline(), Qt::RightButton);
    QQuickItem* entry = nullptr;
    ui.until([&] { return (entry = transcription_menu_entry(ui, QStringLiteral("transcribe"))) && shown(entry); }, 5000);
    if (!entry || !shown(entry)) return false;
    ui.settle();
    ui.click(entry);
    return true;
}

QQuickItem* shown_line(WindowDriver& ui, const QString& name) {
    QQuickItem* row = voice_row(ui);
    QQuickItem* line = row ? child_named(ui, row, name) : nullptr;
    return line && shown(line) ? line : nullptr;
}

// A switch of language reaches what is already on screen at once: the outcome strip, a call
// banner and the note's failure line, and back.
void check_switch_reaches_what_is_shown(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    backend->setProperty("call_state", QStringLiteral("Нет активного звонка"));
    backend->setProperty("call_detail", QStringLiteral("Аудиосвязь не установилась: нет сетевого пути к собеседнику"));
    backend->setProperty("call_phase", QStringLiteral("network_error"));
    ui.settle();
    ui.shot(QStringLiteral("transcription-02b-switch-before"));
    const auto reads = [&](const char* name) {
        QQuickItem* item = ui.item(QString::fromLatin1(name));
        return item && shown(item) ? text_of(item) : QStringLiteral("(not shown)");
    };
    struct Expected {
        const char* item;
        QString ru, en;
    };
    const Expected expected[] = {
        {"outcomeText", kNoRussian, kNoRussianEnglish},
        {"callTitle", QStringLiteral("Ошибка соединения"), QStringLiteral("Connection error")},
        {"callSubtitle", QStringLiteral("Аудиосвязь не установилась: нет сетевого пути к собеседнику"),
         QStringLiteral("No audio connection: there is no network path to the other person")},
    };
    for (const auto& [language, label] : {std::pair{"en", "after the switch"}, std::pair{"ru", "after switching back"}}) {
        QMetaObject::invokeMethod(backend, "update_language", Q_ARG(QString, QString::fromLatin1(language)));
        ui.settle();
        for (const Expected& e : expected) {
            const QString& want = QString::fromLatin1(language) == u"en" ? e.en : e.ru;
            f.check(reads(e.item) == want, QString::fromLatin1(label) + ": " + e.item + " reads \"" + reads(e.item) +
                                               "\", not \"" + want + "\"");
        }
        check_failure_line(ui, QString::fromLatin1(label), QString::fromLatin1(language) == u"en" ? kNoRussianEnglish : kNoRussian,
                           true);
        if (QString::fromLatin1(language) == u"en") ui.shot(QStringLiteral("transcription-02c-switch-after"));
    }
    backend->setProperty("call_phase", QStringLiteral("idle"));
    backend->setProperty("call_detail", QString());
    ui.settle();
}

// Another attempt after the failure: the note says it runs from the click on, the old reason
// gone at once, until the engine (held back here) answers again. Then a first use that must
// fetch the model shows that stage before its own failure (no model server answers here).
void check_second_attempt(WindowDriver& ui) {
    Findings& f = ui.findings();
    const fs::path asr = fs::path(qEnvironmentVariable("LOCALAPPDATA").toStdString()) / "Quoralin" / "asr";
    const fs::path release = asr / "release";
    std::error_code ec;
    fs::rename(asr / "whisper-cli", asr / "whisper-cli.real", ec);
    {
        std::ofstream script(asr / "whisper-cli");
        script << "#!/bin/sh\nwhile [ ! -e '" << release.string() << "' ]; do sleep 0.05; done\nexec '"
               << (asr / "whisper-cli.real").string() << "' \"$@\"\n";
    }
    fs::permissions(asr / "whisper-cli", fs::perms::owner_all, ec);
    if (!f.check(!ec, "cannot hold the engine back: " + QString::fromStdString(ec.message()))) return;

    if (!f.check(pick_transcribe(ui), "the voice note's menu has no \"Распознать речь\" again")) return;
    QQuickItem* progress = nullptr;
    f.check(ui.until([&] { return (progress = shown_line(ui, QStringLiteral("voiceTranscriptProgress"))) != nullptr; }, 5000),
            "a new attempt shows nothing on the note");
    if (progress) f.check(text_of(progress) == QStringLiteral("Распознаём речь…"), "the note reads \"" + text_of(progress) + "\"");
    f.check(!shown_line(ui, QStringLiteral("voiceTranscriptFailure")), "the old failure stays while a new attempt runs");
    ui.settle();
    ui.check_window(QStringLiteral("transcribing"));
    ui.shot(QStringLiteral("transcription-06-transcribing"));
    ui.theme(QStringLiteral("light"));
    ui.resize(780, 520);
    ui.settle();
    f.check(shown_line(ui, QStringLiteral("voiceTranscriptProgress")) != nullptr, "the compact window hides the progress");
    ui.check_window(QStringLiteral("transcribing, compact, light"));
    ui.shot(QStringLiteral("transcription-07-transcribing-compact-light"));
    ui.theme(QStringLiteral("dark"));
    ui.resize(1180, 760);
    ui.settle();
    std::ofstream(release).put('1');
    f.check(ui.until([&] { return shown_line(ui, QStringLiteral("voiceTranscriptFailure")) != nullptr &&
                                  !shown_line(ui, QStringLiteral("voiceTranscriptProgress")); },
                     kRecognitionLimitMs),
            "the attempt's own outcome does not show");
    ui.settle();
    check_failure_line(ui, QStringLiteral("second attempt"), kNoRussian, false);

    // Without a model the attempt fetches it first, and says so.
    fs::remove(asr.parent_path() / "models" / "ggml-tiny.bin", ec);
    QStringList seen;
    QQuickItem* line = child_named(ui, voice_row(ui), QStringLiteral("voiceTranscriptProgress"));
    if (!f.check(line != nullptr, "the note has no progress line")) return;
    const auto watch = QObject::connect(line, &QQuickItem::visibleChanged, line, [&] {
        if (line->isVisible()) seen << text_of(line);
    });
    if (!f.check(pick_transcribe(ui), "the voice note's menu has no \"Распознать речь\" a third time")) return;
    f.check(ui.until([&] { return shown_line(ui, QStringLiteral("voiceTranscriptFailure")) != nullptr &&
                                  !shown_line(ui, QStringLiteral("voiceTranscriptProgress")); },
                     kRecognitionLimitMs),
            "the model's failed download does not show");
    QObject::disconnect(watch);
    f.check(seen.contains(QStringLiteral("Загружаем распознавание речи…")),
            "the model's download did not show on the note: " + seen.join(", "));
    ui.settle();
}

}  // namespace

Status prepare_transcription_folder(const fs::path& folder, const fs::path& engine, const fs::path& model) {
    // The newest message of the chat: a quiet voice note from the peer, decrypted in the cache.
    if (auto added = add_received_voice_notes(folder, {{kNote, SeedFolder::id(0x7A5E02), 16000,
                                                         std::vector<std::int16_t>(32000, 0)}});
        !added)
        return added;
    // The engine and its model where the installers put them.
    if (auto s = copy_into(engine, folder / "asr" / "whisper-cli"); !s) return s;
    if (auto s = copy_into(model, folder / "models" / "ggml-tiny.bin"); !s) return s;
    return {};
}

void run_transcription_scenario(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("message_count").toInt() > 0; }, 10000);
    ui.theme(QStringLiteral("dark"));
    ui.resize(1180, 760);
    backend->setProperty("language", QStringLiteral("ru"));
    ui.open_chat(QString::fromStdString(kRichChat));
    ui.settle();
    QQuickItem* row = voice_row(ui);
    if (!f.check(row != nullptr, "the seeded voice note does not show")) return;
    f.check(!child_named(ui, row, QStringLiteral("voiceTranscriptFailure")) ||
                !shown(child_named(ui, row, QStringLiteral("voiceTranscriptFailure"))),
            "a failure line shows before any transcription");
    ui.shot(QStringLiteral("transcription-01-note"));

    // "Распознать речь" from the note's action menu.
    ui.click_shown(ui.bubble_of(row), ui.timeline(), Qt::RightButton);
    QQuickItem* entry = nullptr;
    ui.until([&] { return (entry = transcription_menu_entry(ui, QStringLiteral("transcribe"))) && shown(entry); }, 5000);
    if (!f.check(entry && shown(entry), "the voice note's menu has no \"Распознать речь\"")) return;
    f.check(text_of(entry) == QStringLiteral("Распознать речь") || entry->property("text").toString() == "Распознать речь",
            "the menu entry reads \"" + entry->property("text").toString() + "\"");
    ui.settle();
    ui.click(entry);
    f.check(ui.until(
                [&] {
                    QQuickItem* r = voice_row(ui);
                    QQuickItem* line = r ? child_named(ui, r, QStringLiteral("voiceTranscriptFailure")) : nullptr;
                    return line && shown(line);
                },
                kRecognitionLimitMs),
            "the failed recognition shows nothing on the note");
    ui.settle();
    check_failure_line(ui, QStringLiteral("ru failure"), kNoRussian, true);
    f.check(backend->property("status").toString() == kNoRussian,
            "the status reads \"" + backend->property("status").toString() + "\"");
    ui.shot(QStringLiteral("transcription-02-failure-ru"));
    check_switch_reaches_what_is_shown(ui);

    // Still on the note once the view is built again (another chat, and back) and the outcome
    // strip has gone; and in the English window, in English.
    ui.open_chat(QString::fromStdString(kGroupChat));
    ui.settle();
    ui.open_chat(QString::fromStdString(kRichChat));
    // The pointer goes to the chat, as a reader's does: left on the list, it keeps a row's tooltip up.
    ui.hover(ui.timeline());
    ui.settle();
    check_failure_line(ui, QStringLiteral("ru failure after reopening"), kNoRussian, false);
    QMetaObject::invokeMethod(backend, "update_language", Q_ARG(QString, QStringLiteral("en")));
    ui.settle();
    check_failure_line(ui, QStringLiteral("en failure"), kNoRussianEnglish, false);
    ui.shot(QStringLiteral("transcription-03-failure-en"));
    ui.theme(QStringLiteral("light"));
    ui.settle();
    check_failure_line(ui, QStringLiteral("en failure light"), kNoRussianEnglish, false);
    ui.shot(QStringLiteral("transcription-04-failure-en-light"));
    ui.resize(780, 520);
    ui.settle();
    check_failure_line(ui, QStringLiteral("en failure compact"), kNoRussianEnglish, false);
    ui.shot(QStringLiteral("transcription-05-failure-compact"));
    QMetaObject::invokeMethod(backend, "update_language", Q_ARG(QString, QStringLiteral("ru")));
    ui.theme(QStringLiteral("dark"));
    ui.resize(1180, 760);
    ui.settle();
    check_second_attempt(ui);
}

}  // namespace quoralin::testing
