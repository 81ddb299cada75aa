/*
 * Runs the WebSocket client end to end against a local TLS server that plays a scripted list of
 * steps. A test starts a listener, passes a URL, headers and options to talk(), and gets back a
 * Session; run() drives that coroutine to completion on its own io_context. The checks then
 * compare the Session with what the server recorded, so both ends of the exchange are covered. The
 * test PKI is shared by the suite and must exist before a server or an options() call uses it.
 */
#include <quoralin/net/websocket.hpp>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/tls_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quoralin::client_core::net::FailureKind;
using quoralin::client_core::net::Header;
using quoralin::client_core::net::NetResult;
using quoralin::client_core::net::WebSocket;
using quoralin::client_core::net::WebSocketMessage;
using quoralin::client_core::net::WebSocketOptions;
using quoralin::testing::TestPki;
using quoralin::testing::TlsServer;
using quoralin::testing::WsStep;

// Blocks until the task ends. An exception from the task is rethrown in the completion handler and
// leaves through io.run() into the test, so `out` is filled whenever the last line is reached.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io(1);
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    io.run();
    return std::move(*out);
}

// `connected` starts as success and is overwritten only when connecting fails.
struct Session {
    NetResult<void> connected;
    std::vector<std::optional<WebSocketMessage>> messages;  // until the close
    std::string read_error;
};

// Connects, reads every message until the peer closes; answers a text "x" with "ack".
asio::awaitable<Session> talk(std::string url, std::vector<Header> headers, WebSocketOptions options) {
    Session session;
    auto ws = co_await WebSocket::connect(std::move(url), std::move(headers), options);
    if (!ws) {
        session.connected = tl::unexpected(ws.error());
        co_return session;
    }
    // The bound stops a peer that never closes from keeping the loop going forever; the longest
    // script here needs five reads.
    for (int i = 0; i < 10; ++i) {
        auto message = co_await ws->read();
        if (!message) {
            session.read_error = message.error().message;
            break;
        }
        // Stored before the end check, so a clean close leaves an empty optional as the last
        // element.
        session.messages.push_back(*message);
        if (!*message) break;
        // The reply is what the server's read_text step waits for; without it the script would not
        // move on to its close.
        if ((*message)->text && (*message)->payload == "x") {
            auto sent = co_await ws->send_text("ack");
            if (!sent) break;
        }
    }
    co_return session;
}

class WebSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new TestPki(TestPki::make({"DNS:localhost", "IP:127.0.0.1"})); }
    static void TearDownTestSuite() { delete pki_; }
    static WebSocketOptions options() {
        WebSocketOptions o;
        o.ca_file = pki_->ca_file.string();
        o.connect_timeout = 2s;
        return o;
    }
    static std::string wss(const TlsServer& server) { return "wss://localhost:" + std::to_string(server.port()) + "/v2/ws"; }
    static TestPki* pki_;
};
TestPki* WebSocketTest::pki_ = nullptr;

TEST_F(WebSocketTest, ReadsTextAndBinaryAnswersPingsAndEndsOnClose) {
    // The empty text shows that an empty payload is not mistaken for the end. The binary payload
    // gives its length because it starts with a zero byte.
    TlsServer server(*pki_, nullptr,
                     {{WsStep::Kind::text, "changed"},
                      {WsStep::Kind::text, ""},
                      {WsStep::Kind::binary, std::string("\0\1", 2)},
                      {WsStep::Kind::ping, "abc"},
                      {WsStep::Kind::text, "x"},
                      {WsStep::Kind::read_text, ""},
                      {WsStep::Kind::close, ""}});
    auto session = run(talk(wss(server), {{"authorization", "Bearer tok", true}}, options()));
    ASSERT_TRUE(session.connected) << session.connected.error().message;
    EXPECT_EQ(session.read_error, "");
    // Three messages, then "x", then the empty end marker make five; the ping is answered inside
    // the client and does not show up as a message.
    ASSERT_EQ(session.messages.size(), 5u);
    EXPECT_TRUE(session.messages[0]->text);
    EXPECT_EQ(session.messages[0]->payload, "changed");
    EXPECT_TRUE(session.messages[1]->text);
    EXPECT_EQ(session.messages[1]->payload, "");
    EXPECT_FALSE(session.messages[2]->text);
    EXPECT_EQ(session.messages[2]->payload, std::string("\0\1", 2));
    EXPECT_EQ(session.messages[3]->payload, "x");
    EXPECT_FALSE(session.messages[4].has_value()) << "a clean close reads as the end";

    EXPECT_EQ(server.pongs(), std::vector<std::string>{"abc"});
    EXPECT_EQ(server.ws_received(), std::vector<std::string>{"ack"});
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.target, "/v2/ws");
    EXPECT_EQ(seen.all("authorization"), std::vector<std::string>{"Bearer tok"});
}

TEST_F(WebSocketTest, RefusedHandshakeIsAConnectFailure) {
    TlsServer server(*pki_, nullptr, {}, 401);
    auto session = run(talk(wss(server), {{"authorization", "Bearer tok", true}}, options()));
    ASSERT_FALSE(session.connected);
    EXPECT_EQ(session.connected.error().kind, FailureKind::connect);
    // The error text must not leak the bearer token.
    EXPECT_EQ(session.connected.error().message.find("tok"), std::string::npos);
}

TEST_F(WebSocketTest, BadInputFailsBeforeAnyConnection) {
    TlsServer server(*pki_, nullptr, {});
    // In order: a line feed inside a header value, a scheme other than wss, and a URL without a
    // host.
    const std::string cases[][2] = {
        {wss(server), "Bearer line\nfeed"},
        {"https://localhost:" + std::to_string(server.port()) + "/v2/ws", "Bearer tok"},
        {"wss:///v2/ws", "Bearer tok"},
    };
    for (const auto& [url, value] : cases) {
        auto session = run(talk(url, {{"authorization", value, true}}, options()));
        ASSERT_FALSE(session.connected) << url;
        EXPECT_EQ(session.connected.error().kind, FailureKind::builder) << url;
    }
    // Zero accepted connections shows that the input was rejected before dialling.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(WebSocketTest, ConnectDeadlineCoversAServerThatNeverAccepts) {
    // The kernel completes the TCP connect by itself, so the deadline has to cover the wait for
    // the TLS answer too.
    quoralin::testing::SilentListener silent;
    auto o = options();
    o.connect_timeout = 200ms;
    auto session = run(talk("wss://127.0.0.1:" + std::to_string(silent.port()) + "/v2/ws", {}, o));
    ASSERT_FALSE(session.connected);
    EXPECT_TRUE(session.connected.error().is_timeout());
    EXPECT_TRUE(session.connected.error().is_connect());
}

}  // namespace
