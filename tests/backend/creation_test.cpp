// Conversation creation refusals and their state sequence, and the local rename.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "operation_fixture.hpp"

namespace {

using namespace quoralin::testing;

// Tests take their backend from make_backend() with an own device, a session and a selected
// conversation in place. A test then removes the one piece whose absence it wants to see.
class Creation : public ::testing::Test, public SignedIn {};

TEST_F(Creation, RefusalsFailInOrderWithoutBusy) {
    const QString own = QString::fromStdString(uid(SeededStore::kOwnDevice).to_string());
    const QString peer = QString::fromStdString(kPeer.to_string());
    // An empty prepare leaves the signed-in state as it is, so the call fails on its input. The
    // others first drop the access token or spoil the device id; "x" is answered like an empty id,
    // because neither can be parsed.
    const struct {
        const char* name;
        std::function<void(ChatBackend&)> prepare;
        std::function<void(ChatBackend&)> call;
        QString text;
    } cases[] = {
        {"bad peer", {}, [](ChatBackend& b) { b.create_direct("zz", ""); }, "Некорректный ID устройства"},
        {"own device", {}, [&](ChatBackend& b) { b.create_direct(" " + own + " ", ""); },
         "Нельзя создать чат с этим же устройством"},
        {"unknown device", [](ChatBackend& b) { b.setDevice_id(""); }, [&](ChatBackend& b) { b.create_direct(peer, ""); },
         "Не удалось определить устройство. Войдите в аккаунт заново."},
        {"direct without session", [](ChatBackend& b) { b.state_mut().session.access_token.reset(); },
         [&](ChatBackend& b) { b.create_direct(peer, ""); }, "Сессия недоступна. Войдите в аккаунт заново."},
        {"group with a bad id", {}, [&](ChatBackend& b) { b.create_group(peer + ",zz", "Группа"); },
         "Для группы нужен минимум один контакт"},
        {"group of myself", {}, [&](ChatBackend& b) { b.create_group(own + "; " + own, "Группа"); },
         "Для группы нужен минимум один контакт"},
        {"group blank title", {}, [&](ChatBackend& b) { b.create_group(peer, "   "); }, "Укажите название группы"},
        {"group unknown device", [](ChatBackend& b) { b.setDevice_id("x"); },
         [&](ChatBackend& b) { b.create_group(peer, "Группа"); },
         "Не удалось определить устройство. Войдите в аккаунт заново."},
        {"group without session", [](ChatBackend& b) { b.state_mut().session.access_token.reset(); },
         [&](ChatBackend& b) { b.create_group(peer, "Группа"); }, "Сессия недоступна. Войдите в аккаунт заново."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend for each case, since prepare takes away state that the next case needs.
        auto b = make_backend();
        // Calling an empty std::function would throw std::bad_function_call, hence the test.
        if (c.prepare) c.prepare(*b);
        // A leftover error from an earlier attempt, which the new refusal has to replace.
        b->setChat_creation_error("old");
        QSignalSpy states(b.get(), &ChatBackend::chat_creation_stateChanged);
        c.call(*b);
        EXPECT_EQ(states.count(), 2);  // validating, then failed
        EXPECT_EQ(b->getChat_creation_state(), u"failed");
        EXPECT_EQ(b->getChat_creation_error(), c.text);
        EXPECT_EQ(b->getStatus(), c.text);
        EXPECT_FALSE(b->getBusy());
    }
}

TEST_F(Creation, NothingHappensWhileBusy) {
    auto b = make_backend();
    b->setBusy(true);
    // "zz" is a bad id and would end in "failed". The state stays "pending", so the busy check
    // comes before validation and leaves the running creation undisturbed.
    b->setChat_creation_state("pending");
    b->create_direct("zz", "");
    b->create_group("zz", "");
    EXPECT_EQ(b->getChat_creation_state(), u"pending");
}

TEST_F(Creation, RenameIsLocalAndReportsTheStoresRefusal) {
    auto b = make_backend();
    // The blank title is refused by the store, whose own English text is appended to the status.
    b->rename_selected_conversation("   ");
    EXPECT_EQ(b->getStatus(), u"Не удалось переименовать: conversation title must contain 1..=128 bytes");
    // The spaces around the name are trimmed before it is saved, and the list shows the new title
    // at once.
    b->rename_selected_conversation("  Новое имя ");
    EXPECT_EQ(b->getStatus(), u"Имя контакта изменено");
    EXPECT_EQ(b->conversation_title_at(0), u"Новое имя");

    // Without a selected conversation the call returns early and leaves even the status alone.
    b->state_mut().conversations.selected_conversation.reset();
    b->setStatus("x");
    b->rename_selected_conversation("Другое");
    EXPECT_EQ(b->getStatus(), u"x");
}

}  // namespace
