#pragma once
// Multicast DNS (RFC 6762), as much as ICE needs: a connection on a multicast socket that answers
// A questions for its local names and resolves ".local" names of others, asking again every
// query interval until answered or closed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <quoralin/common/result.hpp>

#include <quoralin/ice/net/packet_conn.hpp>
#include <quoralin/ice/rt/sync.hpp>

namespace quoralin::ice::mdns {

struct Error {
    std::string text;
    std::string name_form() const { return "MdnsError(\"" + text + "\")"; }
};

template <typename T>
using Result = quoralin::Result<T, Error>;

inline const net::IpAddr kGroupV4 = net::IpAddr::v4(224, 0, 0, 251);
constexpr std::uint16_t kPort = 5353;

struct ResourceHeader {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
    std::uint32_t ttl = 0;
};

struct Config {
    rt::Duration query_interval = std::chrono::seconds(1);
    std::vector<std::string> local_names;
    // Where questions and answers go.
    net::SocketAddr destination{kGroupV4, kPort};
    // The address an answer gives for a local name, chosen per querier; by default the address
    // the OS would send from towards the querier.
    std::function<std::optional<net::IpAddr>(const net::SocketAddr& querier)> answer_ip;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    // Starts the reader on an open socket.
    static std::shared_ptr<Conn> start(rt::Runtime& rt, std::shared_ptr<net::PacketConn> socket, Config config);

    // Waits for an answer for `name`; ends with an error when the connection closes or the
    // close-query signal fires.
    rt::Task<Result<std::pair<ResourceHeader, net::SocketAddr>>> query(std::string name, rt::SignalReceiver close_query);
    // The first close ends every query and the reader and waits for the reader to end.
    rt::Task<Result<void>> close();

    std::size_t queries_in_flight() const { return queries_.size(); }
    bool closed() const { return closed_; }

    struct PendingQuery;
    Conn(rt::Runtime& rt, std::shared_ptr<net::PacketConn> socket, Config config);

private:
    static rt::Task<void> reader(std::shared_ptr<Conn> self, rt::WaitGroup::Token token);
    rt::Task<void> handle(std::vector<std::uint8_t> packet, net::SocketAddr from);
    rt::Task<void> send_question(const std::string& name);

    rt::Runtime* rt_;
    std::shared_ptr<net::PacketConn> socket_;
    Config config_;
    bool closed_ = false;
    rt::SignalSender closing_;
    rt::WaitGroup reader_done_;
    std::vector<std::shared_ptr<PendingQuery>> queries_;
};

// DNS wire helpers, exposed for tests.
std::vector<std::uint8_t> encode_question(const std::string& name, std::uint16_t qtype);
std::vector<std::uint8_t> encode_answer(const std::string& name, const net::IpAddr& ip, std::uint32_t ttl);

struct Question {
    std::string name;
    std::uint16_t type = 0;
};
struct Answer {
    ResourceHeader header;
    std::optional<net::IpAddr> ip;  // A and AAAA records
};
struct Packet {
    bool response = false;
    std::vector<Question> questions;
    std::vector<Answer> answers;
};
std::optional<Packet> decode(std::span<const std::uint8_t> bytes);

// Names compare without regard to ASCII case or a trailing dot.
bool same_name(const std::string& a, const std::string& b);

}  // namespace quoralin::ice::mdns
