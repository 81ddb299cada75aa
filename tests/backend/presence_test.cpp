// Peer presence: the last-seen texts, how an answer is read, and answers for a peer that is no
// longer selected.
#include <gtest/gtest.h>

#include <QDateTime>

#include "quoralin/backend/model_reload.hpp"
#include "presence/presence.hpp"
#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

// Milliseconds, the unit of the epoch times these are subtracted from.
constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;

TEST(Presence, LastSeenCountsAndDates) {
    // A fixed local noon makes the date row independent of the time zone: seven days earlier is
    // still 8 June even if the clocks shift by an hour.
    const std::int64_t now = QDateTime(QDate(2026, 6, 15), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch();
    // The counts cover the three Russian plural forms: 1 and 21 take the first, 2, 3, 22 and 23
    // the second, 5, 11, 12 and 14 the third. Less than a second counts as 1 second, and so does a
    // time in the future, which the negative row gives. From seven days on a date replaces the
    // count.
    const struct {
        std::int64_t ago;
        const char* text;
    } cases[] = {
        {30 * kSecond, "30 секунд назад"}, {400, "1 секунду назад"}, {-5 * kMinute, "1 секунду назад"},
        {kMinute, "1 минуту назад"},       {2 * kMinute, "2 минуты назад"}, {5 * kMinute, "5 минут назад"},
        {11 * kMinute, "11 минут назад"},  {21 * kMinute, "21 минуту назад"}, {22 * kMinute, "22 минуты назад"},
        {12 * kHour, "12 часов назад"},    {14 * kHour, "14 часов назад"}, {21 * kHour, "21 час назад"},
        {23 * kHour, "23 часа назад"},     {kDay, "1 день назад"},         {3 * kDay, "3 дня назад"},
        {6 * kDay, "6 дней назад"},        {7 * kDay, "8 июня"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(backend::format_last_seen(now - c.ago, now), QString::fromUtf8(c.text));
    }
    // A date in another year than now carries its year, unlike "8 июня" above.
    const std::int64_t last_year = QDateTime(QDate(2024, 3, 3), QTime(9, 0), Qt::LocalTime).toMSecsSinceEpoch();
    EXPECT_EQ(backend::format_last_seen(last_year, now), u"3 марта 2024");
    // With a positive now, now - INT64_MIN does not fit in 64 bits, so this value needs an answer
    // that does not rest on the difference.
    EXPECT_EQ(backend::format_last_seen(INT64_MIN, now), u"давно");
}

// GoogleTest builds a new fixture object for each test, so each starts with its own signed-in
// store.
class PresenceApply : public ::testing::Test, public SignedIn {};

TEST_F(PresenceApply, AnswersGiveTheirTexts) {
    auto b = make_backend();
    // The answers below are for kPeer and would be dropped if another peer were selected.
    b->setSelected_peer_id(QString::fromStdString(kPeer.to_string()));
    // apply_presence_result is given no clock, so the "seen" row has to be built from the real
    // time.
    const std::int64_t now = backend::now_epoch_ms();
    // A last-seen time counts only as a positive integer that fits a signed 64-bit value; text,
    // 12.5 and UINT64_MAX are treated as if it were absent. The online flag must be a JSON
    // boolean, so "true" as text means offline. A failed request has its own text, distinct from
    // offline.
    const struct {
        const char* name;
        backend::OperationResult<nlohmann::json> answer;
        bool online;
        QString text;
    } cases[] = {
        {"online wins", nlohmann::json{{"online", true}, {"last_seen_ms", 5}}, true, "в сети"},
        {"no last seen", nlohmann::json{{"online", false}}, false, "не в сети"},
        {"zero", nlohmann::json{{"online", false}, {"last_seen_ms", 0}}, false, "не в сети"},
        {"negative", nlohmann::json{{"online", false}, {"last_seen_ms", -4}}, false, "не в сети"},
        {"string", nlohmann::json{{"online", false}, {"last_seen_ms", "123"}}, false, "не в сети"},
        {"float", nlohmann::json{{"online", false}, {"last_seen_ms", 12.5}}, false, "не в сети"},
        {"huge unsigned", nlohmann::json{{"online", false}, {"last_seen_ms", UINT64_MAX}}, false, "не в сети"},
        {"not an object", nlohmann::json::array({true}), false, "не в сети"},
        {"online as text", nlohmann::json{{"online", "true"}}, false, "не в сети"},
        {"seen", nlohmann::json{{"online", false}, {"last_seen_ms", now - 30 * kSecond}}, false,
         "был(а) в сети 30 секунд назад"},
        {"failure", tl::unexpected(std::string("HTTP 401")), false, "статус недоступен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the opposite value, so the check passes only if the answer really set the
        // flag.
        b->setPeer_online(!c.online);
        backend::apply_presence_result(*b, {kPeer, c.answer});
        EXPECT_EQ(b->getPeer_online(), c.online);
        EXPECT_EQ(b->getPeer_presence(), c.text);
    }
}

TEST_F(PresenceApply, AnAnswerForAnotherPeerIsDropped) {
    auto b = make_backend();
    // Peer 3 is selected while the answer belongs to kPeer, which is peer 2.
    b->setSelected_peer_id(QString::fromStdString(uid(3).to_string()));
    backend::apply_presence_result(*b, {kPeer, nlohmann::json{{"online", true}}});
    EXPECT_FALSE(b->getPeer_online());
    EXPECT_EQ(b->getPeer_presence(), u"Статус неизвестен");
}

TEST(PresenceRefresh, NoSessionChangesNothingAndNoPeerIsUnknown) {
    SeededStore s;
    s.add_account();
    // There is an account but no session, so the refresh must stop before it looks at the
    // malformed peer id; otherwise the text set above would be replaced.
    auto b = s.make_backend();
    b->setPeer_presence("в сети");
    b->setSelected_peer_id("not-a-uuid");
    b->refresh_presence();
    EXPECT_EQ(b->getPeer_presence(), u"в сети");

    SignedIn t;
    auto signed_in = t.make_backend();
    // Set to true so that the refresh has something to clear. The checks follow without processing
    // events, so the reset has to happen within the call itself.
    signed_in->setPeer_online(true);
    signed_in->setSelected_peer_id("");
    signed_in->refresh_presence();
    EXPECT_FALSE(signed_in->getPeer_online());
    EXPECT_EQ(signed_in->getPeer_presence(), u"Статус неизвестен");
}

}  // namespace
