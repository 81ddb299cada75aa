// The settings panel, every page, the profile editor and the devices popup of the seeded
// window, in both themes and both languages, and once more in the smallest window.
#include <QQuickItem>
#include <QString>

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
