// Two backends with services of their own against the real local account server: they
// activate, one opens a direct chat, and both exchange, edit and delete messages through the
// sync loop, each seeing the other's changes in its own lists and toasts.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "quoralin/backend/desktop_toast.hpp"
#include "two_clients.hpp"

namespace {

using namespace quoralin::testing;

// Boris's toasts, kept while `catching` is set.
struct CaughtToasts {
    std::mutex mutex;
    bool catching = false;
    std::vector<backend::ToastLines> lines;
};

TEST_F(TwoClients, DirectChatExchangeEditAndDelete) {
    auto toasts = std::make_shared<CaughtToasts>();
    auto boris_services = services();
    boris_services.toast_sink = [toasts](const backend::ToastLines& lines) {
        std::lock_guard lock(toasts->mutex);
        if (toasts->catching) toasts->lines.push_back(lines);
    };
    Client anna{services()};
    Client boris{std::move(boris_services)};
    activate(anna, "Анна");
    activate(boris, "Борис");
    EXPECT_TRUE(anna->getOnline());

    anna->create_direct(boris->getDevice_id(), "  ");
    EXPECT_EQ(anna->getChat_creation_state(), u"pending");
    ASSERT_TRUE(process_events_until([&] { return !anna->getBusy(); }, kWaitMs));
    ASSERT_EQ(anna->getChat_creation_state(), u"succeeded") << anna->getChat_creation_error().toStdString();
    EXPECT_EQ(anna->getStatus(), u"Прямой чат создан");
    ASSERT_EQ(anna->getConversation_count(), 1);
    EXPECT_EQ(anna->conversation_title_at(0), QStringLiteral("Контакт ") + boris->getDevice_id().left(8));
    EXPECT_EQ(anna->getSelected_conversation_id(), anna->conversation_id_at(0));

    // Борис's window is hidden and he keeps message texts out of his toasts.
    {
        std::lock_guard lock(toasts->mutex);
        toasts->catching = true;
    }
    boris->set_app_visible(false);
    boris->update_preference("notification_previews", false);

    ASSERT_TRUE(anna->send_message("  привет, Борис  "));
    ASSERT_TRUE(anna.showed("Сообщение доставлено в облако"));
    ASSERT_EQ(anna->getMessage_count(), 1);
    EXPECT_TRUE(anna->message_is_own(0));
    EXPECT_FALSE(anna->message_is_pending(0));

    // Борис finds the chat and the message through his own loop.
    ASSERT_TRUE(process_events_until([&] { return boris->getConversation_count() == 1; }, kWaitMs));
    boris->select_conversation(0);
    ASSERT_TRUE(process_events_until([&] { return boris.find("привет, Борис") >= 0; }, kWaitMs));
    EXPECT_FALSE(boris->message_is_own(boris.find("привет, Борис")));
    EXPECT_EQ(boris->conversation_preview_at(0), u"привет, Борис");
    EXPECT_EQ(boris->conversation_title_at(0), QStringLiteral("Чат ") + anna->conversation_id_at(0).left(8));
    ASSERT_TRUE(process_events_until([&] {
        std::lock_guard lock(toasts->mutex);
        return !toasts->lines.empty();
    }, kWaitMs));
    {
        std::lock_guard lock(toasts->mutex);
        EXPECT_EQ(toasts->lines.front().title, boris->conversation_title_at(0).toStdString());
        EXPECT_EQ(toasts->lines.front().body, "Новое сообщение");
        toasts->catching = false;
    }

    const QString first = anna->message_event_id(0);
    ASSERT_TRUE(boris->send_reply(first, "и тебе привет"));
    ASSERT_TRUE(process_events_until([&] { return anna.find("и тебе привет") >= 0; }, kWaitMs));
    EXPECT_TRUE(anna->message_has_reply(anna.find("и тебе привет")));

    anna->edit_message_by_id(first, "привет, Борис!");
    ASSERT_TRUE(anna.showed("Сообщение изменено"));
    ASSERT_TRUE(process_events_until([&] { return boris.find("привет, Борис!") >= 0; }, kWaitMs));
    EXPECT_TRUE(boris->message_is_edited(boris.find("привет, Борис!")));

    anna->delete_message_by_id(first);
    ASSERT_TRUE(anna.showed("Удаление синхронизировано"));
    ASSERT_TRUE(process_events_until([&] { return boris.find("привет, Борис!") < 0; }, kWaitMs));
    EXPECT_GE(boris.find("и тебе привет"), 0);

    // Presence of the peer device as the server tells it.
    anna->refresh_presence();
    ASSERT_TRUE(process_events_until([&] { return anna->getPeer_presence() != u"Статус неизвестен"; }, kWaitMs));
    EXPECT_NE(anna->getPeer_presence(), u"статус недоступен");
}

TEST_F(TwoClients, ServerCheckAndRefusedInvite) {
    Client c{services()};
    c->check_server();
    ASSERT_TRUE(process_events_until([&] { return c->getStatus() == u"Сервер подключён"; }, kWaitMs));
    EXPECT_TRUE(c->getOnline());
    c->activate("not-an-invite", "Анна");
    ASSERT_TRUE(process_events_until([&] { return !c->getBusy(); }, kWaitMs));
    EXPECT_EQ(c->getStatus(), u"Приглашение недействительно или уже использовано");
    EXPECT_FALSE(c->getActivated());
}

}  // namespace

namespace {

// Selects the conversation of this title once the client lists it.
bool select_titled(Client& c, const QString& title) {
    return process_events_until([&] {
        for (int i = 0; i < c->getConversation_count(); ++i)
            if (c->conversation_title_at(i) == title) {
                c->select_conversation(i);
                return c->getSelected_title() == title;
            }
        return false;
    }, kWaitMs);
}

QString sender_shown(Client& c, const QString& text) {
    const int at = c.find(text);
    return at < 0 ? QStringLiteral("(missing)") : c->message_row_fields(at).value("senderName").toString();
}

}  // namespace

// In a group of three only device ids reach a member: each incoming message shows the name the
// reader gave the sender's direct chat, else a short id, once per run of one sender.
TEST_F(TwoClients, GroupMessagesShowWhoWrote) {
    Client anna{services()}, boris{services()}, vera{services()};
    activate(anna, "Анна");
    activate(boris, "Борис");
    activate(vera, "Вера");
    anna->create_direct(boris->getDevice_id(), "Боря");
    ASSERT_TRUE(process_events_until([&] { return !anna->getBusy(); }, kWaitMs));
    ASSERT_EQ(anna->getChat_creation_state(), u"succeeded");
    anna->create_group(boris->getDevice_id() + "," + vera->getDevice_id(), "Команда");
    ASSERT_TRUE(process_events_until([&] { return !anna->getBusy(); }, kWaitMs));
    ASSERT_EQ(anna->getChat_creation_state(), u"succeeded") << anna->getChat_creation_error().toStdString();
    ASSERT_TRUE(select_titled(anna, "Команда"));
    EXPECT_EQ(anna->getSelected_kind(), u"group");
    ASSERT_TRUE(anna->send_message("всем привет"));
    ASSERT_TRUE(anna.showed("Сообщение доставлено в облако"));

    for (Client* member : {&boris, &vera}) {
        ASSERT_TRUE(select_titled(*member, "Команда"));
        ASSERT_TRUE(process_events_until([&] { return member->find("всем привет") >= 0; }, kWaitMs));
    }
    for (const char* text : {"раз", "два"}) {
        boris.statuses.clear();
        ASSERT_TRUE(boris->send_message(text));
        ASSERT_TRUE(boris.showed("Сообщение доставлено в облако"));
    }
    ASSERT_TRUE(vera->send_message("три"));
    ASSERT_TRUE(vera.showed("Сообщение доставлено в облако"));

    ASSERT_TRUE(process_events_until([&] { return anna.find("три") >= 0 && anna.find("два") >= 0; }, kWaitMs));
    EXPECT_EQ(sender_shown(anna, "всем привет"), u"");
    EXPECT_EQ(sender_shown(anna, "раз"), u"Боря");
    EXPECT_EQ(sender_shown(anna, "два"), u"") << "the same sender's next message";
    EXPECT_EQ(sender_shown(anna, "три"), vera->getDevice_id().left(8)) << "a contact without a named chat";
    // Vera named nobody: both others show by their short ids; a direct chat shows no sender.
    ASSERT_TRUE(process_events_until([&] { return vera.find("два") >= 0; }, kWaitMs));
    EXPECT_EQ(sender_shown(vera, "всем привет"), anna->getDevice_id().left(8));
    EXPECT_EQ(sender_shown(vera, "раз"), boris->getDevice_id().left(8));
    ASSERT_TRUE(select_titled(anna, "Боря"));
    EXPECT_EQ(anna->getSelected_kind(), u"direct");
}
