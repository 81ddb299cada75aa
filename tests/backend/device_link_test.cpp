// Device linking through two backends and the real local account server: an activated issuer
// shows a code, a new device types it, and both show the same eight words.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quoralin/platform/consent_gate.hpp>
#include <quoralin/platform/credential_store.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/desktop_toast.hpp"
#include "quoralin/backend/worker_runtime.hpp"
#include "qt_test_app.hpp"
#include "support/account_server.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;
namespace platform = quoralin::platform;

constexpr int kLinkWaitMs = 20000;

struct Device {
    QTemporaryDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<ChatBackend> backend;

    // `services` with this device's data folder and credential store.
    explicit Device(backend::BackendServices services) {
        services.data_folder = std::filesystem::path(dir.path().toStdString()) / "Quoralin";
        services.credential_stores = [c = credentials](const auto&) { return c; };
        backend = std::make_unique<ChatBackend>(std::move(services));
    }
    ChatBackend* operator->() { return backend.get(); }
};

// Every outcome a backend reported to the window, in order.
class Outcomes {
public:
    explicit Outcomes(ChatBackend& b)
        : connection_(QObject::connect(&b, &ChatBackend::outcomeReported,
                                       [this](const QString& text, bool failed) { seen_.push_back({text, failed}); })) {}
    ~Outcomes() { QObject::disconnect(connection_); }
    Outcomes(const Outcomes&) = delete;
    Outcomes& operator=(const Outcomes&) = delete;

    // The last report, "failed: text" or "done: text"; empty when none came.
    std::string last() const {
        if (seen_.empty()) return {};
        return (seen_.back().second ? "failed: " : "done: ") + seen_.back().first.toStdString();
    }
    std::size_t count() const { return seen_.size(); }

private:
    std::vector<std::pair<QString, bool>> seen_;
    QMetaObject::Connection connection_;
};

// Index of the loaded message with this text, or -1.
int find_message(ChatBackend& b, const QString& text) {
    for (int i = 0; i < b.getMessage_count(); ++i)
        if (b.message_at(i) == text) return i;
    return -1;
}

std::int64_t server_rows(const AccountServer& server, const char* table) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2((server.dir() / "server.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

bool server_exec(const AccountServer& server, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2((server.dir() / "server.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) > 0;
    }
    sqlite3_close(db);
    return ok;
}

// Every row of a query on a database file: columns joined by '|', rows by newlines.
std::string rows_of(const std::filesystem::path& file, const char* sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const auto* text = sqlite3_column_text(st, c);
                    out += text ? reinterpret_cast<const char*>(text) : "NULL";
                    out += '|';
                }
                out += '\n';
            }
        } else {
            out = std::string("cannot read: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// What a device keeps of the account's trust: the pin, the chain, the devices and the snapshot.
std::string trust_rows(const Device& d) {
    const auto file = std::filesystem::path(d.dir.path().toStdString()) / "Quoralin" / "client.sqlite3";
    return rows_of(file, "SELECT sequence, hex(head_hash), revocation_epoch, hex(roster_snapshot_hash) "
                         "FROM local_trust_checkpoint") +
           rows_of(file, "SELECT sequence, hex(transition_hash) FROM local_trust_transitions ORDER BY sequence") +
           rows_of(file, "SELECT * FROM local_account_devices ORDER BY device_id") +
           rows_of(file, "SELECT value FROM client_metadata WHERE key = 'verified_roster_snapshot'");
}

class DeviceLinking : public ::testing::Test {
protected:
    void SetUp() override {
        qt_test_app();
        ::setenv("SSL_CERT_FILE", (server.dir() / "ca.pem").c_str(), 1);
    }

    // What a device starts from: this server and the scripted gate.
    backend::BackendServices services() const {
        backend::BackendServices s;
        s.service_target = server.target();
        s.consent_gate = gate;
        return s;
    }
    backend::BackendServices services(quoralin::client_core::ServiceTarget target) const {
        auto s = services();
        s.service_target = std::move(target);
        return s;
    }

    // An activated device whose sync loop has pinned the account's trust.
    void activate(Device& d, const QString& name) {
        d->activate(QString::fromStdString(server.invite()), name);
        ASSERT_TRUE(process_events_until([&] { return !d->getBusy(); }, kLinkWaitMs));
        ASSERT_TRUE(d->getActivated()) << d->getStatus().toStdString();
        ASSERT_TRUE(process_events_until([&] { return d->getStatus() == u"E2EE-синхронизация активна"; }, kLinkWaitMs));
    }

    QString begin(Device& issuer) {
        issuer->begin_device_link("Ноутбук", "linux");
        EXPECT_EQ(issuer->getDevice_link_state(), u"creating");
        EXPECT_TRUE(process_events_until([&] { return issuer->getDevice_link_state() == u"pending"; }, kLinkWaitMs))
            << issuer->getDevice_link_state().toStdString();
        return issuer->getDevice_link_code();
    }

    void connect(Device& target, const QString& code) {
        target->connect_existing_account("  " + code + "  ", "  Ноутбук ");
        ASSERT_EQ(target->getTarget_link_state(), u"handshake") << target->getStatus().toStdString();
        ASSERT_TRUE(target->getBusy());
        ASSERT_TRUE(process_events_until([&] { return !target->getBusy(); }, kLinkWaitMs));
    }

    // Both devices show the eight words.
    void reach_words(Device& issuer, Device& target) {
        connect(target, begin(issuer));
        ASSERT_EQ(target->getTarget_link_state(), u"sas_ready") << target->getStatus().toStdString();
        ASSERT_TRUE(process_events_until([&] { return issuer->getDevice_link_state() == u"sas_pending"; }, kLinkWaitMs));
    }

    // Both confirm the words; ends when the issuer sets up the new device's keys.
    void confirm_both(Device& issuer, Device& target) {
        issuer->approve_device_link();
        target->confirm_existing_account_sas();
        ASSERT_TRUE(process_events_until([&] { return !target->getBusy(); }, kLinkWaitMs));
        ASSERT_EQ(target->getTarget_link_state(), u"consumed") << target->getStatus().toStdString();
        ASSERT_TRUE(process_events_until([&] { return issuer->getDevice_link_state() == u"key_setup"; }, kLinkWaitMs))
            << issuer->getStatus().toStdString();
    }

    // Links a new device to the issuer through both confirmations; ends when the new device's
    // sync loop runs and the issuer lists `devices` devices (revoked ones count).
    void link(Device& issuer, Device& target, int devices = 2) {
        ASSERT_NO_FATAL_FAILURE(reach_words(issuer, target));
        ASSERT_NO_FATAL_FAILURE(confirm_both(issuer, target));
        ASSERT_TRUE(
            process_events_until([&] { return target->getStatus() == u"E2EE-синхронизация активна"; }, kLinkWaitMs))
            << target->getStatus().toStdString();
        issuer->refresh_device_link();
        ASSERT_TRUE(process_events_until([&] { return issuer->getDevice_link_state() == u"consumed"; }, kLinkWaitMs));
        ASSERT_TRUE(process_events_until([&] { return issuer->getAccount_device_count() == devices; }, kLinkWaitMs));
    }

    AccountServer server;
    std::shared_ptr<platform::ScriptedConsentGate> gate = std::make_shared<platform::ScriptedConsentGate>();
};

TEST_F(DeviceLinking, BothDevicesShowTheSameEightWords) {
    Device anna{services()};
    activate(anna, "Анна");
    Device laptop{services()};
    const QString code = begin(anna);
    EXPECT_TRUE(code.startsWith("VE1-"));
    EXPECT_TRUE(anna->getDevice_link_sas().isEmpty());

    connect(laptop, code);
    ASSERT_EQ(laptop->getTarget_link_state(), u"sas_ready") << laptop->getStatus().toStdString();
    EXPECT_EQ(laptop->getStatus(), u"Сверьте слова на обоих устройствах");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_link_state() == u"sas_pending"; }, kLinkWaitMs));
    EXPECT_EQ(anna->getDevice_link_sas(), laptop->getTarget_link_sas());
    EXPECT_EQ(anna->getDevice_link_code(), code);
    EXPECT_EQ(gate->prompts(), std::vector<std::string>{"Подтвердите добавление доверенного устройства"});

    laptop->cancel_existing_account_link();
    EXPECT_EQ(laptop->getTarget_link_state(), u"idle");
    EXPECT_TRUE(laptop->getTarget_link_sas().isEmpty());

    anna->cancel_device_link();
    EXPECT_EQ(anna->getDevice_link_state(), u"cancelling");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_link_state() == u"cancelled"; }, kLinkWaitMs));
    EXPECT_TRUE(anna->getDevice_link_code().isEmpty());
}

// Operation runtimes built while `counting` is set.
struct RuntimeCount {
    std::atomic<bool> counting{false};
    std::atomic<int> built{0};
};

TEST_F(DeviceLinking, ARefusedGateStartsNoThreadAndSendsNothing) {
    auto runtimes = std::make_shared<RuntimeCount>();
    auto counted = services();
    counted.worker_runtime = [runtimes] {
        if (runtimes->counting) ++runtimes->built;
        return quoralin::Result<std::unique_ptr<backend::WorkerRuntime>, std::string>(
            std::make_unique<backend::WorkerRuntime>(1));
    };
    Device anna{std::move(counted)};
    activate(anna, "Анна");
    runtimes->counting = true;
    const char* link_routes[] = {"POST /v2/account/presence-challenge", "POST /v2/device-links",
                                 "GET /v2/device-links/{id}", "POST /v2/device-links/{id}/noise",
                                 "GET /v2/device-links/{id}/noise"};
    auto link_requests = [&] {
        std::int64_t n = 0;
        for (const char* route : link_routes) n += server.requests(route);
        return n;
    };
    const auto challenges = server_rows(server, "presence_challenges");
    Outcomes outcomes(*anna.backend);
    // A gate that cannot ask (no authority, no agent) and one the person refused; no code yet.
    const std::string cannot_ask = std::string(platform::kConsentCheckFailedPrefix) + "no polkit authentication agent";
    for (std::string_view refusal : {platform::kConsentUnavailableText, std::string_view(cannot_ask), platform::kConsentRefusedText}) {
        gate->refuse_with(refusal);
        anna->begin_device_link("Ноутбук", "linux");
        EXPECT_EQ(anna->getDevice_link_state(), u"presence_unavailable");
        EXPECT_EQ(anna->getStatus().toStdString(), refusal);
        EXPECT_EQ(outcomes.last(), "failed: " + std::string(refusal));
        EXPECT_TRUE(anna->getDevice_link_code().isEmpty());
    }
    // Let anything that was wrongly started reach the server before counting.
    process_events_until([] { return false; }, 300);
    runtimes->counting = false;
    EXPECT_EQ(runtimes->built.load(), 0);
    EXPECT_EQ(link_requests(), 0);
    EXPECT_EQ(server_rows(server, "presence_challenges"), challenges);
    EXPECT_EQ(server_rows(server, "device_links"), 0);

    // While a code is being made, another press asks nothing at all.
    gate->allow();
    anna->begin_device_link("Ноутбук", "linux");
    anna->begin_device_link("Ноутбук", "linux");
    EXPECT_EQ(gate->prompts().size(), 4u);
}

TEST_F(DeviceLinking, TheTargetsOwnRequestsHaveDeadlines) {
    auto short_target = server.target();
    short_target.base.request_timeout = std::chrono::milliseconds(500);
    Device anna{services()};
    activate(anna, "Анна");
    const QString code = begin(anna);
    server.fault({{"route", "POST /v2/device-links/{id}/noise"}, {"stall", true}, {"count", 1}});
    Device laptop{services(short_target)};
    connect(laptop, code);
    EXPECT_EQ(laptop->getTarget_link_state(), u"error");
    EXPECT_EQ(laptop->getStatus(), u"send Noise relay frame");
}

TEST_F(DeviceLinking, ConnectRefusesBadInputBeforeAnyRequest) {
    // Its server is not the one that issues the code below.
    Device laptop{services(quoralin::client_core::ServiceTarget{"https://localhost:1", {}})};
    const QString good = "VE1-0000";
    struct Case {
        QString code;
        QString name;
        const char16_t* status;
    };
    const QString cyrillic49(49, QChar(u'Ж'));  // 98 bytes of UTF-8
    const Case cases[] = {
        {good, "   ", u"Введите имя этого устройства"},
        {good, QString(81, 'a'), u"Введите имя этого устройства"},
        {good, cyrillic49, u"Введите имя этого устройства"},
        {"ve1-0000", "Ноутбук", u"Код подключения повреждён или неполный"},
    };
    for (const auto& c : cases) {
        laptop->setStatus("");
        laptop->connect_existing_account(c.code, c.name);
        EXPECT_EQ(laptop->getStatus(), QString::fromUtf16(c.status)) << c.name.toStdString();
        EXPECT_FALSE(laptop->getBusy());
        EXPECT_EQ(laptop->getTarget_link_state(), u"idle");
    }
    // A well-formed code of another server.
    Device anna{services()};
    activate(anna, "Анна");
    const QString code = begin(anna);
    laptop->connect_existing_account(code, QString(48, QChar(u'Ж')));
    EXPECT_EQ(laptop->getStatus(), u"Код выпущен другим сервером и не может быть использован");
    EXPECT_FALSE(laptop->getBusy());
}

// A code whose link ran out on the server: the new device is told so, and so is the issuer once
// its link gives up.
TEST_F(DeviceLinking, AnExpiredCodeIsReportedOnBothDevices) {
    Device anna{services()};
    activate(anna, "Анна");
    const QString code = begin(anna);
    // The issuer polls the relay meanwhile, and each of its requests writes to the server's
    // database: its next poll waits while the link is made to run out.
    server.fault({{"route", "GET /v2/device-links/{id}/noise"}, {"delay_ms", 1500}, {"count", 1}});
    process_events_until([] { return false; }, 500);
    ASSERT_TRUE(server_exec(server, "UPDATE device_links SET expires_at_ms = 1"));
    Outcomes issuing(*anna.backend);
    Device laptop{services()};
    Outcomes joining(*laptop.backend);
    laptop->connect_existing_account(code, "Ноутбук");
    ASSERT_TRUE(process_events_until([&] { return !laptop->getBusy(); }, kLinkWaitMs));
    EXPECT_EQ(laptop->getTarget_link_state(), u"error");
    EXPECT_EQ(joining.last(), "failed: Код подключения истёк");
    EXPECT_EQ(laptop->getStatus(), u"Код подключения истёк");
    // The dead code goes with its reason, which the popup words; nothing raw is reported.
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_link_state() == u"expired"; }, kLinkWaitMs))
        << anna->getDevice_link_state().toStdString();
    EXPECT_TRUE(anna->getDevice_link_code().isEmpty());
    EXPECT_TRUE(anna->getDevice_link_sas().isEmpty());
    EXPECT_EQ(issuing.count(), 0u);
    // Nothing is left to poll or cancel.
    anna->refresh_device_link();
    anna->cancel_device_link();
    EXPECT_EQ(anna->getDevice_link_state(), u"expired");
}

// A link begun before the newest one that runs out leaves the newest one's code alone.
TEST_F(DeviceLinking, AnOlderLinkRunningOutLeavesTheNewerCode) {
    Device anna{services()};
    activate(anna, "Анна");
    begin(anna);
    server.fault({{"route", "GET /v2/device-links/{id}/noise"}, {"delay_ms", 1500}, {"count", 1}});
    process_events_until([] { return false; }, 500);
    ASSERT_TRUE(server_exec(server, "UPDATE device_links SET expires_at_ms = 1"));
    const QString second = begin(anna);
    EXPECT_FALSE(process_events_until([&] { return anna->getDevice_link_code() != second; }, 4000));
    EXPECT_EQ(anna->getDevice_link_state(), u"pending");
}

TEST_F(DeviceLinking, ALateResultOfAnOlderBeginIsDropped) {
    Device anna{services()};
    activate(anna, "Анна");
    const QString first = begin(anna);
    const QString second = begin(anna);
    ASSERT_NE(first, second);
    // The new device answers the first code; the kept link is the second one.
    Device laptop{services()};
    connect(laptop, first);
    ASSERT_EQ(laptop->getTarget_link_state(), u"sas_ready");
    EXPECT_FALSE(process_events_until([&] { return !anna->getDevice_link_sas().isEmpty(); }, 3000));
    EXPECT_EQ(anna->getDevice_link_state(), u"pending");
    EXPECT_EQ(anna->getDevice_link_code(), second);
}

TEST_F(DeviceLinking, ARefreshUnderWayDoesNotUndoTheWords) {
    Device anna{services()};
    activate(anna, "Анна");
    const QString code = begin(anna);
    // The popup's poll is slow to answer; the handshake finishes meanwhile.
    server.fault({{"route", "GET /v2/device-links/{id}"}, {"delay_ms", 1500}, {"count", 1}});
    anna->refresh_device_link();
    Device laptop{services()};
    connect(laptop, code);
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_link_state() == u"sas_pending"; }, kLinkWaitMs));
    EXPECT_FALSE(process_events_until([&] { return anna->getDevice_link_state() != u"sas_pending"; }, 3000));
    EXPECT_FALSE(anna->getDevice_link_sas().isEmpty());
}

TEST_F(DeviceLinking, ConfirmedWordsMakeTheNewDeviceAMemberThatCanBeDeactivated) {
    Device anna{services()};
    activate(anna, "Анна");
    Device laptop{services()};
    ASSERT_NO_FATAL_FAILURE(reach_words(anna, laptop));

    // A gate on the new device that cannot ask or is refused keeps its link for another try,
    // and the joining screen is told why.
    Outcomes joining(*laptop.backend);
    for (std::string_view refusal : {platform::kConsentUnavailableText, platform::kConsentRefusedText}) {
        gate->refuse_with(refusal);
        laptop->confirm_existing_account_sas();
        EXPECT_EQ(laptop->getTarget_link_state(), u"presence_unavailable");
        EXPECT_FALSE(laptop->getBusy());
        EXPECT_EQ(joining.last(), "failed: " + std::string(refusal));
    }
    gate->allow();

    laptop->confirm_existing_account_sas();
    EXPECT_EQ(laptop->getTarget_link_state(), u"claiming");
    EXPECT_TRUE(laptop->getBusy());
    anna->approve_device_link();
    EXPECT_EQ(anna->getDevice_link_state(), u"approving");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_link_state() != u"approving"; }, kLinkWaitMs));
    ASSERT_EQ(anna->getDevice_link_state(), u"key_setup") << anna->getStatus().toStdString();
    EXPECT_TRUE(anna->getDevice_link_sas().isEmpty());
    EXPECT_FALSE(anna->getDevice_link_code().isEmpty());
    ASSERT_TRUE(process_events_until([&] { return !laptop->getBusy(); }, kLinkWaitMs));
    ASSERT_EQ(laptop->getTarget_link_state(), u"consumed") << laptop->getStatus().toStdString();
    EXPECT_EQ(laptop->getStatus(), u"Устройство подключено");
    EXPECT_EQ(joining.last(), "done: Устройство подключено");
    EXPECT_TRUE(laptop->getActivated());
    EXPECT_TRUE(laptop->getE2ee_ready());
    EXPECT_EQ(laptop->getDisplay_name(), u"Ноутбук");
    EXPECT_NE(laptop->getDevice_id(), anna->getDevice_id());
    ASSERT_TRUE(process_events_until([&] { return laptop->getStatus() == u"E2EE-синхронизация активна"; }, kLinkWaitMs))
        << laptop->getStatus().toStdString();

    // The issuer's popup sees the link consumed and then both devices.
    Outcomes issuing(*anna.backend);
    anna->refresh_device_link();
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_link_state() == u"consumed"; }, kLinkWaitMs));
    EXPECT_EQ(issuing.last(), "done: Устройство подключено");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() == u"verified"; }, kLinkWaitMs))
        << anna->getDevice_trust_state().toStdString();
    ASSERT_EQ(anna->getAccount_device_count(), 2);
    const QString laptop_id = laptop->getDevice_id();
    QStringList entries{anna->account_device_at(-5), anna->account_device_at(1)};
    EXPECT_TRUE(anna->account_device_at(2).isEmpty());
    EXPECT_TRUE(entries.join("").contains(laptop_id));
    EXPECT_TRUE(entries[0].startsWith("{\"device_id\":\"" + anna->getDevice_id() + "\""));
    EXPECT_TRUE(entries[0].endsWith("\"current\":true}")) << entries[0].toStdString();
    laptop->refresh_account_devices();
    ASSERT_TRUE(process_events_until([&] { return laptop->getDevice_trust_state() == u"verified"; }, kLinkWaitMs));
    EXPECT_EQ(laptop->getAccount_device_count(), 2);

    const auto prompts = gate->prompts();
    EXPECT_NE(std::find(prompts.begin(), prompts.end(), "Подтвердите подключение доверенного устройства"), prompts.end());
    EXPECT_NE(std::find(prompts.begin(), prompts.end(), "Подтвердите подключение этого устройства"), prompts.end());

    // Two active devices: a third link ends at the limit before anything is approved.
    const auto approvals = server.requests("POST /v2/device-links/{id}/approve");
    const auto links = server_rows(server, "device_links");
    anna->begin_device_link("Планшет", "linux");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_link_state() != u"creating"; }, kLinkWaitMs));
    EXPECT_EQ(anna->getDevice_link_state(), u"device_limit_reached") << anna->getStatus().toStdString();
    // No code was made: the popup words the state; the server's English stays out of the reports.
    EXPECT_TRUE(anna->getDevice_link_code().isEmpty());
    EXPECT_EQ(anna->getStatus(), u"У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них, "
                                 u"чтобы подключить новое");
    EXPECT_NE(issuing.last(), "failed: device link rejected: device limit reached");
    EXPECT_EQ(server.requests("POST /v2/device-links/{id}/approve"), approvals);
    EXPECT_EQ(server_rows(server, "device_links"), links);

    anna->deactivate_account_device(laptop_id);
    EXPECT_EQ(anna->getDevice_trust_state(), u"deactivating");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() != u"deactivating"; }, kLinkWaitMs));
    ASSERT_EQ(anna->getDevice_trust_state(), u"verified") << anna->getStatus().toStdString();
    bool revoked = false;
    for (int i = 0; i < anna->getAccount_device_count(); ++i) {
        const QString e = anna->account_device_at(i);
        if (e.contains(laptop_id)) revoked = e.contains("\"state\":\"revoked\"");
    }
    EXPECT_TRUE(revoked);
    // The revoked device's session is refused: it cannot read the chain any more and keeps the
    // list it verified last.
    laptop->refresh_account_devices();
    ASSERT_TRUE(process_events_until([&] { return laptop->getDevice_trust_state() != u"loading"; }, kLinkWaitMs));
    EXPECT_EQ(laptop->getDevice_trust_state(), u"offline");
    EXPECT_EQ(laptop->getAccount_device_count(), 2);

    // The freed place takes a new device.
    Device tablet{services()};
    link(anna, tablet, 3);
    int active = 0;
    for (int i = 0; i < anna->getAccount_device_count(); ++i) {
        const QString e = anna->account_device_at(i);
        active += e.contains("\"state\":\"active\"") ? 1 : 0;
        if (e.contains(laptop_id)) {
            EXPECT_TRUE(e.contains("\"state\":\"revoked\"")) << e.toStdString();
        }
        if (e.contains(tablet->getDevice_id())) {
            EXPECT_TRUE(e.contains("\"state\":\"active\"")) << e.toStdString();
        }
    }
    EXPECT_EQ(active, 2);
    tablet->refresh_account_devices();
    ASSERT_TRUE(process_events_until([&] { return tablet->getDevice_trust_state() == u"verified"; }, kLinkWaitMs))
        << tablet->getDevice_trust_state().toStdString();
    EXPECT_EQ(tablet->getAccount_device_count(), 3);
    // The new device verified the revocation from the chain itself.
    bool tablet_sees_revoked = false;
    for (int i = 0; i < tablet->getAccount_device_count(); ++i) {
        const QString e = tablet->account_device_at(i);
        if (e.contains(laptop_id)) tablet_sees_revoked = e.contains("\"state\":\"revoked\"");
    }
    EXPECT_TRUE(tablet_sees_revoked);
}

TEST_F(DeviceLinking, BothDevicesOfTheAccountReadAndWriteItsChats) {
    Device anna{services()};
    activate(anna, "Анна");
    Device laptop{services()};
    link(anna, laptop);
    Device boris{services()};
    activate(boris, "Борис");

    // A third account writes to the first device; the message is sealed for both.
    boris->create_direct(anna->getDevice_id(), "");
    ASSERT_TRUE(process_events_until([&] { return !boris->getBusy(); }, kLinkWaitMs));
    ASSERT_EQ(boris->getChat_creation_state(), u"succeeded") << boris->getChat_creation_error().toStdString();
    ASSERT_TRUE(boris->send_message("привет обоим"));
    for (Device* d : {&anna, &laptop}) {
        ASSERT_TRUE(process_events_until([&] { return (*d)->getConversation_count() == 1; }, kLinkWaitMs));
        (*d)->select_conversation(0);
        ASSERT_TRUE(process_events_until([&] { return find_message(*d->backend, "привет обоим") >= 0; }, kLinkWaitMs))
            << (*d)->getStatus().toStdString();
        EXPECT_FALSE((*d)->message_is_own(find_message(*d->backend, "привет обоим")));
    }

    // What one device of the account sends shows on the other, and reaches the peer.
    ASSERT_TRUE(laptop->send_message("с ноутбука"));
    ASSERT_TRUE(process_events_until([&] { return find_message(*anna.backend, "с ноутбука") >= 0; }, kLinkWaitMs));
    ASSERT_TRUE(process_events_until([&] { return find_message(*boris.backend, "с ноутбука") >= 0; }, kLinkWaitMs));
    EXPECT_FALSE(boris->message_is_own(find_message(*boris.backend, "с ноутбука")));
    ASSERT_TRUE(anna->send_message("с телефона"));
    ASSERT_TRUE(process_events_until([&] { return find_message(*laptop.backend, "с телефона") >= 0; }, kLinkWaitMs));
    ASSERT_TRUE(process_events_until([&] { return find_message(*boris.backend, "с телефона") >= 0; }, kLinkWaitMs));

    // Once deactivated, the new device sends nothing more, and the peer writes to the first alone.
    Outcomes laptop_outcomes(*laptop.backend);
    anna->deactivate_account_device(laptop->getDevice_id());
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() != u"deactivating"; }, kLinkWaitMs));
    ASSERT_EQ(anna->getDevice_trust_state(), u"verified") << anna->getStatus().toStdString();
    laptop->send_message("после отключения");
    ASSERT_TRUE(boris->send_message("только телефону"));
    ASSERT_TRUE(process_events_until([&] { return find_message(*anna.backend, "только телефону") >= 0; }, kLinkWaitMs));
    EXPECT_FALSE(process_events_until([&] { return find_message(*boris.backend, "после отключения") >= 0; }, 3000));
    EXPECT_LT(find_message(*laptop.backend, "только телефону"), 0);

    // The revoked device is told so at its first refused request, long before its token falls
    // due: once, in the window, and its send waits in the queue with the reason beside it.
    ASSERT_TRUE(process_events_until([&] { return laptop_outcomes.count() > 0; }, kLinkWaitMs))
        << laptop->getStatus().toStdString();
    EXPECT_EQ(laptop_outcomes.last(), "failed: Сессия отозвана");
    EXPECT_EQ(laptop->getStatus(), u"Сессия отозвана");
    EXPECT_TRUE(laptop->getSession_revoked());
    EXPECT_FALSE(laptop->getOnline());
    ASSERT_TRUE(process_events_until([&] { return find_message(*laptop.backend, "после отключения") >= 0; }, kLinkWaitMs));
    EXPECT_TRUE(laptop->message_is_own(find_message(*laptop.backend, "после отключения")));
    EXPECT_TRUE(laptop->message_is_pending(find_message(*laptop.backend, "после отключения")));
    EXPECT_FALSE(laptop->message_is_failed(find_message(*laptop.backend, "после отключения")));
    EXPECT_FALSE(process_events_until([&] { return laptop_outcomes.count() > 1; }, 1000));
    EXPECT_GE(find_message(*laptop.backend, "привет обоим"), 0);
    EXPECT_GE(find_message(*laptop.backend, "с телефона"), 0);
    EXPECT_LT(find_message(*laptop.backend, "только телефону"), 0);
}

// The server swaps the admission the new device verified for another device's: two heads at one
// sequence, then a chain grown from the other head. Each refresh shows a fork, stores nothing and
// keeps the list.
TEST_F(DeviceLinking, AChainForkedFromTheVerifiedOneShowsAForkAndStoresNothing) {
    Device anna{services()};
    activate(anna, "Анна");
    Device laptop{services()};
    // Linked without the issuer refreshing, so her pin stays at the genesis.
    ASSERT_NO_FATAL_FAILURE(reach_words(anna, laptop));
    ASSERT_NO_FATAL_FAILURE(confirm_both(anna, laptop));

    auto refresh = [&] {
        laptop->refresh_account_devices();
        EXPECT_EQ(laptop->getDevice_trust_state(), u"loading");
        EXPECT_TRUE(process_events_until([&] { return laptop->getDevice_trust_state() != u"loading"; }, kLinkWaitMs));
        return laptop->getDevice_trust_state();
    };
    ASSERT_EQ(refresh(), u"verified");
    ASSERT_EQ(laptop->getAccount_device_count(), 2);
    const QStringList entries{laptop->account_device_at(0), laptop->account_device_at(1)};
    const std::string stored = trust_rows(laptop);
    ASSERT_EQ(stored.rfind("2|", 0), 0u) << stored;  // pinned at its own admission
    auto kept = [&](const char* step) {
        EXPECT_EQ(laptop->getAccount_device_count(), 2) << step;
        EXPECT_EQ(laptop->account_device_at(0), entries[0]) << step;
        EXPECT_EQ(laptop->account_device_at(1), entries[1]) << step;
        EXPECT_EQ(trust_rows(laptop), stored) << step;
    };

    ASSERT_TRUE(server_exec(server, "DELETE FROM trust_transitions WHERE sequence = 2"));
    Device tablet{services()};
    link(anna, tablet);
    EXPECT_EQ(refresh(), u"fork");
    kept("two heads at one sequence");

    anna->deactivate_account_device(tablet->getDevice_id());
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() != u"deactivating"; }, kLinkWaitMs));
    ASSERT_EQ(anna->getDevice_trust_state(), u"verified") << anna->getStatus().toStdString();
    EXPECT_EQ(refresh(), u"fork");
    kept("a chain grown from the other head");
}

TEST_F(DeviceLinking, AFailedRefreshNamesWhatWentWrongAndKeepsTheList) {
    Device anna{services()};
    activate(anna, "Анна");
    Device laptop{services()};
    link(anna, laptop);
    auto refresh = [&] {
        anna->refresh_account_devices();
        EXPECT_EQ(anna->getDevice_trust_state(), u"loading");
        EXPECT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() != u"loading"; }, kLinkWaitMs));
        return anna->getDevice_trust_state();
    };
    const std::string stored = trust_rows(anna);
    server.fault({{"route", "GET /v2/account/trust"}, {"status", 503}, {"count", 1}});
    EXPECT_EQ(refresh(), u"offline");
    EXPECT_EQ(anna->getAccount_device_count(), 2);
    EXPECT_EQ(trust_rows(anna), stored);
    // The server forgets the admission the device has pinned.
    ASSERT_TRUE(server_exec(server, "DELETE FROM trust_transitions WHERE sequence = 2"));
    EXPECT_EQ(refresh(), u"rollback");
    EXPECT_EQ(anna->getAccount_device_count(), 2);
    EXPECT_TRUE(anna->account_device_at(1).contains("\"state\":\"active\""));
    EXPECT_EQ(trust_rows(anna), stored);
}

// Repeated presses of the list's refresh wait for the one under way: one request goes out.
TEST_F(DeviceLinking, ARepeatedRefreshWaitsForTheOneUnderWay) {
    Device anna{services()};
    activate(anna, "Анна");
    const auto chains = server.requests("GET /v2/account/trust");
    server.fault({{"route", "GET /v2/account/devices"}, {"delay_ms", 1500}, {"count", 1}});
    anna->refresh_account_devices();
    anna->refresh_account_devices();
    anna->refresh_account_devices();
    EXPECT_EQ(anna->getDevice_trust_state(), u"loading");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() != u"loading"; }, kLinkWaitMs));
    EXPECT_EQ(anna->getDevice_trust_state(), u"verified");
    EXPECT_EQ(server.requests("GET /v2/account/trust"), chains + 1);
    EXPECT_EQ(anna->getAccount_device_count(), 1);
}

// A refresh read the chain before a deactivation and gets its device list only after it; the
// deactivation and a later refresh show the revoked device. The first refresh's late answer is
// older than both and changes nothing.
TEST_F(DeviceLinking, AnOlderSlowerListAnswerDoesNotUndoANewerOne) {
    Device anna{services()};
    activate(anna, "Анна");
    Device laptop{services()};
    link(anna, laptop);
    const QString laptop_id = laptop->getDevice_id();
    auto laptop_state = [&] {
        for (int i = 0; i < anna->getAccount_device_count(); ++i)
            if (const QString e = anna->account_device_at(i); e.contains(laptop_id))
                return e.contains("\"state\":\"revoked\"") ? std::string("revoked") : std::string("listed");
        return std::string("absent");
    };
    ASSERT_EQ(laptop_state(), "listed");

    const auto lists = server.requests("GET /v2/account/devices");
    server.fault({{"route", "GET /v2/account/devices"}, {"delay_ms", 4000}, {"count", 1}});
    anna->refresh_account_devices();
    ASSERT_TRUE(process_events_until([&] { return server.requests("GET /v2/account/devices") > lists; }, kLinkWaitMs));

    anna->deactivate_account_device(laptop_id);
    ASSERT_EQ(anna->getDevice_trust_state(), u"deactivating");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() != u"deactivating"; }, kLinkWaitMs));
    ASSERT_EQ(anna->getDevice_trust_state(), u"verified") << anna->getStatus().toStdString();
    ASSERT_EQ(laptop_state(), "revoked");
    anna->refresh_account_devices();
    ASSERT_EQ(anna->getDevice_trust_state(), u"loading");
    ASSERT_TRUE(process_events_until([&] { return anna->getDevice_trust_state() != u"loading"; }, kLinkWaitMs));
    ASSERT_EQ(anna->getDevice_trust_state(), u"verified");

    // The first refresh's answer lands within its scripted delay.
    EXPECT_FALSE(process_events_until(
        [&] { return anna->getDevice_trust_state() != u"verified" || laptop_state() != "revoked"; }, 6000))
        << anna->getDevice_trust_state().toStdString() << " " << laptop_state();
    EXPECT_EQ(anna->getAccount_device_count(), 2);
}

// Toasts a device raised, from the toast threads.
struct ToastLog {
    std::mutex mutex;
    std::vector<std::string> bodies;
    bool any_with(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::any_of(bodies.begin(), bodies.end(), [&](const std::string& b) { return b.find(text) != std::string::npos; });
    }
};

// A's message written on A's linked laptop is A's own on A: the bubble's side, no unread count,
// no toast or sound; but it is not A's to edit or delete. The window's list of devices is
// fetched at start and whenever a message comes from a device it does not name.
TEST_F(DeviceLinking, WhatTheLinkedDeviceWritesIsTheAccountsOwn) {
    auto toasts = std::make_shared<ToastLog>();
    auto with_toasts = [&] {
        auto s = services();
        s.toast_sink = [toasts](const backend::ToastLines& lines) {
            std::lock_guard lock(toasts->mutex);
            toasts->bodies.push_back(lines.body);
        };
        return s;
    };
    Device anna{with_toasts()};
    activate(anna, "Анна");
    Device laptop{services()};
    link(anna, laptop);
    Device boris{services()};
    activate(boris, "Борис");
    boris->create_direct(anna->getDevice_id(), "");
    ASSERT_TRUE(process_events_until([&] { return !boris->getBusy(); }, kLinkWaitMs));
    ASSERT_EQ(boris->getChat_creation_state(), u"succeeded") << boris->getChat_creation_error().toStdString();
    // The window is hidden: what is not the account's own is counted and announced.
    anna->set_app_visible(false);
    ASSERT_TRUE(boris->send_message("от Бориса"));
    ASSERT_TRUE(process_events_until([&] { return anna->getConversation_count() == 1; }, kLinkWaitMs));
    anna->select_conversation(0);
    ASSERT_TRUE(process_events_until([&] { return find_message(*anna.backend, "от Бориса") >= 0; }, kLinkWaitMs));
    ASSERT_TRUE(process_events_until([&] { return toasts->any_with("от Бориса"); }, kLinkWaitMs));
    EXPECT_EQ(anna->conversation_unread_at(0), 1);

    ASSERT_TRUE(process_events_until([&] { return laptop->getConversation_count() == 1; }, kLinkWaitMs));
    laptop->select_conversation(0);
    auto written_on_laptop = [&](const QString& text) {
        EXPECT_TRUE(laptop->send_message(text));
        EXPECT_TRUE(process_events_until([&] { return find_message(*anna.backend, text) >= 0; }, kLinkWaitMs)) << text.toStdString();
        EXPECT_TRUE(process_events_until([&] { return anna->message_is_own(find_message(*anna.backend, text)); }, kLinkWaitMs))
            << text.toStdString();
        // A pass more for a wrong toast to show.
        process_events_until([] { return false; }, 1500);
        EXPECT_FALSE(toasts->any_with(text.toStdString())) << text.toStdString();
        EXPECT_EQ(anna->conversation_unread_at(0), 1) << text.toStdString();
    };
    written_on_laptop("с ноутбука");
    ASSERT_TRUE(process_events_until([&] { return find_message(*boris.backend, "с ноутбука") >= 0; }, kLinkWaitMs));
    EXPECT_FALSE(boris->message_is_own(find_message(*boris.backend, "с ноутбука")));
    // Every client applies an edit or a deletion only from the sending device.
    Outcomes outcomes(*anna.backend);
    const QString laptops = anna->message_event_id(find_message(*anna.backend, "с ноутбука"));
    anna->edit_message_by_id(laptops, "правка");
    EXPECT_EQ(outcomes.last(), "failed: Можно изменить только своё текстовое сообщение");
    anna->delete_message_by_id(laptops);
    EXPECT_EQ(outcomes.last(), "failed: Можно удалить только своё сообщение");

    // A list stored before the laptop was linked: its next message brings the list up to date first.
    const auto anna_file = std::filesystem::path(anna.dir.path().toStdString()) / "Quoralin" / "client.sqlite3";
    const std::string forget = "DELETE FROM local_account_devices WHERE device_id = '" + laptop->getDevice_id().toStdString() + "'";
    auto exec_on = [](const std::filesystem::path& file, const std::string& sql) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_busy_timeout(db, 5000);
            ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) > 0;
        }
        sqlite3_close(db);
        return ok;
    };
    ASSERT_TRUE(exec_on(anna_file, forget));
    written_on_laptop("с ноутбука, список устарел");

    // And at start: a list that no longer names the laptop is fetched again.
    ASSERT_TRUE(exec_on(anna_file, forget));
    auto again = with_toasts();
    again.data_folder = anna_file.parent_path();
    again.credential_stores = [c = anna.credentials](const auto&) { return c; };
    anna.backend.reset();
    anna.backend = std::make_unique<ChatBackend>(std::move(again));
    anna->select_conversation(0);
    anna->start_sync();
    EXPECT_TRUE(process_events_until([&] { return anna->message_is_own(find_message(*anna.backend, "с ноутбука")); }, kLinkWaitMs));
    EXPECT_EQ(anna->getAccount_device_count(), 2);
    EXPECT_EQ(anna->getDevice_trust_state(), u"verified");
}

}  // namespace
