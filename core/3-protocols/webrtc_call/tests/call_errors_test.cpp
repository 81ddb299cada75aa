// Failure texts as the user sees them: the first matching group decides, in any letter case.
#include <gtest/gtest.h>

#include "quoralin/webrtc_call/call_errors.hpp"

namespace quoralin::webrtc_call {
namespace {

// Each row gives a raw failure text and the code and message it must turn into. A text with words
// of two groups pins their order: "access to the call key" names the key, yet it must give the
// microphone message. The empty text fits no group and lands on the network message.
TEST(CallErrors, Classification) {
    const std::string mic = "Нет доступа к микрофону. Проверьте разрешения приватности.";
    const std::string key = "Не удалось подтвердить защищённый ключ звонка.";
    const std::string net = "Соединение прервано. Проверьте сеть и доступность собеседника.";
    struct Case {
        const char* text;
        const char* code;
        // Points at one of the three strings above, which live until the loop ends.
        const std::string* message;
    };
    const Case cases[] = {
        {"no default input device (Microphone)", "privacy_error", &mic},
        {"МИКРОФОН недоступен", "privacy_error", &mic},
        {"Permission denied", "privacy_error", &mic},
        {"ACCESS TOKEN CANNOT BE EMPTY", "privacy_error", &mic},
        {"decode call Key", "privacy_error", &key},  // the microphone group would win if both matched
        {"E2EE roster", "privacy_error", &key},
        {"Не удалось подтвердить КЛЮЧ", "privacy_error", &key},
        {"authenticate call frame: decrypt", "privacy_error", &key},
        {"access to the call key", "privacy_error", &mic},
        {"Потеряна связь с сервером звонков", "network_error", &net},
        {"Медиасессия аварийно остановлена", "network_error", &net},
        {"", "network_error", &net},
    };
    for (const auto& c : cases) {
        const auto got = classify_call_error(c.text);
        EXPECT_EQ(got.code, c.code) << c.text;
        EXPECT_EQ(got.message, *c.message) << c.text;
    }
}

TEST(CallErrors, LowerCasingKeepsInvalidBytes) {
    // Two-byte Latin and Cyrillic letters must be lowered along with ASCII.
    EXPECT_EQ(lower_utf8("ÄÖ Ключ KEY"), "äö ключ key");
    // The literal is split because B is a hex digit and "\xffB" would be read as one escape. The
    // byte 0xFF never occurs in valid UTF-8, so it must pass through unchanged.
    EXPECT_EQ(lower_utf8(std::string("A\xff") + "B"), std::string("a\xff") + "b");
}

}  // namespace
}  // namespace quoralin::webrtc_call
