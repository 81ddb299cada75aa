// The settings panel, every page, the profile editor and the devices popup of the seeded
// window, in both themes and both languages, and once more in the smallest window, where the
// editor still saves with its own button. A tool tip never stays over a dialog opened under it.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QString>
#include <QTest>

#include <cmath>

#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

const char* const kPages[] = {"profile", "notifications", "privacy", "chats", "storage", "devices", "about"};

// Popups slide in and out; on a loaded machine a slide can take seconds of wall time. The waits
// end as soon as the popup is there, so only a failing run waits this long.
constexpr int kSlideLimitMs = 10000;

QObject* popup(WindowDriver& ui, const char* name) { return ui.root()->property(name).value<QObject*>(); }

// Fully open: shown and its entering slide over.
bool shown_popup(WindowDriver& ui, const char* name) {
    QObject* object = popup(ui, name);
    return object && object->property("opened").toBool();
}

// Fully closed: a popup sliding out is still there and, being modal, still takes the clicks
// meant for the window under it. One never opened is not made yet.
bool gone_popup(WindowDriver& ui, const char* name) {
    QObject* object = popup(ui, name);
    return !object || !object->property("visible").toBool();
}

QObject* profile_editor(WindowDriver& ui) {
    QObject* settings = popup(ui, "settingsPopup");
    QObject* panel = settings ? settings->property("panel").value<QObject*>() : nullptr;
    return panel ? panel->property("editProfile").value<QObject*>() : nullptr;
}

// The editor's buttons lie inside the window and are not scrolled away, however low the window;
// with `save` a changed name is saved with a click on "Сохранить", which closes the editor.
void check_editor_buttons(WindowDriver& ui, const QString& label, bool save) {
    Findings& f = ui.findings();
    const QRectF window(0, 0, ui.window()->width(), ui.window()->height());
    QQuickItem* save_button = nullptr;
    for (const char* name : {"profileCancel", "profileSave"}) {
        QQuickItem* button = ui.item(QString::fromLatin1(name));
        if (!button) return;
        const QRectF r = scene_rect(button);
        QRectF seen = r & window;
        for (QQuickItem* i = button->parentItem(); i; i = i->parentItem())
            if (i->clip()) seen &= scene_rect(i);
        f.check(shown(button) && seen == r,
                label + ": the editor's button \"" + button->property("text").toString() +
                    QStringLiteral("\" at (%1,%2 %3x%4) is not whole in the %5x%6 window")
                        .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).arg(window.width()).arg(window.height()));
        save_button = button;
    }
    if (!save) return;
    QObject* editor = profile_editor(ui);
    QQuickItem* name = ui.item(QStringLiteral("profileNameField"));
    if (!editor || !name) return;
    ui.click(name);
    ui.key(Qt::Key_End);
    ui.type(QStringLiteral(" К."));
    const QString wanted = name->property("text").toString().trimmed();
    ui.settle();
    ui.shot(label + "-profile-editor-typed");
    ui.click(save_button);
    f.check(ui.until([&] { return !editor->property("visible").toBool(); }, kSlideLimitMs),
            label + ": a click on Сохранить left the editor open: " + ui.backend()->property("status").toString());
    f.check(ui.backend()->property("display_name").toString() == wanted,
            label + ": the saved name is \"" + ui.backend()->property("display_name").toString() + "\", not \"" +
                wanted + "\"");
    ui.settle();
}

// A username the backend refuses keeps the editor open with the reason, worded in the
// window's language; the typed name is then dropped with Escape's cancel of the field.
void check_refused_username(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    QQuickItem* field = ui.item(QStringLiteral("profileUsernameField"));
    QQuickItem* save = ui.item(QStringLiteral("profileSave"));
    if (!field || !save) return;
    const QString kept = field->property("text").toString();
    ui.click(field);
    ui.key(Qt::Key_A, Qt::ControlModifier);
    ui.type(QStringLiteral("анна"));
    ui.click(save);
    QQuickItem* reason = ui.item(QStringLiteral("profileError"));
    f.check(reason && ui.until([&] { return shown(reason); }, 5000), label + ": a refused username shows no reason");
    ui.settle();
    if (reason)
        f.check(text_of(reason) == (ui.backend()->property("language").toString() == u"en"
                                        ? QStringLiteral("Username: Latin letters, digits and _ only")
                                        : QStringLiteral("Имя пользователя: только латиница, цифры и _")),
                label + ": the refusal reads \"" + text_of(reason) + "\"");
    ui.check_window(label + " profile editor, username refused");
    ui.shot(label + "-profile-editor-refused");
    field->setProperty("text", kept);
    ui.settle();
}

// `pages_fit`: every page shows whole; in a low window they scroll, which the generic text
// checks do not follow through the scrolling content, so there they only take screenshots.
void walk_settings(WindowDriver& ui, const QString& label, bool pages_fit) {
    Findings& f = ui.findings();
    f.check(ui.until([&] { return gone_popup(ui, "settingsPopup") && gone_popup(ui, "devicesPopup"); }, kSlideLimitMs),
            label + ": a popup of the last walk is still on the window");
    ui.click(ui.item(QStringLiteral("rail_settings")));
    f.check(ui.until([&] { return shown_popup(ui, "settingsPopup"); }, kSlideLimitMs),
            label + ": the rail's settings button opened nothing");
    ui.settle();
    ui.check_window(label + " settings overview");
    ui.shot(label + "-settings-overview");
    for (const char* page : kPages) {
        const QString key = QString::fromLatin1(page);
        ui.click(ui.item("settingsNav_" + key));
        ui.settle();
        if (pages_fit) ui.check_window(label + " settings " + key);
        ui.shot(label + "-settings-" + key);
        if (key == "profile") {
            ui.click(ui.item(QStringLiteral("profileEdit")));
            ui.settle();
            if (pages_fit) ui.check_window(label + " profile editor");
            ui.shot(label + "-profile-editor");
            if (pages_fit) check_refused_username(ui, label);
            check_editor_buttons(ui, label, !pages_fit);
            // Escape closes the editor alone.
            if (QObject* editor = profile_editor(ui); editor && editor->property("visible").toBool()) {
                ui.key(Qt::Key_Escape);
                ui.settle();
            }
        }
        if (key == "devices") continue;
        ui.click(ui.item(QStringLiteral("settingsBack")));
        ui.settle();
    }
    // The devices page hands over to the devices popup.
    ui.click(ui.item(QStringLiteral("settingsNav_devices")));
    ui.settle();
    ui.click(ui.item(QStringLiteral("openDevices")));
    // The settings slide out beside the devices popup.
    ui.until([&] { return gone_popup(ui, "settingsPopup") && shown_popup(ui, "devicesPopup"); }, kSlideLimitMs);
    ui.settle();
    f.check(shown_popup(ui, "devicesPopup"), label + ": the devices popup did not open");
    f.check(!shown_popup(ui, "settingsPopup"), label + ": the settings stayed open beside the devices popup");
    ui.check_window(label + " devices popup");
    ui.shot(label + "-devices");
    ui.click(ui.item(QStringLiteral("devicesClose")));
    f.check(ui.until([&] { return gone_popup(ui, "devicesPopup"); }, kSlideLimitMs),
            label + ": the devices popup did not close");
    ui.settle();
    // The profile button opens the panel on the profile page.
    ui.click(ui.item(QStringLiteral("railProfile")));
    ui.until([&] { return shown_popup(ui, "settingsPopup"); }, kSlideLimitMs);
    ui.settle();
    f.check(ui.item(QStringLiteral("profileEdit")) && ui.item(QStringLiteral("profileEdit"))->isVisible(),
            label + ": the profile button did not show the profile page");
    ui.key(Qt::Key_Escape);
    f.check(ui.until([&] { return gone_popup(ui, "settingsPopup"); }, kSlideLimitMs),
            label + ": Escape left the settings open");
    ui.settle();
}

bool tool_tip_shows(WindowDriver& ui, const QString& text) {
    for (QObject* tip : shown_tool_tips(ui.root()))
        if (tip->property("text").toString() == text) return true;
    return false;
}

QObject* open_file_dialog(WindowDriver& ui) {
    QObject* dialog = nullptr;
    ui.until(
        [&] {
            for (QObject* p : open_popups(ui.root()))
                if (p->inherits("QQuickFileDialogImpl")) dialog = p;
            return dialog != nullptr;
        },
        kSlideLimitMs);
    return dialog;
}

void close_file_dialog(WindowDriver& ui, QObject* dialog, const QString& label) {
    QMetaObject::invokeMethod(dialog, "reject");
    ui.findings().check(ui.until([&] { return !dialog->property("visible").toBool(); }, kSlideLimitMs),
                        label + ": the file dialog did not close");
    QTest::mouseMove(ui.window(), QPoint(ui.window()->width() / 2, 10));
    ui.settle();
}

// The paperclip opens the file dialog under the pointer. Its tool tip neither stays once the
// dialog is open nor shows when its delay runs out with the dialog open.
void check_tool_tip_under_dialog(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    QQuickItem* attach = ui.item(QStringLiteral("attachMouse"));
    if (!attach) return;
    const QString tip = attach->property("accessibleName").toString();
    ui.hover(attach);
    if (!f.check(ui.until([&] { return tool_tip_shows(ui, tip); }, 5000), label + ": the paperclip shows no tool tip"))
        return;
    ui.shot(label + "-attach-tool-tip");
    ui.click(attach);
    QObject* dialog = open_file_dialog(ui);
    if (!f.check(dialog != nullptr, label + ": the paperclip opened no file dialog")) return;
    ui.settle();
    ui.shot(label + "-attach-dialog");
    check_tool_tips(f, ui.root());
    close_file_dialog(ui, dialog, label);

    // Clicked before the tool tip showed: its delay ends under the dialog. The wait ends as soon
    // as a tool tip shows, so only a failing run sees one; a passing run waits it out.
    ui.hover(attach);
    ui.click(attach);
    if (!f.check((dialog = open_file_dialog(ui)) != nullptr, label + ": the paperclip opened no file dialog")) return;
    ui.until([&] { return !shown_tool_tips(ui.root()).empty(); }, 3000);
    ui.settle();
    ui.shot(label + "-attach-dialog-delayed");
    check_tool_tips(f, ui.root());
    close_file_dialog(ui, dialog, label);
}

double lightness(const QColor& c) { return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF(); }

// The theme changed on the appearance page itself, dark and back to the system's (light here):
// the volume slider is drawn in the theme shown, as the page around it is.
void check_slider_follows_theme(WindowDriver& ui) {
    Findings& f = ui.findings();
    ui.until([&] { return gone_popup(ui, "settingsPopup") && gone_popup(ui, "devicesPopup"); }, kSlideLimitMs);
    ui.settle();
    ui.click(ui.item(QStringLiteral("rail_settings")));
    if (!f.check(ui.until([&] { return shown_popup(ui, "settingsPopup"); }, kSlideLimitMs),
                 "the rail's settings button opened nothing"))
        return;
    ui.settle();
    // The panel opens on the page last shown: back to its overview first.
    if (QQuickItem* back = find_item(ui.window(), QStringLiteral("settingsBack")); back && shown(back)) {
        ui.click(back);
        ui.settle();
    }
    ui.click(ui.item(QStringLiteral("settingsNav_chats")));
    ui.settle();
    QQuickItem* slider = ui.item(QStringLiteral("volumeSlider"));
    if (!f.check(slider != nullptr, "the appearance page shows no volume slider")) return;
    for (const char* theme : {"theme_light", "theme_dark", "theme_system"}) {
        ui.click(ui.item(QString::fromLatin1(theme)));
        ui.settle();
        const bool dark = ui.root()->property("darkTheme").toBool();
        const QImage image = ui.window()->grabWindow();
        const qreal ratio = image.devicePixelRatio();
        const QColor page = ui.root()->property("surface1").value<QColor>();
        const auto at = [&](QQuickItem* item) {
            const QPointF p = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)) * ratio;
            return image.pixelColor(p.toPoint());
        };
        auto* handle = slider->property("handle").value<QQuickItem*>();
        auto* track = slider->property("background").value<QQuickItem*>();
        if (!f.check(handle && track, "the volume slider has no handle or track")) return;
        const QString what = QStringLiteral("after %1 the volume slider").arg(QString::fromLatin1(theme));
        // The handle is as light or as dark as the page it sits on.
        f.check(std::abs(lightness(at(handle)) - lightness(page)) < 0.35,
                what + QStringLiteral("'s handle is %1 on a %2 page").arg(at(handle).name(), page.name()));
        f.check(dark == (lightness(page) < 0.5), what + ": the page is " + page.name());
        ui.shot(QStringLiteral("slider-after-%1").arg(QString::fromLatin1(theme)));
    }
    ui.key(Qt::Key_Escape);
    ui.until([&] { return gone_popup(ui, "settingsPopup"); }, kSlideLimitMs);
    ui.settle();
}

}  // namespace

void run_settings_scenario(WindowDriver& ui) {
    ui.resize(1180, 760);
    check_tool_tip_under_dialog(ui, QStringLiteral("wide"));
    for (const QString& language : {QStringLiteral("ru"), QStringLiteral("en")}) {
        QMetaObject::invokeMethod(ui.backend(), "update_language", Q_ARG(QString, language));
        for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
            ui.theme(theme);
            walk_settings(ui, language + "-" + theme, true);
        }
    }
    QMetaObject::invokeMethod(ui.backend(), "update_language", Q_ARG(QString, QStringLiteral("ru")));
    check_slider_follows_theme(ui);
    ui.theme(QStringLiteral("dark"));
    // The smallest window: the editor and the devices popup shrink with it.
    ui.resize(780, 520);
    check_tool_tip_under_dialog(ui, QStringLiteral("compact"));
    walk_settings(ui, QStringLiteral("compact-ru-dark"), false);
}

}  // namespace quoralin::testing
