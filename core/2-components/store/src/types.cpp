#include "quoralin/store/types.hpp"

#include <cstdio>

namespace quoralin::client_core::store {
using namespace std::chrono;

std::int64_t to_epoch_ms(UtcTime t) { return floor<milliseconds>(t).time_since_epoch().count(); }

UtcTime from_epoch_ms(std::int64_t ms) { return UtcTime(milliseconds(ms)); }

std::string format_rfc3339(UtcTime t) {
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto in_day = t - day;
    auto secs = floor<seconds>(in_day);
    auto nanos = (in_day - secs).count();
    hh_mm_ss<seconds> hms{secs};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    std::string out = buf;
    if (nanos != 0) {
        char frac[32];
        if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
        else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        out += frac;
    }
    out += "+00:00";
    return out;
}

const char* kind_text(ConversationKind kind) { return kind == ConversationKind::group ? "group" : "direct"; }

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace quoralin::client_core::store
