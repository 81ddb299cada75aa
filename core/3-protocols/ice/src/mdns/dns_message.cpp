// DNS messages as mDNS uses them: one question, A and AAAA answers, compressed names.
#include <quoralin/ice/mdns/mdns.hpp>

#include <algorithm>
#include <cctype>


namespace quoralin::ice::mdns {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kCacheFlush = 0x8000;


// Gives names one form for comparison, without one trailing dot and in lower case, so
// "Host.local." and "host.local" match.
std::string normalise(const std::string& n) {
    std::string out = n;
    if (!out.empty() && out.back() == '.') out.pop_back();
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 0x7F would be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Writes each label as a length byte and its bytes, then a zero byte: "a.local" becomes 1 'a' 5
// 'local' 0. Empty labels are skipped, so a trailing dot changes nothing and no early zero ends
// the name.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        // A length must fit in six bits, because the top two bits of that byte mark a compression
        // pointer.
        const std::size_t len = std::min<std::size_t>(dot - start, 63);
        if (len > 0) {
            out.push_back(static_cast<std::uint8_t>(len));
            out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                       name.begin() + static_cast<std::ptrdiff_t>(start + len));
        }
        start = dot + 1;
    }
    out.push_back(0);
}

// Reads big-endian fields from a span it does not own. A failed read clears ok, which is not set
// again, so callers can read several fields and test once; a 16-bit read past the end yields 0 and
// leaves pos alone.
struct Reader {
    std::span<const std::uint8_t> b;
    std::size_t pos = 0;
    bool ok = true;

    std::uint16_t u16() {
        if (pos + 2 > b.size()) {
            ok = false;
            return 0;
        }
        const auto v = static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
        pos += 2;
        return v;
    }
    std::uint32_t u32() {
        const std::uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    // A name with compression pointers; the reader continues after the name's first encoding.
    std::string name() {
        std::string out;
        std::size_t p = pos;
        bool jumped = false;
        // The bound counts labels and pointers together, so a pointer that leads back to itself
        // ends in failure instead of looping without end.
        for (int hops = 0; hops < 32; ++hops) {
            if (p >= b.size()) break;
            const std::uint8_t len = b[p];
            if (len == 0) {
                // Once a pointer has been followed, pos already stands after it and must not move
                // to where the name's tail was found.
                if (!jumped) pos = p + 1;
                return out;
            }
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= b.size()) break;
                // The pointer holds a 14-bit offset from the start of the message: C0 0C gives 12,
                // the first byte after the header. An offset past the end is caught at the top of
                // the loop.
                const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8) | b[p + 1];
                if (!jumped) pos = p + 2;
                jumped = true;
                p = target;
                continue;
            }
            // Refuses the two remaining length-byte forms, a label that runs past the message, and
            // a name that would grow beyond 255 bytes.
            if ((len & 0xC0) != 0 || p + 1 + len > b.size() || out.size() + len + 1 > 255) break;
            if (!out.empty()) out += '.';
            out.append(reinterpret_cast<const char*>(b.data() + p + 1), len);
            p += 1 + len;
        }
        ok = false;
        return {};
    }
};

}  // namespace

bool same_name(const std::string& a, const std::string& b) { return normalise(a) == normalise(b); }

std::vector<std::uint8_t> encode_question(const std::string& name, std::uint16_t qtype) {
    std::vector<std::uint8_t> out;
    put16(out, 0);  // id
    put16(out, 0);  // flags: standard query
    // The four counts of the header: one question, then no answers, authority or additional
    // records.
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put_name(out, name);
    put16(out, qtype);
    put16(out, kClassIn);
    return out;
}

std::vector<std::uint8_t> encode_answer(const std::string& name, const net::IpAddr& ip, std::uint32_t ttl) {
    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, 0x8400);  // response, authoritative
    // Here the counts are no question and one answer, since the record below names its own
    // subject.
    put16(out, 0);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put_name(out, name);
    put16(out, ip.is_v4() ? kTypeA : kTypeAaaa);
    // In mDNS the top bit of an answer's class tells receivers to replace what they have cached
    // for this name and type; the class field becomes 0x8001.
    put16(out, kClassIn | kCacheFlush);
    // The 32-bit lifetime goes out high half first: 120 is written as 0 and then 120.
    put16(out, static_cast<std::uint16_t>(ttl >> 16));
    put16(out, static_cast<std::uint16_t>(ttl));
    const std::size_t n = ip.is_v4() ? 4 : 16;
    put16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), ip.bytes().begin(), ip.bytes().begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// Returns nothing if the message is cut short or a name is malformed, so a caller does not see a
// partly read packet.
std::optional<Packet> decode(std::span<const std::uint8_t> bytes) {
    Reader r{bytes};
    r.u16();
    const std::uint16_t flags = r.u16();
    const std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    // One test covers all six header reads, because ok stays false after the first failure.
    if (!r.ok) return std::nullopt;
    Packet p;
    p.response = (flags & 0x8000) != 0;
    for (std::uint16_t i = 0; i < qd && r.ok; ++i) {
        Question q;
        q.name = r.name();
        q.type = r.u16();
        r.u16();
        if (r.ok) p.questions.push_back(std::move(q));
    }
    // Answer, authority and additional records share one layout and are read in one run. The sum
    // is 32 bits wide because 65535 + 1 would wrap to 0 in 16.
    const std::uint32_t records = std::uint32_t{an} + ns + ar;
    for (std::uint32_t i = 0; i < records && r.ok; ++i) {
        Answer a;
        a.header.name = r.name();
        a.header.type = r.u16();
        a.header.cls = r.u16();
        a.header.ttl = r.u32();
        const std::uint16_t len = r.u16();
        // Checking the declared length first is what allows the direct indexing of the address
        // bytes below.
        if (!r.ok || r.pos + len > bytes.size()) return std::nullopt;
        // A record of another type, or with an unexpected length, is kept with no ip; the
        // connection's handle() passes over those.
        if (a.header.type == kTypeA && len == 4) {
            a.ip = net::IpAddr::v4({bytes[r.pos], bytes[r.pos + 1], bytes[r.pos + 2], bytes[r.pos + 3]});
        } else if (a.header.type == kTypeAaaa && len == 16) {
            std::array<std::uint8_t, 16> ip{};
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(r.pos), 16, ip.begin());
            a.ip = net::IpAddr::v6(ip);
        }
        // Moves by the declared length, so the next record is found even when this one's data was
        // not understood.
        r.pos += len;
        p.answers.push_back(std::move(a));
    }
    if (!r.ok) return std::nullopt;
    return p;
}

}  // namespace quoralin::ice::mdns
