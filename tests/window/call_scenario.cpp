// The call layer and the call strip of the seeded window in the states a call passes, at both
// sizes and in both languages: the backend's call properties are set as its call operations
// set them, and the window is checked and photographed as a person sees it.
#include <QQuickItem>
#include <QString>
#include <QVariant>

#include "window_content.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {

namespace {

struct CallState {
    const char* name;
    bool active;
    bool incoming;
    const char* phase;
    const char* state;
    const char* detail;
    bool peer_speaking;
};

constexpr CallState kStates[] = {
    {"dialing", true, false, "dialing", "Вызываем собеседника…", "Ожидаем ответа собеседника", false},
    {"incoming", false, true, "incoming", "Нет активного звонка", "", false},
    {"connected", true, false, "connected", "Соединение установлено", "Защищённый аудиоканал активен", true},
    {"ended", false, false, "ended", "Собеседник завершил звонок", "Собеседник завершил защищённый звонок", false},
};

void set_call(QObject* backend, const CallState& s) {
    backend->setProperty("call_active", s.active);
    backend->setProperty("incoming_call", s.incoming);
    backend->setProperty("call_phase", QString::fromUtf8(s.phase));
    backend->setProperty("call_state", QString::fromUtf8(s.state));
    backend->setProperty("call_detail", QString::fromUtf8(s.detail));
    backend->setProperty("call_peer_speaking", s.peer_speaking);
}

QQuickItem* call_layer(WindowDriver& ui) { return ui.root()->property("callLayer").value<QQuickItem*>(); }

}  // namespace

void run_call_scenario(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("message_count").toInt() > 0; }, 10000);
    ui.theme(QStringLiteral("dark"));
    const struct {
        int width, height;
    } sizes[] = {{1180, 760}, {780, 520}};
    for (const auto& size : sizes) {
        ui.resize(size.width, size.height);
        ui.open_chat(QString::fromStdString(kRichChat));
        for (const QString& language : {QStringLiteral("ru"), QStringLiteral("en")}) {
            backend->setProperty("language", language);
            const QString label = QString::number(size.width) + "x" + QString::number(size.height) + "-" + language;
            for (const CallState& s : kStates) {
                set_call(backend, s);
                ui.settle();
                const QString what = label + " call " + s.name;
                QQuickItem* layer = call_layer(ui);
                const bool layer_expected = s.active || s.incoming;
                f.check(layer_expected == (layer && shown(layer)), what + ": the call layer shows " +
                                                                       (layer_expected ? "not" : "where it should not"));
                ui.check_window(what);
                if (layer_expected && layer) {
                    QQuickItem* card = layer->property("card").value<QQuickItem*>();
                    // A person looks at the card; the pointer left on the chat list would keep
                    // its row's tooltip up.
                    if (card) ui.hover(card);
                    QQuickItem* controls = layer->property("controls").value<QQuickItem*>();
                    if (card && controls)
                        f.check(scene_rect(card).contains(scene_rect(controls)),
                                what + ": the call controls run off the card");
                }
                ui.shot(label + "-call-" + s.name);
            }
            CallState idle{"idle", false, false, "idle", "Нет активного звонка", "", false};
            set_call(backend, idle);
            ui.settle();
        }
    }
    backend->setProperty("language", QStringLiteral("ru"));
}

}  // namespace quoralin::testing
