// Two backends with data folders of their own against the real local account server: they
// activate, one opens a direct chat, and both exchange, edit and delete messages through the
// sync loop, each seeing the other's changes in its own lists and toasts.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <quoralin/platform/credential_store.hpp>

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/credential_source.hpp"
#include "quoralin/backend/desktop_toast.hpp"
#include "quoralin/backend/service_target.hpp"
#include "qt_test_app.hpp"
#include "support/account_server.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

constexpr int kWaitMs = 20000;

struct Client {
    QTemporaryDir dir;
    std::shared_ptr<quoralin::platform::MemoryCredentialStore> credentials =
        std::make_shared<quoralin::platform::MemoryCredentialStore>();
    std::unique_ptr<ChatBackend> backend;

    Client() {
        ::setenv("LOCALAPPDATA", dir.path().toLocal8Bit().constData(), 1);
        backend::set_credential_store_factory([c = credentials] { return c; });
        backend = std::make_unique<ChatBackend>();
        backend::set_credential_store_factory({});
        QObject::connect(backend.get(), &ChatBackend::statusChanged, [this] { statuses.push_back(backend->getStatus()); });
    }
    // The sync loop's progress may replace an operation's text in the same turn of the event
    // loop, so every text shown is kept.
    std::vector<QString> statuses;
    bool showed(const QString& text) {
        return process_events_until([&] { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); },
                                    kWaitMs);
    }
    ChatBackend& operator*() { return *backend; }
    ChatBackend* operator->() { return backend.get(); }

    // Index of the loaded message with this text, or -1.
    int find(const QString& text) {
        for (int i = 0; i < backend->getMessage_count(); ++i)
            if (backend->message_at(i) == text) return i;
        return -1;
    }
};

class TwoClients : public ::testing::Test {
protected:
    void SetUp() override {
        qt_test_app();
        ::setenv("SSL_CERT_FILE", (server.dir() / "ca.pem").c_str(), 1);
        backend::set_backend_service_target(server.target());
    }
    void TearDown() override { backend::set_backend_service_target(std::nullopt); }

    void activate(Client& c, const QString& name) {
        c->activate(QString::fromStdString(server.invite()), name);
        ASSERT_TRUE(process_events_until([&] { return !c->getBusy(); }, kWaitMs));
        ASSERT_TRUE(c->getActivated()) << c->getStatus().toStdString();
        ASSERT_TRUE(c->getE2ee_ready());
        ASSERT_TRUE(c.showed("E2EE-синхронизация активна"));
    }

    AccountServer server;
};

TEST_F(TwoClients, DirectChatExchangeEditAndDelete) {
    Client anna;
    Client boris;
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
    std::mutex toast_mutex;
    std::vector<backend::ToastLines> toasts;
    backend::set_toast_sink([&](const backend::ToastLines& lines) {
        std::lock_guard lock(toast_mutex);
        toasts.push_back(lines);
    });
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
    ASSERT_TRUE(process_events_until([&] {
        std::lock_guard lock(toast_mutex);
        return !toasts.empty();
    }, kWaitMs));
    {
        std::lock_guard lock(toast_mutex);
        EXPECT_EQ(toasts.front().title, boris->conversation_title_at(0).toStdString());
        EXPECT_EQ(toasts.front().body, "Новое сообщение");
    }
    backend::set_toast_sink({});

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
    Client c;
    c->check_server();
    ASSERT_TRUE(process_events_until([&] { return c->getStatus() == u"Сервер подключён"; }, kWaitMs));
    EXPECT_TRUE(c->getOnline());
    c->activate("not-an-invite", "Анна");
    ASSERT_TRUE(process_events_until([&] { return !c->getBusy(); }, kWaitMs));
    EXPECT_EQ(c->getStatus(), u"Приглашение недействительно или уже использовано");
    EXPECT_FALSE(c->getActivated());
}

}  // namespace
