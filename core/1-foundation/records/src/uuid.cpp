/*
 * Parses, prints, generates and hashes UUIDs held as 16 bytes. Uuid::parse tries the strict
 * hyphenated reader first and picks another form by text length only when that fails, so error
 * messages are built on the slow path alone. parse_hyphenated uses the fast reader by itself and
 * gives no reason for a refusal. The readers share one hex table, in which a negative value marks
 * a character that is not a digit.
 */
#include <quoralin/records/uuid.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <quoralin/common/hex.hpp>

namespace quoralin::records {
namespace {

constexpr std::array<signed char, 256> kHex = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
    return t;
}();

// The cast matters where char is signed: a byte above 0x7f would otherwise become a negative
// index.
int hex_value(char c) { return kHex[static_cast<unsigned char>(c)]; }

// The stored 8-4-4-4-12 form without error strings or per-digit branching (rows are read by the
// thousand); none sends the text to the general parser, which also words the error.
bool parse_hyphenated_fast(std::string_view t, std::array<std::uint8_t, 16>& bytes) {
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    // Position of the first digit of each byte, stepping over the hyphens at 8, 13, 18 and 23.
    static constexpr std::size_t kPairs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t k = 0; k < 16; ++k) {
        const int hi = hex_value(t[kPairs[k]]), lo = hex_value(t[kPairs[k] + 1]);
        // -1 has the sign bit set, so a single test of the combined value catches a bad digit in
        // either half. bytes may be partly filled by then, and callers drop it on false.
        if ((hi | lo) < 0) return false;
        bytes[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// index counts from zero within the whole text, prefix included, while the message counts from
// one.
std::string bad_char(std::string_view full, std::size_t index) {
    return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
           std::string(1, full[index]) + "` at " + std::to_string(index + 1);
}

// Reads the hyphenated 36-character form.
Result<Uuid> read_hyphenated(std::string_view full, std::size_t offset) {
    static constexpr std::size_t group_ends[] = {8, 13, 18, 23, 36};
    static constexpr std::size_t group_lengths[] = {8, 4, 4, 4, 12};
    // Cuts off the closing brace in the braced form, where 37 characters follow offset 1.
    std::string_view s = full.substr(offset, 36);
    // Group shape first, so a misplaced hyphen gets a message about groups.
    std::size_t group = 0;
    std::size_t start = 0;
    // Runs one step past the last character so that the final group, which no hyphen closes, is
    // checked as well.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '-') {
            std::size_t len = i - start;
            if (group >= 5) {
                return fail("invalid group count: expected 5, found " + std::to_string(group + 1));
            }
            if (len != group_lengths[group] || (i != group_ends[group])) {
                // Count the groups to tell a count error from a length error.
                std::size_t groups = 1;
                for (char c : s) groups += c == '-';
                if (groups != 5) return fail("invalid group count: expected 5, found " + std::to_string(groups));
                return fail("invalid group length in group " + std::to_string(group) + ": expected " +
                            std::to_string(group_lengths[group]) + ", found " + std::to_string(len));
            }
            ++group;
            start = i + 1;
        }
    }
    // The group check has left exactly 8 + 4 + 4 + 4 + 12 = 32 characters besides the hyphens, so
    // n cannot pass 16.
    std::array<std::uint8_t, 16> out{};
    std::size_t n = 0;
    // -1 means that no first digit is waiting; otherwise it holds the upper half of the next byte.
    int hi = -1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-') continue;
        int v = hex_value(s[i]);
        if (v < 0) return fail(bad_char(full, offset + i));
        if (hi < 0) {
            hi = v;
        } else {
            out[n++] = static_cast<std::uint8_t>(hi << 4 | v);
            hi = -1;
        }
    }
    return Uuid(out);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
    if (std::array<std::uint8_t, 16> fast{}; parse_hyphenated_fast(text, fast)) return Uuid(fast);
    switch (text.size()) {
    case 32: {
        std::array<std::uint8_t, 16> out{};
        for (std::size_t i = 0; i < 32; i += 2) {
            int hi = hex_value(text[i]);
            if (hi < 0) return fail(bad_char(text, i));
            int lo = hex_value(text[i + 1]);
            if (lo < 0) return fail(bad_char(text, i + 1));
            out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        return Uuid(out);
    }
    case 36:
        // Text of this length gets here only after the fast reader refused it, so this call serves
        // to word the error.
        return read_hyphenated(text, 0);
    case 38:
        if (text.front() != '{') return fail(bad_char(text, 0));
        if (text.back() != '}') return fail(bad_char(text, 37));
        return read_hyphenated(text, 1);
    case 45:
        // The prefix is compared exactly, so an upper-case URN:UUID: is refused.
        if (text.substr(0, 9) != "urn:uuid:") return fail(bad_char(text, 0));
        return read_hyphenated(text, 9);
    default:
        return fail("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
    }
}

std::optional<Uuid> Uuid::parse_hyphenated(std::string_view text) {
    if (std::array<std::uint8_t, 16> bytes{}; parse_hyphenated_fast(text, bytes)) return Uuid(bytes);
    return std::nullopt;
}

Uuid Uuid::random_v4() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
        // continues from what it already has.
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) std::abort();  // no entropy source: nothing sane to return
    }
    // Sets the version to 4 and, in byte 8, the top two bits to the RFC variant, leaving 122
    // random bits. In the text the third group starts with 4 and the fourth with 8, 9, a or b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return Uuid(b);
}

// out needs room for 36 characters; no terminating zero is written.
void Uuid::write_to(char* out) const {
    std::size_t o = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = kHexDigits[bytes_[i] >> 4];
        out[o++] = kHexDigits[bytes_[i] & 0x0f];
    }
}

std::string Uuid::to_string() const {
    std::string s(36, '\0');
    write_to(s.data());
    return s;
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    // Xor comes before the multiplication, so the order of the bytes affects the result. The
    // product wraps, which is well defined for unsigned types.
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
}

}  // namespace quoralin::records
