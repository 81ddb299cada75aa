#pragma once
// Two backends with data folders of their own against the real local account server.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <quoralin/platform/credential_store.hpp>

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/credential_source.hpp"
#include "quoralin/backend/service_target.hpp"
#include "qt_test_app.hpp"
#include "support/account_server.hpp"

namespace quoralin::testing {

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
    bool showed(const QString& text, int wait_ms = kWaitMs) {
        return process_events_until([&] { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); },
                                    wait_ms);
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

// Activates the client on that server and waits until its sync loop runs.
inline void activate_on(AccountServer& server, Client& c, const QString& name) {
    c->activate(QString::fromStdString(server.invite()), name);
    ASSERT_TRUE(process_events_until([&] { return !c->getBusy(); }, kWaitMs));
    ASSERT_TRUE(c->getActivated()) << c->getStatus().toStdString();
    ASSERT_TRUE(c->getE2ee_ready());
    ASSERT_TRUE(c.showed("E2EE-синхронизация активна"));
}

class TwoClients : public ::testing::Test {
protected:
    void SetUp() override {
        qt_test_app();
        ::setenv("SSL_CERT_FILE", (server.dir() / "ca.pem").c_str(), 1);
        backend::set_backend_service_target(server.target());
    }
    void TearDown() override { backend::set_backend_service_target(std::nullopt); }

    void activate(Client& c, const QString& name) { activate_on(server, c, name); }

    AccountServer server;
};

}  // namespace quoralin::testing
