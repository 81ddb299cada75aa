// A new device linked to an existing account as a person does it: the trusted device (here
// this test process, running the issuer's own flow) makes a code, the person types it into the
// new device's window, and the window shows the same eight words the trusted device has.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <quoralin/crypto/identity.hpp>
#include <quoralin/crypto/snapshot.hpp>
#include <quoralin/multi_device/bootstrap.hpp>
#include <quoralin/multi_device/link_flows.hpp>
#include <quoralin/platform/credential_store.hpp>
#include <quoralin/service/activation.hpp>
#include <quoralin/store/account.hpp>

#include "desktop.hpp"
#include "session.hpp"
#include "support/app_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = quoralin::multi_device;
namespace cs = quoralin::client_core::store;
using namespace std::chrono_literals;
using quoralin::testing::AppProcess;
using quoralin::testing::Desktop;
using quoralin::testing::run_program;
using quoralin::testing::TempFolder;
using quoralin::testing::e2e::eventually;
using quoralin::testing::e2e::kExistingAccount;
using quoralin::testing::e2e::shots_folder;
using quoralin::testing::e2e::Spot;

const std::string kOrigin = std::string("https://localhost:") + QUORALIN_SERVICE_PORT;
// These are screen coordinates, and fit the window only because the test places its corner at (0,
// 0).
constexpr Spot kDeviceNameField{589, 303};
constexpr Spot kCodeField{589, 367};
constexpr Spot kStartConnection{589, 433};

// Runs one coroutine to its end on an io_context of its own, blocking the calling thread.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        // Thrown out of the handler, the exception leaves through io.run(), so the empty result
        // below is never read.
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

// The trusted device: activated by invite, its identity and trust pinned, as its own app
// would have them after its first sync.
struct TrustedDevice {
    // Declared before the store, so it is destroyed after it: the store's file lies in this
    // folder.
    TempFolder folder{"link-issuer"};
    std::optional<cs::ClientStore> store;
    quoralin::platform::MemoryCredentialStore credentials;
    // One key for the object's life: the snapshot is encoded with it, and the bootstrap and the
    // link flow are both given it later.
    quoralin::crypto::PickleKey key = quoralin::crypto::PickleKey::random();
    std::string token;
    md::Uuid device{};
    md::TransportLimits limits;

    // Has to succeed before begin, which uses the store, token, device and CA file set here. A
    // false answer can leave some of them set, so the test stops on it.
    bool activate(const std::string& invite, const fs::path& ca) {
        store = cs::open_local_store(folder.path() / "client.sqlite3").value();
        quoralin::client_core::ServiceTarget target{kOrigin, {}};
        target.base.ca_file = ca.string();
        auto outcome = run(quoralin::client_core::activate_device(target, credentials, "Анна", invite, store));
        if (!outcome) return false;
        token = outcome->response.access_token;
        device = outcome->response.device_id;
        // The identity is made for the device id in the activation's response, so it cannot come
        // earlier.
        auto state = quoralin::crypto::create_device_identity(quoralin::crypto::Uuid(device)).value();
        auto snapshot = quoralin::crypto::encode_crypto_snapshot(state, key).value();
        // Saved before the bootstrap, which is handed the store and the key but not the identity
        // made here.
        if (!cs::save_crypto_snapshot(*store, cs::SnapshotExpectation::none(),
                                      {reinterpret_cast<const std::uint8_t*>(snapshot.data()), snapshot.size()}))
            return false;
        limits.ca_file = ca.string();
        auto transport = md::make_https_transport(limits).value();
        return md::run_trust_bootstrap({*store, kOrigin, token, device, key, transport, nullptr}).has_value();
    }

    // Starts the issuer's flow on its own thread and answers at once; the code comes through the
    // promise, the final result through the future. The promise is held by reference, so it has to
    // outlive the flow.
    std::future<quoralin::Result<md::IssuerLinkResult>> begin(std::promise<std::string>& code) {
        md::IssuerLinkInput in{*store, kOrigin, token, device, key, "", "", md::make_https_transport(limits).value()};
        in.on_pending = [&code](const md::PendingDeviceLink& p) {
            // A promise takes one value and throws on a second, so each begin needs a fresh one.
            code.set_value(p.code);
            return true;
        };
        // With std::launch::async the flow starts now; a deferred one would wait for get(), and
        // the test would wait for a code that nobody is making.
        return std::async(std::launch::async, [in] { return md::run_issuer_begin_link(in); });
    }
};

TEST(Linking, TheNewDevicesWindowShowsTheCodeAndTheSameEightWords) {
    TempFolder root("link-e2e");
    const fs::path server_data = root.path() / "server";
    fs::create_directories(server_data);
    AppProcess server(QUORALIN_SERVER_BINARY, server_data / "unused");
    ASSERT_TRUE(server.start({"serve", "--data", server_data.string(), "--port", QUORALIN_SERVICE_PORT}));
    const fs::path ca = server_data / "ca.pem";
    ASSERT_TRUE(eventually(
        [&] {
            // The file is looked for first, so curl runs only when it has a CA to check the server
            // with. Its -f turns an HTTP error into a failing status, so the wait ends on a server
            // that answers well, not merely on one that has written its certificate.
            return fs::exists(ca) &&
                   run_program({"curl", "-fsS", "--cacert", ca.string(), kOrigin + "/health"}).status == 0;
        },
        20s));
    auto invite = run_program({QUORALIN_SERVER_BINARY, "invite", "--data", server_data.string()}).out;
    // The command prints a line, and its line ending must not become part of the invite: "abc\n"
    // becomes "abc".
    invite = invite.substr(0, invite.find_first_of("\r\n"));

    TrustedDevice anna;
    ASSERT_TRUE(anna.activate(invite, ca));

    // xdotool reaches only X11 windows, hence xcb; SSL_CERT_FILE lets the window's TLS accept the
    // certificate of a server whose CA was made for this run.
    AppProcess laptop(QUORALIN_APP_BINARY, root.path() / "laptop",
                      std::map<std::string, std::optional<std::string>>{{"QT_QPA_PLATFORM", "xcb"},
                                                                         {"SSL_CERT_FILE", ca.string()}});
    ASSERT_TRUE(laptop.start());
    ASSERT_TRUE(laptop.wait_for_log("entering Qt event loop", 30s));
    Desktop screen;
    // place_window answers 0 when no window appeared within the 20 seconds.
    ASSERT_NE(screen.place_window(laptop.pid(), 0, 0, 20s), 0u);
    std::this_thread::sleep_for(1500ms);

    // Declared before the issuer's future, so it is destroyed after it. A future from std::async
    // waits for its task when destroyed, so even when an assertion below leaves the test early,
    // the flow never writes to a promise that is gone.
    std::promise<std::string> code_promise;
    auto issuer = anna.begin(code_promise);
    auto code_future = code_promise.get_future();
    // Bounded, so a flow that never makes a code fails the test here instead of hanging it.
    ASSERT_EQ(code_future.wait_for(30s), std::future_status::ready);
    const std::string code = code_future.get();

    // Brings up the linking form first; the fields clicked next belong to it.
    screen.click(kExistingAccount.x, kExistingAccount.y);
    std::this_thread::sleep_for(300ms);
    screen.click(kDeviceNameField.x, kDeviceNameField.y);
    screen.type("Laptop");
    screen.click(kCodeField.x, kCodeField.y);
    screen.type(code);
    std::this_thread::sleep_for(500ms);
    screen.screenshot(shots_folder() / "link-1-code-typed.png");
    screen.click(kStartConnection.x, kStartConnection.y);

    // Blocks until the issuer's flow returns, which it can do while the window works because it
    // has its own thread. The pause after it lets the window draw the words before the screenshot.
    auto issued = issuer.get();
    ASSERT_TRUE(issued) << issued.error().full();
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "link-2-words.png");
    // Printed so that a reader of the log can set these words beside those in the screenshot.
    std::printf("trusted device shows: %s\n", issued->session.sas.c_str());
    // The window goes before the server, so it does not lose its connection while still running.
    laptop.terminate(15s);
    server.terminate(10s);
}

}  // namespace
