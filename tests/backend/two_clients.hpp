#pragma once
// Two backends with services of their own (data folder, credentials) against the real local
// account server.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <quoralin/platform/credential_store.hpp>

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/backend_services.hpp"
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

    // `services` with this client's data folder and credential store.
    explicit Client(backend::BackendServices services) {
        services.data_folder = std::filesystem::path(dir.path().toStdString()) / "Quoralin";
        services.credential_stores = [c = credentials](const auto&) { return c; };
        backend = std::make_unique<ChatBackend>(std::move(services));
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
    }
    // The services a client of this server starts from.
    backend::BackendServices services() const {
        backend::BackendServices s;
        s.service_target = server.target();
        return s;
    }

    void activate(Client& c, const QString& name) { activate_on(server, c, name); }

    AccountServer server;
};

}  // namespace quoralin::testing
