/*
 * Plays a TURN server for client tests. The constructor starts a receive loop that hands each
 * packet to handle, which records it and passes requests to answer; the reply goes out through
 * send as a separate task. Replies and unsolicited data go to the sender of the latest packet, so
 * nothing leaves before the client has spoken. State is shared without locks, so a test changes
 * the behaviour fields on the thread that runs the runtime.
 */
#include "support/fake_turn.hpp"

namespace ice_test {

namespace {

// Shared ownership keeps the connection and buffer alive in the coroutine frame, even if serve
// ends while this read is pending.
rt::Task<net::Result<net::RecvFrom>> read_once(std::shared_ptr<net::PacketConn> conn,
                                               std::shared_ptr<std::vector<std::uint8_t>> buf) {
    co_return co_await conn->recv_from(*buf);
}

rt::Task<void> close_later(std::shared_ptr<net::PacketConn> conn) { (void)co_await conn->close(); }

}  // namespace

FakeTurn::FakeTurn(rt::Runtime& rt, std::shared_ptr<net::PacketConn> conn) : rt_(&rt), conn_(std::move(conn)) {
    // The nonce must exist before the loop starts, because the first 401 carries it.
    new_nonce();
    rt.spawn(serve(this, conn_, stop_.subscribe()));
}

FakeTurn::~FakeTurn() {
    // The loop holds a raw pointer to this object, so it is told to stop first. Closing has to be
    // awaited, which a destructor cannot do, hence the task with its own reference.
    stop_.fire();
    rt_->spawn(close_later(conn_));
}

void FakeTurn::new_nonce() { nonce_ = "nonce-" + std::to_string(++nonces_); }

rt::Task<void> FakeTurn::serve(FakeTurn* self, std::shared_ptr<net::PacketConn> conn, rt::SignalReceiver stop) {
    rt::Runtime& rt = *self->rt_;
    auto buf = std::make_shared<std::vector<std::uint8_t>>(65535);
    for (;;) {
        if (stop.fired()) co_return;
        rt::Pending<net::Result<net::RecvFrom>> read(rt, read_once(conn, buf));
        const std::size_t which = co_await rt::select(rt, read.source(), stop.source());
        if (which == 1) co_return;
        auto r = read.take();
        if (!r) co_return;
        self->handle(std::span<const std::uint8_t>(buf->data(), r->n), r->from);
    }
}

// The pointers refer into seen, so a packet recorded later can invalidate them when the vector
// grows.
std::vector<const FakeTurn::Seen*> FakeTurn::of(stun::Method method, stun::Class cls) const {
    std::vector<const Seen*> out;
    for (const auto& s : seen)
        if (s.msg.type() == stun::MessageType(method, cls)) out.push_back(&s);
    return out;
}

stun::Message FakeTurn::reply(const stun::Message& req, stun::Class cls) {
    stun::Message m;
    m.set_type(stun::MessageType(req.type().method, cls));
    m.set_transaction_id(req.transaction_id());
    return m;
}

stun::Message FakeTurn::error(const stun::Message& req, int code, const std::string& realm, const std::string& nonce) {
    stun::Message m = reply(req, stun::Class::ErrorResponse);
    (void)stun::add_error_code(m, {code, "scripted"});
    if (!realm.empty()) (void)stun::add_text(m, stun::attr::Realm, realm);
    if (!nonce.empty()) (void)stun::add_text(m, stun::attr::Nonce, nonce);
    return m;
}

void FakeTurn::handle(std::span<const std::uint8_t> bytes, const net::SocketAddr& from) {
    client_ = from;
    // Top bits 01 mark ChannelData: channel 0x4000 starts with 0x40, which matches, while a STUN
    // message starts with 00. Four bytes is the header size.
    if (bytes.size() >= 4 && (bytes[0] & 0xC0) == 0x40) {
        channel_data.emplace_back(bytes.begin(), bytes.end());
        return;
    }
    auto m = stun::Message::decode(bytes);
    if (!m) return;
    const auto key = stun::long_term_key(username, realm, password);
    const bool authenticated = m->contains(stun::attr::MessageIntegrity) && m->check_integrity(key) &&
                               stun::get_username(*m).value_or("") == username;
    seen.push_back(Seen{rt_->now(), from, *m, authenticated});
    // The message is already recorded here, so a silent server still shows what was asked.
    if (m->type().cls != stun::Class::Request || silent) return;
    if (auto a = answer(*m, authenticated)) send(a->bytes());
}

std::optional<stun::Message> FakeTurn::answer(const stun::Message& req, bool authenticated) {
    // A script comes before the credential checks; when it returns nothing, the rules below apply.
    if (script)
        if (auto scripted = script(req)) return scripted;
    if (unauthorized_always) {
        new_nonce();
        return error(req, 401, realm, nonce_);
    }
    if (!authenticated) return error(req, 401, realm, nonce_);
    if (stun::get_text(req, stun::attr::Nonce).value_or("") != nonce_) return error(req, 438, realm, nonce_);
    // With stale_next 1 and nonce-1 current, a valid request gets 438 with nonce-2, and the retry
    // using nonce-2 succeeds.
    if (stale_next > 0) {
        --stale_next;
        new_nonce();
        return error(req, 438, realm, nonce_);
    }
    stun::Message m = reply(req, stun::Class::SuccessResponse);
    switch (static_cast<stun::Method>(req.type().method)) {
        case stun::Method::Allocate:
            (void)stun::add_xor_address(m, stun::attr::XorRelayedAddress, relayed);
            (void)stun::add_xor_mapped_address(m, *client_);
            (void)stun::add_lifetime(m, lifetime);
            break;
        case stun::Method::Refresh: {
            // Lifetime 0 releases the allocation and is echoed. Other values get the configured
            // one: asking 1200 yields 600 by default.
            const std::uint32_t asked = stun::get_lifetime(req).value_or(lifetime);
            (void)stun::add_lifetime(m, asked == 0 ? 0 : lifetime);
            break;
        }
        default: break;
    }
    // Added last, because the integrity covers the attributes before it.
    if (!omit_integrity) (void)m.add_message_integrity(stun::long_term_key(username, realm, password));
    return m;
}

void FakeTurn::send(const std::vector<std::uint8_t>& bytes) {
    if (!client_) return;
    // Values are passed as parameters, not captured: the lambda object dies with this statement,
    // while parameters live in the coroutine frame.
    rt_->spawn([](std::shared_ptr<net::PacketConn> conn, std::vector<std::uint8_t> b, net::SocketAddr to) -> rt::Task<void> {
        (void)co_await conn->send_to(b, to);
    }(conn_, bytes, *client_));
}

void FakeTurn::send_data_indication(const net::SocketAddr& peer, const std::vector<std::uint8_t>& data) {
    stun::Message m;
    m.set_type(stun::MessageType(stun::Method::Data, stun::Class::Indication));
    m.new_transaction_id();
    (void)stun::add_xor_address(m, stun::attr::XorPeerAddress, peer);
    (void)stun::add_data(m, data);
    send(m.bytes());
}

void FakeTurn::send_channel_data(std::uint16_t channel, const std::vector<std::uint8_t>& data, std::size_t padding) {
    // The big-endian length leaves out the padding: channel 0x4001 with 5 bytes and padding 3
    // gives 40 01 00 05, then 8 bytes.
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
                                static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), padding, 0);
    send(b);
}

}  // namespace ice_test
