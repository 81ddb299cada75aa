// Desktop toasts: their two lines and their thread.
#include <gtest/gtest.h>

#include <mutex>

#include "quoralin/backend/desktop_toast.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

TEST(Toast, LinesForMessagesAndCalls) {
    // The last letter takes two bytes in UTF-8, so this is 500 characters in 501 bytes; the
    // expected body keeps just the first 180, with no ellipsis added.
    const std::string long_text = std::string(499, 'a') + "я";
    auto message = backend::toast_lines("Борис", long_text, false);
    EXPECT_EQ(message.title, "Борис");
    EXPECT_EQ(message.body, std::string(180, 'a'));
    auto wide = backend::toast_lines("Борис", "жжжжж", false);
    EXPECT_EQ(wide.body, "жжжжж");
    // With the call flag set, the JSON payload must not reach the body; a fixed prompt replaces
    // it, and the name moves behind a call prefix in the title.
    auto call = backend::toast_lines("Борис", "{\"call_id\":1}", true);
    EXPECT_EQ(call.title, "Входящий звонок · Борис");
    EXPECT_EQ(call.body, "Откройте Quoralin, чтобы ответить");
}

TEST(Toast, LinesInTheChosenLanguage) {
    // The language applies to the sender name too: the group prefix is translated while its id
    // stays as it is.
    auto call = backend::toast_lines("Группа 00ff00ff", "", true, "en");
    EXPECT_EQ(call.title, "Incoming call · Group 00ff00ff");
    EXPECT_EQ(call.body, "Open Quoralin to answer");
    // The last argument tells whether the body is typed text: false lets a known client phrase be
    // translated, true keeps it verbatim.
    EXPECT_EQ(backend::toast_lines("Борис", "Новое сообщение", false, "en", false).body, "New message");
    // What the person typed stays as typed, even where it reads like one of the client's texts.
    EXPECT_EQ(backend::toast_lines("Борис", "Новое сообщение", false, "en", true).body, "Новое сообщение");
    EXPECT_EQ(backend::toast_lines("Борис", "Новое сообщение", false, "ru", false).body, "Новое сообщение");
}

TEST(Toast, ShownOnAThreadOfItsOwn) {
    std::mutex m;
    std::vector<backend::ToastLines> shown;
    // The sink runs on the toast's thread while the test polls, so both sides take the mutex
    // before touching the vector.
    auto sink = [&](const backend::ToastLines& lines) {
        std::lock_guard lock(m);
        shown.push_back(lines);
    };
    backend::spawn_incoming_call_toast(sink, "Борис", "Новое сообщение", false);
    ASSERT_TRUE(process_events_until([&] {
        std::lock_guard lock(m);
        return !shown.empty();
    }));
    EXPECT_EQ(shown.front().body, "Новое сообщение");
}

}  // namespace
