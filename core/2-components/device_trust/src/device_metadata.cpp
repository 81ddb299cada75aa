/*
 * Compares a list of devices with the verified roster and cleans up their names for display. The
 * comparison runs both ways, so neither a contradicting state nor a left-out device passes. Labels
 * are handled as code points between decoding and encoding, so the length limit never splits a
 * UTF-8 sequence.
 */
#include "quoralin/device_trust/device_metadata.hpp"

#include <set>
#include <vector>

namespace quoralin::device_trust {
namespace {

constexpr char32_t kReplacement = 0xfffd;

// Decodes UTF-8, turning each invalid sequence into U+FFFD, so a label never fails.
std::vector<char32_t> decode_lossy(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= n && i + k < s.size(); ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) break;
            cp = cp << 6 | (cc & 0x3f);
        }
        const bool complete = k == n + 1;
        // A value that would fit in fewer bytes is refused: C0 AF gives 0x2F, which is below 0x80.
        const bool overlong = (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
        if (!complete || overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            out.push_back(kReplacement);
            // In a broken sequence k counts the bytes accepted, lead included. A three-byte lead
            // with one good byte and then a letter stops at k = 2, so the letter is read afresh
            // and not swallowed.
            i += complete ? n + 1 : k;
            continue;
        }
        out.push_back(cp);
        i += n + 1;
    }
    return out;
}

void encode_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Covers control characters, zero-width characters, bidirectional controls that could reorder the
// shown text, and the byte order mark. Tab and line feed fall in the first range, so they vanish
// before white space is collapsed and leave no space behind.
bool removed(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200d) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

// A device unknown to the roster may only be listed as incomplete. For a known one the states must
// match, except that a verified active device may be listed as security_blocked; a revoked one
// can't be listed as active.
bool device_state_agrees(const VerifiedRoster& roster, const Uuid& device_id, AccountDeviceState listed) {
    const auto it = roster.devices.find(device_id);
    if (it == roster.devices.end()) return listed == AccountDeviceState::incomplete;
    const AccountDeviceState verified = it->second.state;
    return listed == verified ||
           (verified == AccountDeviceState::active && listed == AccountDeviceState::security_blocked);
}

Status reconcile_device_metadata(const VerifiedRoster& roster, std::span<const AccountDevice> devices) {
    std::set<Uuid> seen;
    for (const AccountDevice& d : devices) {
        if (!seen.insert(d.device_id).second) return fail("device metadata contains a duplicate device");
        if (!device_state_agrees(roster, d.device_id, d.state))
            return fail("device metadata contradicts verified roster");
    }
    // The loop above sees only listed devices, so a verified one that was left out, even a revoked
    // one, is caught here.
    for (const auto& [id, verified] : roster.devices) {
        if (!seen.contains(id)) return fail("device metadata is missing verified device " + id.to_string());
    }
    return {};
}

std::string sanitize_device_label(std::string_view text, std::size_t max_chars) {
    std::vector<char32_t> kept;
    for (char32_t c : decode_lossy(text))
        if (!removed(c)) kept.push_back(c);

    std::vector<char32_t> joined;
    bool pending_space = false;
    for (char32_t c : kept) {
        if (is_space(c)) {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing ones disappear and a run of three between two words becomes one.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined.push_back(U' ');
        pending_space = false;
        joined.push_back(c);
    }
    if (joined.size() > max_chars) joined.resize(max_chars);
    if (joined.empty()) return "Unknown device";
    std::string out;
    out.reserve(joined.size());
    for (char32_t c : joined) encode_utf8(out, c);
    return out;
}

AccountDevice sanitize_device_metadata(AccountDevice device) {
    device.name = sanitize_device_label(device.name, kMaxDeviceNameChars);
    device.platform = sanitize_device_label(device.platform, kMaxDevicePlatformChars);
    return device;
}

}  // namespace quoralin::device_trust
