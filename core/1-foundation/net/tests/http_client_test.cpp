/*
 * Runs HttpClient over real TLS connections to in-process servers on loopback and checks both ends
 * of each exchange. A typical test gives TlsServer a handler that returns a fixed Reply, sends
 * through a client that trusts the suite's CA, then compares the result with the requests and
 * connection count the server recorded. The certificate is made once for the suite and must exist
 * before a client is built, because its CA file path goes into the options. Two tests, on error
 * kinds and on request descriptions, need no server at all.
 */
#include <quoralin/net/async.hpp>
#include <quoralin/net/http.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::client_core::net::ClientOptions;
using quoralin::client_core::net::FailureKind;
using quoralin::client_core::net::HttpClient;
using quoralin::client_core::net::Request;
using quoralin::testing::Reply;
using quoralin::testing::SeenRequest;
using quoralin::testing::TestPki;
using quoralin::testing::TlsServer;

class HttpClientTest : public ::testing::Test {
protected:
    // The names cover both ways the tests address the server, by host name and by loopback
    // address; without the IP entry the address form would fail verification.
    static void SetUpTestSuite() { pki_ = new TestPki(TestPki::make({"DNS:localhost", "IP:127.0.0.1"})); }
    // Destroying the TestPki also removes its CA file from the temp directory.
    static void TearDownTestSuite() { delete pki_; }

    // Fills in what a test left unset: the suite's CA and a 5 s deadline, so that a stuck server
    // fails the test instead of blocking it. An empty ca_file counts as unset, so a test that
    // needs it empty has to call HttpClient::build itself.
    static HttpClient client(ClientOptions options = {}) {
        if (options.ca_file.empty()) options.ca_file = pki_->ca_file.string();
        if (!options.request_timeout) options.request_timeout = 5s;
        auto built = HttpClient::build(options);
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(built) << built.error().message;
        return *built;
    }

    // A pointer, so that keys are generated in SetUpTestSuite and not during static
    // initialisation.
    static TestPki* pki_;
};
TestPki* HttpClientTest::pki_ = nullptr;

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBodyAndReturnsTheResponse) {
    TlsServer server(*pki_, [](const SeenRequest&) {
        return Reply{201, {{"X-Reply", "yes"}}, "{\"ok\":true}"};
    });
    Request request;
    request.method = "POST";
    // The cursor holds an encoded ampersand. It has to reach the server still as %26, since a
    // decoded one would split the cursor into a second parameter.
    request.url = server.origin() + "/v2/sync?limit=250&cursor=a%26b";
    // The leading blank of the token follows the blank after "Bearer", so two blanks are expected
    // on the server's side.
    request.bearer(" tok en ").json("{\"a\":1}");
    auto response = client().send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_TRUE(response->success());
    EXPECT_EQ(response->body, "{\"ok\":true}");
    // Looked up in lower case although the server sent "X-Reply", so the lookup must ignore case.
    EXPECT_EQ(response->header("x-reply"), "yes");

    // An ASSERT, so that the test stops here and does not index an empty list.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v2/sync?limit=250&cursor=a%26b");
    // The token goes out unchanged; the receiving parser drops trailing blanks as HTTP says.
    EXPECT_EQ(seen.all("authorization"), std::vector<std::string>{"Bearer  tok en"});
    // all() returns every value under a name, so comparing with a one-element vector also proves
    // that the header was not sent twice.
    EXPECT_EQ(seen.all("content-type"), std::vector<std::string>{"application/json"});
    // The port is part of the host value because it is not the HTTPS default.
    EXPECT_EQ(seen.all("host"), std::vector<std::string>{"localhost:" + std::to_string(server.port())});
    EXPECT_TRUE(seen.all("user-agent").empty());
    EXPECT_EQ(seen.body, "{\"a\":1}");
}

// A large body sent again after a failure is handed back rather than copied for each attempt: it
// comes back whole after an answer and after a refused connection, and goes out the same again.
TEST_F(HttpClientTest, SendKeepingBodyHandsTheBodyBack) {
    TlsServer server(*pki_, [](const SeenRequest&) { return Reply{503, {}, "busy"}; });
    // 3 MiB plus 7 bytes, 3145735 in all: an uneven size well below the 16 MiB the test server
    // accepts.
    const std::string body(3 * 1024 * 1024 + 7, 'q');
    Request request;
    request.method = "POST";
    request.url = server.origin() + "/v1/blobs";
    // The request gets its own copy, so body stays untouched as the reference for the comparisons
    // below.
    request.json(std::string(body));
    const auto http = client();
    // The second round sends whatever the first one put back, so a body lost or cut short on
    // return would show up here.
    for (int i = 0; i < 2; ++i) {
        auto answer = http.send_keeping_body(request);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 503);
        ASSERT_TRUE(request.body);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a
        // mismatch.
        EXPECT_TRUE(*request.body == body);
    }
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[1].body == body);
    // Nothing listens on this port, so the send fails before any of the body can be written, which
    // is a different way back for the body than after an answer.
    request.url = "https://127.0.0.1:" + std::to_string(quoralin::testing::closed_port()) + "/v1/blobs";
    EXPECT_FALSE(http.send_keeping_body(request));
    ASSERT_TRUE(request.body);
    EXPECT_TRUE(*request.body == body);
}

// An HTTP error status is still a response: 401 and 500 must come back as values with their body,
// not as failures. The framings cover a declared length, a 204 that has no body, chunks, and a
// body ended by closing the connection.
TEST_F(HttpClientTest, StatusesAndBodyFramingsPassThrough) {
    struct Case {
        Reply reply;
    } cases[] = {
        {{401, {}, "denied"}},
        {{500, {}, ""}},
        {{204, {}, ""}},
        {{200, {}, std::string(200000, 'x'), Reply::Mode::chunked}},
        {{200, {}, "until close", Reply::Mode::close_delimited}},
    };
    for (const auto& c : cases) {
        // Each case has its own server, and the handler may hold c by reference because the server
        // is gone before the loop moves on.
        TlsServer server(*pki_, [&](const SeenRequest&) { return c.reply; });
        auto response = client().send(Request{"GET", server.origin() + "/health"});
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, c.reply.status);
        EXPECT_EQ(response->body, c.reply.body);
    }
}

TEST_F(HttpClientTest, UserAgentIsSentOnlyWhenConfigured) {
    TlsServer server(*pki_, [](const SeenRequest&) { return Reply{}; });
    ClientOptions options;
    options.user_agent = "Quoralin/0.2.34";
    ASSERT_TRUE(client(options).send(Request{"GET", server.origin() + "/windows-update.json"}));
    EXPECT_EQ(server.requests().at(0).all("user-agent"), std::vector<std::string>{"Quoralin/0.2.34"});
}

// What can be rejected by looking at the request alone must fail before a connection is opened,
// with the builder kind.
TEST_F(HttpClientTest, MalformedRequestsFailAsBuilderErrorsWithoutTraffic) {
    TlsServer server(*pki_, [](const SeenRequest&) { return Reply{}; });
    const std::string origin = server.origin();
    // A line break in a header value would end the header early and turn the rest into a line of
    // its own.
    Request bad_token{"GET", origin + "/v2/sync"};
    bad_token.bearer("line\nbreak");
    Request bad_name{"GET", origin + "/x"};
    bad_name.header("bad name", "v");
    // The first case points at the live server's port, so its failure comes from the http scheme
    // and not from an unreachable address.
    Request cases[] = {
        {"GET", "http://localhost:" + std::to_string(server.port()) + "/health"},
        {"GET", "/health"},
        {"GET", "https:///health"},
        {"GET", "not a url"},
        bad_token,
        bad_name,
    };
    for (const auto& request : cases) {
        auto response = client().send(request);
        ASSERT_FALSE(response) << request.url;
        EXPECT_EQ(response.error().kind, FailureKind::builder) << request.url;
        EXPECT_EQ(response.error().message.rfind("builder error", 0), 0u) << response.error().message;
        // "line" is the first half of the bad token, so finding it would mean that the message
        // quotes the secret.
        EXPECT_EQ(response.error().message.find("line"), std::string::npos) << "token leaked into the error";
    }
    // The server counts a connection on accept, before the handshake, so zero also rules out
    // connections that were opened and then dropped.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
    // A sound CA whose server certificate names another host, so that the name check and the trust
    // check can be tested apart.
    const TestPki other = TestPki::make({"DNS:elsewhere.example"});
    TlsServer wrong_name(other, [](const SeenRequest&) { return Reply{}; });
    TlsServer right(*pki_, [](const SeenRequest&) { return Reply{}; });

    // Trusting the CA behind wrong_name leaves the host name as the one thing that can fail in the
    // first request.
    ClientOptions trusts_other;
    trusts_other.ca_file = other.ca_file.string();
    auto mismatch = client(trusts_other).send(Request{"GET", wrong_name.origin() + "/health"});
    ASSERT_FALSE(mismatch);
    // Verification is part of the TLS handshake, so a rejected certificate is reported as a
    // failure to connect.
    EXPECT_EQ(mismatch.error().kind, FailureKind::connect);
    EXPECT_TRUE(mismatch.error().is_connect());

    // A CA the client does not trust.
    auto untrusted = client(trusts_other).send(Request{"GET", right.origin() + "/health"});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, FailureKind::connect);

    // The certificate names 127.0.0.1 as an address, so the address form verifies too.
    auto by_ip = client().send(Request{"GET", right.origin("127.0.0.1") + "/health"});
    EXPECT_TRUE(by_ip) << by_ip.error().message;

    ClientOptions unreadable;
    unreadable.ca_file = "/nonexistent/ca.pem";
    // A CA file that cannot be read is reported when the client is built, not on its first
    // request.
    auto built = HttpClient::build(unreadable);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, FailureKind::builder);
}

TEST_F(HttpClientTest, SslCertFileEnvironmentIsHonoured) {
    TlsServer server(*pki_, [](const SeenRequest&) { return Reply{}; });
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied before setenv, which may invalidate the pointer getenv returned. From here on old
    // only tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    ClientOptions options;
    // Built directly, since client() would replace the empty path with the suite's CA and the
    // variable would not be tested.
    options.ca_file = "";
    options.request_timeout = 5s;
    auto built = HttpClient::build(options);
    // Restored before the first assertion, because a failing ASSERT returns at once and would
    // leave the variable changed for later tests.
    if (old)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(built);
    // The variable already has its old value here, so a success shows that the trust was taken
    // from it at build time.
    auto response = built->send(Request{"GET", server.origin() + "/health"});
    EXPECT_TRUE(response) << response.error().message;
}

// Clients share the trust stores already read; a CA file replaced since is read again, and a
// client built before keeps what it trusted.
TEST_F(HttpClientTest, AReplacedCaFileIsReadAgain) {
    // Carries the same names as the suite's certificate, so trust in the CA is the only difference
    // between the two servers.
    const TestPki other = TestPki::make({"DNS:localhost", "IP:127.0.0.1"});
    TlsServer first(*pki_, [](const SeenRequest&) { return Reply{}; });
    TlsServer second(other, [](const SeenRequest&) { return Reply{}; });
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "replaced-ca";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "ca.pem";
    // Overwrites, as a run that stopped at a failed ASSERT leaves the directory behind.
    std::filesystem::copy_file(pki_->ca_file, path, std::filesystem::copy_options::overwrite_existing);
    ClientOptions options;
    options.ca_file = path.string();

    const HttpClient before = client(options);
    EXPECT_TRUE(before.send(Request{"GET", first.origin() + "/health"}));
    EXPECT_TRUE(client(options).send(Request{"GET", first.origin() + "/health"}));
    // Shows that second is refused beforehand, so its acceptance after the replacement can only
    // come from the new file.
    EXPECT_FALSE(client(options).send(Request{"GET", second.origin() + "/health"}));

    // Replaced as installers do: written beside it and renamed over it.
    std::filesystem::copy_file(other.ca_file, dir / "ca.pem.new", std::filesystem::copy_options::overwrite_existing);
    // A rename within one directory swaps the file in a single step, so a reader finds the old or
    // the new contents and never half of either.
    std::filesystem::rename(dir / "ca.pem.new", path);
    EXPECT_TRUE(client(options).send(Request{"GET", second.origin() + "/health"}));
    // The new CA takes the place of the old one and is not added to it.
    EXPECT_FALSE(client(options).send(Request{"GET", first.origin() + "/health"}));
    EXPECT_TRUE(before.send(Request{"GET", first.origin() + "/health"}));

    // A file that is no longer there fails the build, as before it was ever read.
    std::filesystem::remove(path);
    // Built directly, since client() expects the build to succeed.
    auto gone = HttpClient::build(options);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, FailureKind::builder);
    std::filesystem::remove_all(dir);
}

// Each way a request fails gives its error kind, and context added on the way up keeps it.
TEST(NetError, FailureKindsGiveErrorKinds) {
    using quoralin::ErrorKind;
    using quoralin::client_core::net::NetError;
    // network is the answer expected from is_network_error. In this table it is true for connect
    // and timeout alone: transport and body_limit share an error kind and are both false.
    struct Case {
        FailureKind failure;
        ErrorKind kind;
        bool network;
    } cases[] = {
        {FailureKind::builder, ErrorKind::internal, false},  {FailureKind::connect, ErrorKind::offline, true},
        {FailureKind::timeout, ErrorKind::timeout, true},    {FailureKind::transport, ErrorKind::transport, false},
        {FailureKind::body_limit, ErrorKind::transport, false},
    };
    for (const auto& c : cases) {
        // Each context goes in front of the text so far, so the last one added comes first: "send:
        // what went wrong" becomes "flush outbox: send: what went wrong".
        const auto error = NetError{c.failure, "what went wrong"}.to_error().context("send").context("flush outbox");
        SCOPED_TRACE(std::string(quoralin::to_string(c.kind)));
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(quoralin::client_core::net::is_network_error(error), c.network);
        EXPECT_EQ(error.full(), "flush outbox: send: what went wrong");
    }
}

// Covers each stage at which a request can stall: during the handshake, before the answer, and
// within the body. The kind says what happened, is_connect() and after_headers say how far the
// request got, and a refusal has to stay apart from all of them.
TEST_F(HttpClientTest, TimeoutsAndRefusalsAreDistinguished) {
    // Its TCP connections are completed by the kernel, but no one answers the TLS handshake, so
    // the client stalls while still connecting.
    quoralin::testing::SilentListener silent;
    // Finishes the handshake and reads the request, then stays silent.
    TlsServer mute(*pki_, [](const SeenRequest&) { return Reply{200, {}, "", Reply::Mode::hang}; });
    const std::string refused_origin = "https://127.0.0.1:" + std::to_string(quoralin::testing::closed_port());

    ClientOptions options;
    // Shorter than the request deadline, so in the silent case the connect deadline is the one
    // that runs out, at 200 ms against 400 ms.
    options.connect_timeout = 200ms;
    options.request_timeout = 400ms;

    auto not_accepting = client(options).send(Request{"GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/"});
    ASSERT_FALSE(not_accepting);
    EXPECT_EQ(not_accepting.error().kind, FailureKind::timeout);
    // Timeout and connect are not exclusive: the kind is timeout and the stage is still
    // connecting.
    EXPECT_TRUE(not_accepting.error().is_connect());

    // Room for a handshake on a crowded machine, so only the answer can be what times out.
    ClientOptions slow_answer;
    slow_answer.connect_timeout = 1500ms;
    slow_answer.request_timeout = 1500ms;
    auto not_answering = client(slow_answer).send(Request{"GET", mute.origin() + "/health"});
    ASSERT_FALSE(not_answering);
    EXPECT_EQ(not_answering.error().kind, FailureKind::timeout);
    EXPECT_FALSE(not_answering.error().is_connect());

    // Headers, part of the body, then silence: a timeout that tells the body broke off.
    TlsServer stalling(*pki_, [](const SeenRequest&) { return Reply{200, {}, "abc", Reply::Mode::declare_only, 100}; });
    // The reply declares 100 bytes and delivers 3, so the client waits for 97 that do not come.
    auto broke_off = client(slow_answer).send(Request{"GET", stalling.origin() + "/model"});
    ASSERT_FALSE(broke_off);
    EXPECT_EQ(broke_off.error().kind, FailureKind::timeout);
    EXPECT_TRUE(broke_off.error().after_headers);
    EXPECT_FALSE(not_answering.error().after_headers);
    EXPECT_FALSE(not_accepting.error().after_headers);

    auto refused = client(options).send(Request{"GET", refused_origin + "/health"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::connect);
    // The refusal comes back from the kernel at once, long before the 200 ms are over.
    EXPECT_FALSE(refused.error().is_timeout());

    // The kind survives being wrapped in context texts.
    using quoralin::client_core::net::is_network_error;
    for (const auto& e : {not_accepting.error(), not_answering.error(), refused.error()})
        EXPECT_TRUE(is_network_error(e.to_error().context("fetch delivery roster")));
    // An error made from plain text has no network cause, even though the text speaks of HTTP.
    EXPECT_FALSE(is_network_error(quoralin::Error("HTTP status 500").context("fetch delivery roster")));
    EXPECT_EQ(refused.error().to_error().context("fetch delivery roster").kind(), quoralin::ErrorKind::offline);
    EXPECT_EQ(not_answering.error().to_error().context("fetch delivery roster").kind(), quoralin::ErrorKind::timeout);

    // Without a connect deadline the whole-request deadline bounds connecting as well.
    ClientOptions whole_only;
    // connect_timeout stays unset, and client() keeps the 200 ms because it fills in a deadline
    // only where there is none.
    whole_only.request_timeout = 200ms;
    auto bounded = client(whole_only).send(Request{"GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/"});
    ASSERT_FALSE(bounded);
    EXPECT_TRUE(bounded.error().is_timeout());
}

TEST_F(HttpClientTest, BodyLimitsHoldForDeclaredAndActualLengths) {
    ClientOptions options;
    // The limit is inclusive: 1000 bytes pass and 1001 fail. With chunks or a body ended by
    // closing, no length is declared, so the client has to count what arrives.
    options.max_body_bytes = 1000;
    options.request_timeout = 2s;
    struct Case {
        Reply reply;
        bool ok;
    } cases[] = {
        {{200, {}, std::string(1000, 'a')}, true},
        {{200, {}, std::string(1001, 'a')}, false},
        {{200, {}, std::string(1001, 'a'), Reply::Mode::chunked}, false},
        {{200, {}, std::string(5000, 'a'), Reply::Mode::close_delimited}, false},
        // Declares more than allowed and then stalls: refused at once, not after a timeout.
        {{200, {}, "abc", Reply::Mode::declare_only, 1001}, false},
    };
    for (const auto& c : cases) {
        TlsServer server(*pki_, [&](const SeenRequest&) { return c.reply; });
        auto response = client(options).send(Request{"GET", server.origin() + "/big"});
        EXPECT_EQ(static_cast<bool>(response), c.ok);
        if (!response) {
            // The kind also proves that the stalled case was refused early: had the client waited
            // for the body, the 2 s deadline would have given timeout instead.
            EXPECT_EQ(response.error().kind, FailureKind::body_limit) << response.error().message;
        }
    }
}

TEST_F(HttpClientTest, DownloadStreamsChunksUnderTheCap) {
    const std::string payload(300000, 'z');
    TlsServer server(*pki_, [&](const SeenRequest&) { return Reply{200, {}, payload, Reply::Mode::chunked}; });
    std::string received;
    int chunks = 0;
    // Shared by the first two downloads. It appends, so received must be cleared between them.
    auto sink = [&](std::string_view chunk) -> quoralin::Status {
        received.append(chunk);
        ++chunks;
        return {};
    };
    // The cap equals the payload, 300000 bytes, which must still pass; the next download allows
    // 299999 and must fail.
    auto ok = client().download(Request{"GET", server.origin() + "/downloads/x"}, payload.size(), sink);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(received, payload);
    // The bytes went to the sink and are not kept a second time in the response.
    EXPECT_TRUE(ok->body.empty());
    // More than one call shows that the body is handed on as it arrives rather than collected
    // first.
    EXPECT_GT(chunks, 1);

    received.clear();
    auto capped = client().download(Request{"GET", server.origin() + "/downloads/x"}, payload.size() - 1, sink);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, FailureKind::body_limit);
    // Part of the body may have reached the sink before the cap was hit, but never all of it. A
    // caller must discard what it has when the download fails.
    EXPECT_LT(received.size(), payload.size());

    // A sink that returns an error ends the download, and its text has to survive into the
    // reported message.
    auto stopped = client().download(Request{"GET", server.origin() + "/downloads/x"}, payload.size(),
                                     [](std::string_view) -> quoralin::Status { return quoralin::fail("disk full"); });
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message.find("disk full"), std::string::npos);
}

// Every request used to pay a TLS handshake; a run of requests now shares a connection, per
// client, for blocking and coroutine calls alike.
TEST_F(HttpClientTest, ARunOfRequestsSharesOneConnectionPerClient) {
    // The answer names the method, so an answer matched to the wrong request on the shared
    // connection would be noticed.
    TlsServer server(*pki_, [](const SeenRequest& r) { return Reply{200, {}, "answer to " + r.method}; });
    const auto c = client();
    for (const char* method : {"GET", "POST", "PUT", "GET"}) {
        Request r{method, server.origin() + "/v2/sync"};
        // Requests with and without a body alternate, so the connection has to be left at a clean
        // message boundary after both.
        if (std::string(method) != "GET") r.json("{}");
        auto response = c.send(r);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, std::string("answer to ") + method);
    }
    EXPECT_EQ(server.connections(), 1);
    const HttpClient copy = c;
    ASSERT_TRUE(copy.send(Request{"GET", server.origin() + "/"}));
    EXPECT_EQ(server.connections(), 1) << "a copy shares its client's connections";
    // client() builds a new client, which opens the second connection.
    ASSERT_TRUE(client().send(Request{"GET", server.origin() + "/"}));
    EXPECT_EQ(server.connections(), 2) << "another client never takes them";

    boost::asio::io_context io(1);
    std::vector<int> statuses;
    // The lambda captures locals by reference, which holds because io.run() returns only after the
    // coroutine is done. An exception is swallowed by the completion handler and would show as
    // missing statuses.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        const Request r{"GET", server.origin() + "/"};  // named: GCC 12 mis-moves a braced temporary into the frame
        for (int i = 0; i < 3; ++i) {
            auto response = co_await quoralin::client_core::net::async_send(c, r);
            statuses.push_back(response ? response->status : -1);
        }
    }, [](std::exception_ptr) {});
    io.run();
    EXPECT_EQ(statuses, (std::vector{200, 200, 200}));
    EXPECT_EQ(server.connections(), 3) << "the coroutine calls keep one of their own";
    // Four in the loop, one through the copy, one from the other client and three from the
    // coroutine make nine.
    EXPECT_EQ(server.requests().size(), 9u);
}

// A connection is kept only when its answer ended where its framing said and neither side
// asked to close; otherwise the next request opens a new one and succeeds.
TEST_F(HttpClientTest, AnAnswerThatEndsTheConnectionIsFollowedByANewOne) {
    // stop_download marks the case in which the client, not the server, ends the exchange early by
    // failing its sink.
    struct Case {
        const char* what;
        Reply reply;
        bool stop_download = false;
    } cases[] = {
        {"connection: close", {200, {{"Connection", "close"}}, "x"}},
        {"close-delimited body", {200, {}, "x", Reply::Mode::close_delimited}},
        {"closed after answering", {200, {}, "x", Reply::Mode::then_close}},
        {"download stopped midway", {200, {}, std::string(200000, 'd'), Reply::Mode::chunked}, true},
    };
    for (const auto& c : cases) {
        int served = 0;
        // The first request gets the reply under test and later ones get "next". served is touched
        // by the server's thread alone.
        TlsServer server(*pki_, [&](const SeenRequest&) { return served++ == 0 ? c.reply : Reply{200, {}, "next"}; });
        const auto http = client();
        if (c.stop_download) {
            // The cap of 1048576 bytes is far above the 200000 sent, so it is the sink's error
            // that stops the download.
            EXPECT_FALSE(http.download(Request{"GET", server.origin() + "/"}, 1 << 20,
                                       [](std::string_view) -> quoralin::Status { return quoralin::fail("disk full"); }));
        } else {
            EXPECT_TRUE(http.send(Request{"GET", server.origin() + "/"})) << c.what;
        }
        // The server's close has reached the client before it sends again.
        if (c.reply.mode == Reply::Mode::then_close)
            for (int i = 0; i < 200 && server.closed() == 0; ++i) std::this_thread::sleep_for(5ms);
        // A POST on purpose: it is not repeated after a broken connection, so its success shows
        // that the client opened a new connection instead of trying the old one first.
        Request post{"POST", server.origin() + "/v2/events"};
        post.json("{}");
        auto next = http.send(post);
        ASSERT_TRUE(next) << c.what << ": " << next.error().message;
        EXPECT_EQ(next->body, "next") << c.what;
        EXPECT_EQ(server.connections(), 2) << c.what;
        EXPECT_EQ(server.requests().size(), 2u) << c.what << ": nothing was sent twice";
    }
}

// A kept connection that breaks before any of the answer arrives may have been closed under the
// request or may have carried it: only a GET goes again, on a new connection; a POST reports
// the failure and is not sent twice. A deadline still holds on a kept connection.
TEST_F(HttpClientTest, AKeptConnectionBrokenUnderARequestRepeatsOnlyAGet) {
    // second is the server's reply to the second request it sees, and kind is compared only where
    // ok is false. requests counts what reached the server: for the dropped GET one that opens the
    // connection, one dropped and one repeated make 3; the dropped POST stops at 2.
    struct Case {
        const char* method;
        Reply second;
        bool ok;
        FailureKind kind;
        std::size_t requests;
    } cases[] = {
        {"GET", {200, {}, "", Reply::Mode::drop}, true, FailureKind::transport, 3},
        {"POST", {200, {}, "", Reply::Mode::drop}, false, FailureKind::transport, 2},
        {"GET", {200, {}, "", Reply::Mode::hang}, false, FailureKind::timeout, 2},
    };
    for (const auto& c : cases) {
        int served = 0;
        TlsServer server(*pki_, [&](const SeenRequest&) {
            ++served;
            // The first request is answered normally, so that a kept connection exists for the
            // second one to break. A repeat is the third and is answered again.
            return served == 2 ? c.second : Reply{200, {}, "ok"};
        });
        ClientOptions options;
        // Bounds the hanging case at 400 ms. The timeout must not cause a repeat, hence 2 requests
        // there.
        options.request_timeout = 400ms;
        const auto http = client(options);
        Request r{c.method, server.origin() + "/x"};
        if (std::string(c.method) == "POST") r.json("{}");
        ASSERT_TRUE(http.send(r)) << c.method;
        auto second = http.send(r);
        EXPECT_EQ(static_cast<bool>(second), c.ok) << c.method;
        if (second) {
            EXPECT_EQ(second->body, "ok");
        } else {
            EXPECT_EQ(second.error().kind, c.kind) << second.error().message;
            // The connection was already open, so the failure must not claim that connecting
            // failed; a caller could take that to mean the request was never sent.
            EXPECT_FALSE(second.error().is_connect()) << second.error().message;
        }
        // The server records a request before it chooses the reply, so dropped and hanging
        // requests are counted too.
        EXPECT_EQ(server.requests().size(), c.requests) << c.method;
    }
}

// No request is sent. The authorization value is replaced while its name stays visible, and the
// other header is printed with its value; both names come out in lower case.
TEST(RequestDescribe, HidesSensitiveValues) {
    Request request{"GET", "https://h/x"};
    request.bearer("secret-token").header("X-Link-Capability", "cap");
    const auto text = request.describe();
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_NE(text.find("authorization: <redacted>"), std::string::npos);
    EXPECT_NE(text.find("x-link-capability: cap"), std::string::npos);
}

}  // namespace
