// The settings panel, every page, the profile editor and the devices popup of the seeded
// window, in both themes and both languages, and once more in the smallest window.
#include <QQuickItem>
#include <QString>

#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

const char* const kPages[] = {"profile", "notifications", "privacy", "chats", "storage", "devices", "about"};

bool shown_popup(WindowDriver& ui, const char* name) {
    const QVariant popup = ui.root()->property(name);
    QObject* object = popup.value<QObject*>();
    return object && object->property("opened").toBool();
}

// `pages_fit`: every page shows whole; in a low window they scroll, which the generic text
// checks do not follow through the scrolling content, so there they only take screenshots.
void walk_settings(WindowDriver& ui, const QString& label, bool pages_fit) {
    Findings& f = ui.findings();
    ui.click(ui.item(QStringLiteral("rail_settings")));
    f.check(ui.until([&] { return shown_popup(ui, "settingsPopup"); }, 3000),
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
            // Escape closes the editor alone; its buttons may be scrolled out of a low window.
            ui.key(Qt::Key_Escape);
            ui.settle();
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
    ui.until([&] {
        QObject* settings = ui.root()->property("settingsPopup").value<QObject*>();
        return settings && !settings->property("visible").toBool();
    }, 3000);
    ui.settle();
    f.check(shown_popup(ui, "devicesPopup"), label + ": the devices popup did not open");
    f.check(!shown_popup(ui, "settingsPopup"), label + ": the settings stayed open beside the devices popup");
    ui.check_window(label + " devices popup");
    ui.shot(label + "-devices");
    ui.click(ui.item(QStringLiteral("devicesClose")));
    ui.settle();
    // The profile button opens the panel on the profile page.
    ui.click(ui.item(QStringLiteral("railProfile")));
    ui.until([&] { return shown_popup(ui, "settingsPopup"); }, 3000);
    ui.settle();
    f.check(ui.item(QStringLiteral("profileEdit")) && ui.item(QStringLiteral("profileEdit"))->isVisible(),
            label + ": the profile button did not show the profile page");
    ui.key(Qt::Key_Escape);
    f.check(ui.until([&] { return !shown_popup(ui, "settingsPopup"); }, 3000), label + ": Escape left the settings open");
    ui.settle();
}

}  // namespace

void run_settings_scenario(WindowDriver& ui) {
    ui.resize(1180, 760);
    for (const QString& language : {QStringLiteral("ru"), QStringLiteral("en")}) {
        QMetaObject::invokeMethod(ui.backend(), "update_language", Q_ARG(QString, language));
        for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
            ui.theme(theme);
            walk_settings(ui, language + "-" + theme, true);
        }
    }
    QMetaObject::invokeMethod(ui.backend(), "update_language", Q_ARG(QString, QStringLiteral("ru")));
    ui.theme(QStringLiteral("dark"));
    // The smallest window: the editor and the devices popup shrink with it.
    ui.resize(780, 520);
    walk_settings(ui, QStringLiteral("compact-ru-dark"), false);
}

}  // namespace quoralin::testing
