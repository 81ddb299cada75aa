#pragma once
// A scripted TURN server for the paths a real one will not take on demand. It answers on one
// packet connection (a simulated or a loopback UDP socket) with the long-term credential
// mechanism: 401 with realm and nonce to a request without credentials, 438 with a new nonce to
// an old one, success with MESSAGE-INTEGRITY otherwise. It relays nothing; it records what
// arrives (with the runtime's time) and can send Data indications and ChannelData to the client.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/ice/net/packet_conn.hpp>
#include <quoralin/ice/rt/sync.hpp>
#include <quoralin/ice/stun/attributes.hpp>

namespace ice_test {

using namespace quoralin::ice;

class FakeTurn {
public:
    struct Seen {
        rt::Instant at;
        net::SocketAddr from;
        stun::Message msg;
        bool authenticated = false;  // carried a valid MESSAGE-INTEGRITY
    };

    FakeTurn(rt::Runtime& rt, std::shared_ptr<net::PacketConn> conn);
    ~FakeTurn();
    FakeTurn(const FakeTurn&) = delete;
    FakeTurn& operator=(const FakeTurn&) = delete;

    net::SocketAddr addr() const { return *conn_->local_addr(); }

    // ---- behaviour ----
    std::string realm = "fake.test";
    std::string username = "user";
    std::string password = "pass";
    std::uint32_t lifetime = 600;
    net::SocketAddr relayed = *net::SocketAddr::parse("203.0.113.9:50000");
    bool silent = false;           // answers nothing
    int stale_next = 0;            // the next n authenticated requests get 438 and a new nonce
    bool unauthorized_always = false;  // every request gets 401, with a new nonce each time
    bool omit_integrity = false;   // success answers without MESSAGE-INTEGRITY
    // Answers a request in place of the rules above when it returns a message.
    std::function<std::optional<stun::Message>(const stun::Message&)> script;

    // ---- what arrived ----
    std::vector<Seen> seen;
    std::vector<std::vector<std::uint8_t>> channel_data;
    // Requests (or indications) of one method, in arrival order.
    std::vector<const Seen*> of(stun::Method method, stun::Class cls = stun::Class::Request) const;
    std::size_t count(stun::Method method, stun::Class cls = stun::Class::Request) const { return of(method, cls).size(); }

    // ---- towards the client ----
    void send_data_indication(const net::SocketAddr& peer, const std::vector<std::uint8_t>& data);
    void send_channel_data(std::uint16_t channel, const std::vector<std::uint8_t>& data, std::size_t padding = 0);

    // An answer of the request's method and transaction: success or error.
    static stun::Message reply(const stun::Message& req, stun::Class cls);
    static stun::Message error(const stun::Message& req, int code, const std::string& realm, const std::string& nonce);

private:
    static rt::Task<void> serve(FakeTurn* self, std::shared_ptr<net::PacketConn> conn, rt::SignalReceiver stop);
    void handle(std::span<const std::uint8_t> bytes, const net::SocketAddr& from);
    std::optional<stun::Message> answer(const stun::Message& req, bool authenticated);
    void send(const std::vector<std::uint8_t>& bytes);
    void new_nonce();

    rt::Runtime* rt_;
    std::shared_ptr<net::PacketConn> conn_;
    rt::SignalSender stop_;
    std::string nonce_;
    int nonces_ = 0;
    std::optional<net::SocketAddr> client_;
};

}  // namespace ice_test
