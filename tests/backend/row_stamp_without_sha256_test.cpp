// Row stamps when OpenSSL cannot hash: the process runs with a configuration that loads no digest.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "quoralin/backend/timeline_rows.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

class RowStampWithoutSha256 : public ::testing::Test, public SeededStore {};

// A refused digest gives an empty stamp and a log line, never a crash or a stamp of nothing.
TEST_F(RowStampWithoutSha256, StampsAreEmptyAndTheFailureIsLogged) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ASSERT_EQ(md, nullptr) << "this test needs OPENSSL_CONF to load no digest";

    std::vector<store::LocalMessage> rows(2);
    for (int i = 0; i < 2; ++i) {
        rows[i].client_event_id = uid(i + 1);
        rows[i].content_kind = "text";
        rows[i].body = store::plain_text("row " + std::to_string(i));
    }
    const std::string json = backend::message_row_keys_json(rows, {});
    const auto array = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    ASSERT_EQ(array.size(), 2) << json;
    for (const auto& entry : array) EXPECT_EQ(entry.toObject()["contentStamp"].toString(), QString()) << json;
    EXPECT_NE(app_log().find("timeline row stamp: SHA-256 init failed"), std::string::npos) << app_log();
}

}  // namespace
