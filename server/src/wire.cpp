#include "wire.hpp"

#include <chrono>
#include <ctime>
#include <limits>
#include <set>

#include <openssl/rand.h>

namespace quoralin::server::wire {
namespace {

constexpr int kMaxDepth = 32;

[[noreturn]] void bad(std::string message) { throw BadRequest{std::move(message)}; }

constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(char c, const char* alphabet) {
    for (int i = 0; i < 64; ++i)
        if (alphabet[i] == c) return i;
    return -1;
}

std::optional<Bytes> decode_unpadded(std::string_view text, const char* alphabet) {
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = decode_char(c, alphabet);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

nlohmann::json parse_object(std::string_view body) {
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    bool too_deep = false;
    auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start || event == E::array_start) {
            if (depth >= kMaxDepth) too_deep = true;
            if (event == E::object_start) keys.emplace_back();
        } else if (event == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == E::key && !keys.empty()) {
            if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return !(duplicate || too_deep);
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body.begin(), body.end(), cb);
    } catch (const nlohmann::json::exception&) {
        if (duplicate) bad("duplicate field");
        if (too_deep) bad("recursion limit exceeded");
        bad("body is not valid JSON");
    }
    if (duplicate) bad("duplicate field");
    if (too_deep) bad("recursion limit exceeded");
    if (!value.is_object()) bad("body must be a JSON object");
    return value;
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) bad(std::string("missing field `") + key + "`");
    return *it;
}

std::string text(const nlohmann::json& object, const char* key, std::size_t max_bytes) {
    const auto& v = member(object, key);
    if (!v.is_string()) bad(std::string("field `") + key + "` must be a string");
    auto s = v.get<std::string>();
    if (s.size() > max_bytes) bad(std::string("field `") + key + "` is too long");
    return s;
}

std::optional<std::string> opt_text(const nlohmann::json& object, const char* key, std::size_t max_bytes) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return text(object, key, max_bytes);
}

std::uint64_t u64(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_number_unsigned()) {
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
        bad(std::string("field `") + key + "` must be an unsigned integer");
    }
    return v.get<std::uint64_t>();
}

bool boolean(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_boolean()) bad(std::string("field `") + key + "` must be a boolean");
    return v.get<bool>();
}

Uuid uuid_text(std::string_view text) {
    auto id = device_trust::parse_uuid(text);
    if (!id) bad("invalid UUID");
    return *id;
}

Uuid uuid(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_string()) bad(std::string("field `") + key + "` must be a UUID string");
    auto id = device_trust::parse_uuid(v.get<std::string>());
    if (!id) bad(std::string("field `") + key + "` is not a UUID");
    return *id;
}

Bytes byte_array(const nlohmann::json& object, const char* key, std::size_t max_len) {
    const auto& v = member(object, key);
    if (!v.is_array()) bad(std::string("field `") + key + "` must be an array of bytes");
    if (v.size() > max_len) bad(std::string("field `") + key + "` is too long");
    Bytes out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255)
            bad(std::string("field `") + key + "` must hold numbers 0 to 255");
        out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return out;
}

std::string uuid_string(const Uuid& id) { return device_trust::format_uuid(id); }

Uuid random_uuid() {
    Uuid id{};
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) throw std::runtime_error("random source failed");
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

std::string base64url(const std::uint8_t* data, std::size_t n) {
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kUrl[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kUrl[(acc << (6 - bits)) & 63]);
    return out;
}

std::optional<Bytes> from_base64url(std::string_view text) { return decode_unpadded(text, kUrl); }

std::optional<Bytes> from_base64(std::string_view text, bool require_padding) {
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    if (require_padding && text.size() % 4 != 0) return std::nullopt;
    if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
    return decode_unpadded(text.substr(0, text.size() - pad), kStd);
}

std::string rfc3339_ms(std::int64_t unix_ms) {
    const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unix_ms % 1000));
    return buf;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool has_control_chars(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace quoralin::server::wire
