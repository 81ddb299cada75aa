// What a received message raises, by the notification settings and the window's visibility.
#include <gtest/gtest.h>

#include <quoralin/store/account.hpp>

#include "sync_support.hpp"

namespace {

using Pair = quoralin::testing::DevicePair;
namespace cs = quoralin::client_core::store;

// Metadata rows written by one case stay in the store for the later ones, so a nullptr setting
// means the value of the earlier case, or no row at all, and the order of the cases matters.
TEST(SyncNotifications, SettingsAreReadOnEveryPass) {
    Pair p;
    struct Case {
        const char* enabled;  // nullptr: left as it is (no row in the first cases)
        const char* previews;
        bool visible;
        bool toast;
        const char* text;  // nullptr: the preview is hidden
    };
    // Without rows both settings count as on. "TRUE" and "1" also turn them on, while "0" and
    // "yes" leave notifications off. The last case has both on, and only the visible window holds
    // the notice back.
    const Case cases[] = {
        {nullptr, nullptr, false, true, "открыто"},
        {nullptr, "false", false, true, nullptr},
        {"TRUE", "1", false, true, "открыто"},
        {"0", "true", false, false, ""},
        {"yes", nullptr, false, false, ""},
        {"true", nullptr, true, false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (auto [key, value] : {std::pair{"notifications_enabled", c.enabled}, {"notification_previews", c.previews}})
            if (value) {
                ASSERT_TRUE(cs::set_metadata(p.b.store(), key, value));
            }
        p.b.visible->store(c.visible);
        const auto before = p.b.seen().notices.size();
        const std::string text = "открыто " + std::to_string(++n);
        p.a.queue_text(p.chat, text);
        p.a.control().wake();
        ASSERT_TRUE(p.b.wait_for_message(p.chat, text));
        // The message can be stored before its notice is raised, and an unwanted notice could come
        // later still; two more passes let either show before the exact count is checked.
        ASSERT_TRUE(Pair::more_passes(p.b, 2));
        const auto notices = p.b.seen().notices;
        ASSERT_EQ(notices.size(), before + (c.toast ? 1 : 0)) << n;
        if (c.toast) {
            if (c.text) EXPECT_EQ(notices.back().text, cs::plain_text(text)) << n;
            else EXPECT_EQ(notices.back().text, std::nullopt) << n;
            EXPECT_FALSE(notices.back().is_call);
            EXPECT_EQ(notices.back().sound, "message_in");
        }
    }
}

}  // namespace
