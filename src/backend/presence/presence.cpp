/*
 * Finds out whether the selected peer is online and turns the answer into the header's flag and
 * text. refresh_presence copies what the request needs and hands the blocking call to a worker.
 * The worker converts the answer with presence_shown and posts it back only if the header would
 * change. apply_presence_result then checks the selection again, because the user may have
 * switched chats while the request ran. Failures take the same path as answers, so they also end
 * as a header text.
 */
#include "presence/presence.hpp"

#include <QDateTime>

#include <array>
#include <cstdlib>
#include <chrono>
#include <limits>

#include <quoralin/net/http.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

constexpr std::chrono::milliseconds kPresenceTimeout{5000};

// Russian plural: 1, 21 -> first; 2-4, 22-24 -> second; otherwise third.
QString plural(std::int64_t n, const char* one, const char* few, const char* many) {
    // The last two digits matter as well as the last one: 22 gives units 2 and tens 22, so the
    // second form, while 12 gives units 2 but tens 12, so the third.
    const std::int64_t tens = n % 100;
    const std::int64_t units = n % 10;
    const char* unit = many;
    // 11 ends in 1 but takes the third form, whereas 21 and 101 take the first.
    if (units == 1 && tens != 11) unit = one;
    else if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) unit = few;
    return QString::number(n) + u' ' + QString::fromUtf8(unit) + QStringLiteral(" назад");
}

// Clamps instead of overflowing. Subtracting a positive b can only overflow downwards and a
// negative b only upwards, so the sign of b picks the limit. With a = 1 and b = the int64 minimum
// the result is the int64 maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                         : std::numeric_limits<std::int64_t>::max();
    return out;
}

}  // namespace

// Picks the largest unit that fits the elapsed time, and from seven days on a calendar date. The
// branches rely on their ascending order: each one assumes the shorter spans were already handled,
// so its count is at least 1.
QString format_last_seen(std::int64_t t, std::int64_t now_ms) {
    const std::int64_t d = saturating_sub(now_ms, t);
    // A time ahead of the local clock makes d negative. It then falls into the seconds branch with
    // e = 0 and reads as one second ago.
    const std::int64_t e = d > 0 ? d : 0;
    if (d < 60'000) return plural(e / 1000 == 0 ? 1 : e / 1000, "секунду", "секунды", "секунд");
    // Division truncates: 119'999 ms is still 1 minute, and 3'599'999 ms is 59 minutes.
    if (d < 3'600'000) return plural(e / 60'000, "минуту", "минуты", "минут");
    if (d < 86'400'000) return plural(e / 3'600'000, "час", "часа", "часов");
    if (d < 604'800'000) return plural(e / 86'400'000, "день", "дня", "дней");
    // Forms that follow a day number. The table starts at 0 while QDate months start at 1, and an
    // invalid date has month 0, so the validity check has to precede the lookup.
    static const std::array<const char*, 12> months{"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                                    "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(t, Qt::LocalTime);
    // Calendar dates are kept within ±262143 years, as the rest of the client reads times.
    if (!at.isValid() || std::abs(at.date().year()) > 262143) return QStringLiteral("давно");
    const QDate date = at.date();
    QString text = QString::number(date.day()) + u' ' + QString::fromUtf8(months[static_cast<std::size_t>(date.month() - 1)]);
    // Both dates are in local time. The year is added when the calendar years differ, even for a
    // short gap: 28 December seen on 10 January shows its year.
    const QDate today = QDateTime::fromMSecsSinceEpoch(now_ms, Qt::LocalTime).date();
    if (date.year() != today.year()) text += u' ' + QString::number(date.year());
    return text;
}

QString format_last_seen(std::int64_t last_seen_ms) { return format_last_seen(last_seen_ms, now_epoch_ms()); }

// Transport errors, refused requests and unparsable bodies all come back as error text. The shape
// of the JSON is not checked here; presence_shown deals with that.
OperationResult<records::Value> refresh_presence_task(const client_core::ServiceTarget& target,
                                                      const std::string& token, const client_core::store::Uuid& peer) {
    auto options = target.base;
    options.request_timeout = kPresenceTimeout;
    auto http = client_core::net::HttpClient::build(std::move(options));
    if (!http) return tl::unexpected(http.error().message);
    // The path below starts with a slash, so slashes at the end of the origin would be doubled.
    std::string url = target.origin;
    while (!url.empty() && url.back() == '/') url.pop_back();
    client_core::net::Request request{"GET", url + "/v2/devices/" + peer.to_string() + "/presence", {}, std::nullopt};
    request.bearer(token);
    auto response = http->send(std::move(request));
    if (!response) return tl::unexpected(response.error().message);
    // Without this check a JSON error body would parse and be shown as offline instead of as
    // unavailable.
    if (!response->success()) return tl::unexpected("HTTP " + std::to_string(response->status));
    auto value = records::parse_value(response->body);
    if (!value) return tl::unexpected(std::string("presence answer is not JSON"));
    return std::move(*value);
}

// Uses nothing but its argument, so the worker can call it to compare and apply_presence_result
// can call it again to display.
PresenceShown presence_shown(const PresenceResult& result) {
    if (!result.answer) return {false, QStringLiteral("статус недоступен")};
    const records::Value& value = *result.answer;
    bool online = false;
    std::int64_t last_seen = 0;
    // A non-object answer, a missing field or a field of the wrong type keeps the defaults, which
    // read as offline with no known time.
    if (value.is_object()) {
        if (auto it = value.find("online"); it != value.end() && it->is_boolean()) online = it->get<bool>();
        if (auto it = value.find("last_seen_ms"); it != value.end()) {
            // The unsigned case comes first because the integer test also accepts unsigned
            // numbers. A value above the int64 maximum is ignored and last_seen stays 0, rather
            // than wrapping to a negative time.
            if (it->is_number_unsigned()) {
                const auto raw = it->get<std::uint64_t>();
                if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    last_seen = static_cast<std::int64_t>(raw);
            } else if (it->is_number_integer()) {
                last_seen = it->get<std::int64_t>();
            }
        }
    }
    // Online wins over any last-seen time in the same answer.
    if (online) return {true, QStringLiteral("в сети")};
    if (last_seen < 1) return {false, QStringLiteral("не в сети")};
    return {false, QStringLiteral("был(а) в сети ") + format_last_seen(last_seen)};
}

QString presence_without_peer(const QString& kind) {
    if (kind == u"group") return QStringLiteral("Групповой чат");
    if (kind == u"notes") return QStringLiteral("Заметки · только на этом устройстве");
    return QStringLiteral("Статус неизвестен");
}

// A selection that no longer parses as a UUID yields an empty optional, which differs from the
// peer too, so the result is dropped in that case as well.
void apply_presence_result(ChatBackend& backend, const PresenceResult& result) {
    // An answer for a peer that is no longer selected says nothing about the one that is.
    if (parse_store_uuid(QStringView(backend.state().conversations.selected_peer_id)) != std::optional(result.peer)) return;
    const PresenceShown shown = presence_shown(result);
    backend.setPeer_online(shown.online);
    backend.setPeer_presence(shown.text);
}

// Without an access token the header keeps what it shows.
void refresh_presence(ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.session.access_token) return;
    const auto peer = parse_store_uuid(QStringView(state.conversations.selected_peer_id));
    if (!peer) {
        backend.setPeer_online(false);
        backend.setPeer_presence(presence_without_peer(state.conversations.selected_kind));
        return;
    }
    // What the header shows now: an answer that changes nothing is not posted, so the poll every
    // ten seconds wakes the window only when the contact's presence changed.
    const PresenceShown shown{state.devices.peer_online, state.devices.peer_presence};
    // The worker may outlive this call, so it gets copies of the target, token, peer and header
    // state and no reference to the backend.
    auto ask = [target = backend.services().target(), token = to_utf8(*state.session.access_token), peer = *peer,
                shown](GuiQueue& queue) {
        PresenceResult result{peer, refresh_presence_task(target, token, peer)};
        // The text is compared too, so going from 5 to 6 minutes ago counts as a change even
        // though the peer stays offline.
        if (presence_shown(result) == shown) return;
        queue.post([result = std::move(result)](ChatBackend& b) { apply_presence_result(b, result); });
    };
    // Wraps the failure as an ordinary result, so it passes the same selection check and shows the
    // unavailable text.
    auto failed = [peer = *peer](ChatBackend& b) {
        apply_presence_result(b, PresenceResult{peer, tl::unexpected(std::string(kRuntimeFailureText))});
    };
    spawn_worker(backend.qt_thread(), std::move(ask), std::move(failed));
}

}  // namespace quoralin::backend
