// The safety code as the two people of a direct chat compare it: each window shows it in the
// chat menu under its label, whole, at both sizes and in both themes, and the two are the same.
#include <QFile>
#include <QRegularExpression>

#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

constexpr int kCodeWaitMs = 60000;

// Opens the chat menu, checks the code's block as a person reads it and answers the code shown.
QString code_in_menu(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    ui.click(ui.item(QStringLiteral("menuMouse")));
    QQuickItem* code = nullptr;
    QQuickItem* title = nullptr;
    ui.until(
        [&] {
            code = find_item(ui.window(), QStringLiteral("safetyCodeText"));
            title = find_item(ui.window(), QStringLiteral("safetyCodeLabel"));
            return code && title && shown(code) && shown(title);
        },
        3000);
    ui.settle();
    QString shown_code;
    if (f.check(code && title && shown(code) && shown(title), label + ": the chat menu shows no safety code")) {
        f.check(text_of(title) == QStringLiteral("Код безопасности"), label + ": the code's label is " + text_of(title));
        shown_code = text_of(code);
        f.check(QRegularExpression(QStringLiteral("^[0-9a-f]{4}( [0-9a-f]{4}){5}$")).match(shown_code).hasMatch(),
                label + ": the code reads \"" + shown_code + "\"");
        const QRectF a = scene_rect(title), b = scene_rect(code);
        f.check(!a.intersects(b) && a.bottom() <= b.top(), label + ": the label and the code overlap");
        f.check(QRectF(0, 0, ui.window()->width(), ui.window()->height()).contains(b), label + ": the code leaves the window");
        // One line: the six groups read as one code.
        f.check(code->property("lineCount").toInt() == 1, label + ": the code breaks over lines");
    }
    ui.check_window(label);
    return shown_code;
}

void close_menu(WindowDriver& ui, const QString& label) {
    ui.key(Qt::Key_Escape);
    ui.findings().check(ui.until([&] {
                            QQuickItem* code = find_item(ui.window(), QStringLiteral("safetyCodeText"));
                            return !code || !shown(code);
                        }, 3000),
                        label + ": the chat menu did not close");
    ui.settle();
}

}  // namespace

QString check_safety_code(WindowDriver& ui, const QString& role) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    if (!f.check(ui.until([&] { return !backend->property("safety_code").toString().isEmpty(); }, kCodeWaitMs),
                 role + ": no safety code after the first message"))
        return {};
    QString code;
    const struct {
        int width, height;
        const char* theme;
    } looks[] = {{780, 520, "light"}, {1180, 760, "dark"}, {1180, 760, "light"}};
    for (const auto& look : looks) {
        const QString label = QStringLiteral("%1 safety code %2x%3 %4").arg(role).arg(look.width).arg(look.height).arg(look.theme);
        ui.resize(look.width, look.height);
        ui.theme(QString::fromLatin1(look.theme));
        const QString shown_code = code_in_menu(ui, label);
        f.check(code.isEmpty() || shown_code == code, label + ": the code changed to " + shown_code);
        if (code.isEmpty()) code = shown_code;
        ui.shot(QStringLiteral("safety-%1-%2x%3-%4").arg(role).arg(look.width).arg(look.height).arg(look.theme));
        close_menu(ui, label);
    }
    f.check(code == backend->property("safety_code").toString(), role + ": the menu shows another code than the backend's");
    return code;
}

}  // namespace quoralin::testing
