// Desktop toasts: their two lines and the two notification preferences.
#include <gtest/gtest.h>

#include <mutex>

#include "backend/desktop_toast.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

TEST(Toast, LinesForMessagesAndCalls) {
    const std::string long_text = std::string(499, 'a') + "я";
    auto message = backend::toast_lines("Борис", long_text, false, true);
    EXPECT_EQ(message.title, "Борис");
    EXPECT_EQ(message.body, std::string(180, 'a'));
    auto wide = backend::toast_lines("Борис", "жжжжж", false, true);
    EXPECT_EQ(wide.body, "жжжжж");
    auto call = backend::toast_lines("Борис", "{\"call_id\":1}", true, true);
    EXPECT_EQ(call.title, "Входящий звонок · Борис");
    EXPECT_EQ(call.body, "Откройте Quoralin, чтобы ответить");
    EXPECT_EQ(backend::toast_lines("Борис", "секрет", false, false).body, "Новое сообщение");
}

// Collects what would be shown.
class Sink {
public:
    Sink() {
        backend::set_toast_sink([this](const backend::ToastLines& lines) {
            std::lock_guard lock(m_);
            shown_.push_back(lines);
        });
    }
    ~Sink() { backend::set_toast_sink({}); }
    std::vector<backend::ToastLines> shown() {
        std::lock_guard lock(m_);
        return shown_;
    }

private:
    std::mutex m_;
    std::vector<backend::ToastLines> shown_;
};

TEST(Toast, PreferencesAsStoredDecide) {
    const struct {
        const char* name;
        std::optional<std::string> enabled, previews;
        const char* kind;
        std::optional<std::string> body;
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, "text", "секрет"},
        {"off", "0", std::nullopt, "text", std::nullopt},
        {"no previews", "1", "false", "text", "Новое сообщение"},
        {"call despite no previews", std::nullopt, "0", "call_offer", "Откройте Quoralin, чтобы ответить"},
        {"kind differs in case", std::nullopt, std::nullopt, "Call_Offer", "секрет"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeededStore s;
        if (c.enabled) s.set_meta("notifications_enabled", *c.enabled);
        if (c.previews) s.set_meta("notification_previews", *c.previews);
        Sink sink;
        const bool started = backend::announce_notification_event(s.db(), "Борис", "секрет", c.kind);
        EXPECT_EQ(started, c.body.has_value());
        if (!started) continue;
        ASSERT_TRUE(process_events_until([&] { return !sink.shown().empty(); }));
        EXPECT_EQ(sink.shown().front().body, *c.body);
    }
}

}  // namespace
