// Direct chats and groups: made on the server first, then stored and selected; and the local
// rename of the selected conversation.
#include <QRegularExpression>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <vector>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/service/chat_creation.hpp>
#include <quoralin/store/conversations.hpp>

#include "messages/message_operations.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "quoralin/backend/text_rules.hpp"
#include "quoralin/backend/worker_runtime.hpp"

namespace quoralin::backend {
namespace {

namespace asio = boost::asio;

// All that the worker needs, held apart from the backend so the task never reads interface state.
// The title is the name stored locally, while request holds what the server is sent; for a direct
// chat the request carries no title. save_failure has to point at a string literal, because the
// job outlives the function that fills it.
struct ChatJob {
    std::string access_token;
    store::ClientStore store;
    std::string title;
    records::CreateConversationRequest request;
    std::optional<store::Uuid> peer;  // direct chats only
    const char* save_failure;
};

// Status, then the error, then the state: the interface reacts to the state change last.
void fail_creation(ChatBackend& backend, const QString& text) {
    backend.setStatus(text);
    backend.setChat_creation_error(text);
    backend.setChat_creation_state(QStringLiteral("failed"));
}

void start_creation(ChatBackend& backend) {
    // Clears the error of an earlier attempt before the checks run. A check that fails then moves
    // the state from validating to failed.
    backend.setChat_creation_error(QString());
    backend.setChat_creation_state(QStringLiteral("validating"));
}

// The session and the store: false (after failing) when one is missing.
bool session_ready(ChatBackend& backend) {
    if (!backend.state().session.access_token) {
        fail_creation(backend, QStringLiteral("Сессия недоступна. Войдите в аккаунт заново."));
        return false;
    }
    if (!has_store(backend)) {
        fail_creation(backend, QStringLiteral("Локальная база недоступна"));
        return false;
    }
    return true;
}

std::optional<store::Uuid> own_device(ChatBackend& backend) {
    auto own = parse_store_uuid(QStringView(backend.state().session.device_id));
    // The failure is already reported here, so callers simply return on an empty result.
    if (!own) fail_creation(backend, QStringLiteral("Не удалось определить устройство. Войдите в аккаунт заново."));
    return own;
}


// Both parameters are references that stay in use across the co_await, so their owner must outlive
// the task. In start_chat_worker they are captures of the lambda that awaits it.
asio::awaitable<OperationResult<store::Uuid>> create_chat_task(const ChatJob& job, const client_core::ServiceTarget& target) {
    auto made = co_await client_core::create_conversation(client_core::kChatCreationTimeout, target, job.access_token, job.request);
    if (!made) {
        platform::log_line("conversation not created: " + client_core::describe(made.error()));
        co_return tl::unexpected(failure_text(made.error()));
    }
    // The stored conversation is built from the server's answer and not from the request: id,
    // kind, members and creation time are the server's. Only the title and the peer come from the
    // job.
    const records::Conversation& answer = made->conversation;
    store::Conversation conversation;
    conversation.id = answer.id;
    conversation.kind = answer.kind == records::ConversationKind::group ? store::ConversationKind::group
                                                                         : store::ConversationKind::direct;
    for (const auto& member : answer.member_device_ids) conversation.member_device_ids.emplace_back(member.bytes());
    conversation.created_at = records::UtcDateTime::from_unix_ms(answer.created_at.unix_ms());
    // The server has the conversation by this point, so a failed save gets the job's own text and
    // is not mistaken for a refused request.
    if (!store::save_conversation(job.store, conversation, job.title, job.peer))
        co_return tl::unexpected(std::string(job.save_failure));
    co_return conversation.id;
}

void apply_create_result(ChatBackend& backend, const OperationResult<store::Uuid>& outcome, const QString& done) {
    // Both flags are cleared before the outcome is looked at. If a failure left them set,
    // create_direct and create_group would return at their first line from then on.
    backend.state_mut().session.in_flight.chat_creation = false;
    backend.setBusy(false);
    if (!outcome) {
        fail_creation(backend, from_utf8(outcome.error()));
        return;
    }
    // The new chat is selected before the reload, and the state turns to succeeded after it, so
    // whoever reacts to that state finds the models already loaded.
    backend.state_mut().conversations.selected_conversation = *outcome;
    backend.setStatus(done);
    reload_models(backend);
    backend.setChat_creation_state(QStringLiteral("succeeded"));
}

// The normal completion and the runtime failure both end in apply_create_result, so the busy flags
// set by the callers are released either way.
void start_chat_worker(ChatBackend& backend, ChatJob job, const QString& done) {
    spawn_operation<store::Uuid>(
        backend.qt_thread(), backend.services().worker_runtime,
        [job = std::move(job), target = backend.services().target()](
            WorkerRuntime&) -> asio::awaitable<OperationResult<store::Uuid>> {
            co_return co_await create_chat_task(job, target);
        },
        [done](ChatBackend& b, OperationResult<store::Uuid> outcome) { apply_create_result(b, outcome, done); },
        [done](ChatBackend& b) { apply_create_result(b, tl::unexpected(std::string(kRuntimeFailureText)), done); });
}

}  // namespace

void rename_selected_conversation(ChatBackend& backend, const QString& title) {
    const auto& state = backend.state();
    // Only the local store is changed; no request goes to the server.
    if (!state.conversations.selected_conversation || !state.store) return;
    // The store trims and checks the title itself.
    if (auto renamed = store::rename_conversation(*state.store, *state.conversations.selected_conversation, to_utf8(title)); !renamed) {
        backend.report_failure(QStringLiteral("Не удалось переименовать: ") + from_utf8(renamed.error().message()));
        return;
    }
    backend.report_success(QStringLiteral("Имя контакта изменено"));
    reload_models(backend);
}

void create_direct(ChatBackend& backend, const QString& peer_device_id, const QString& title) {
    // Returns before start_creation, so a second call leaves the state and error text of the
    // running creation alone.
    if (backend.state().session.busy || backend.state().session.in_flight.chat_creation) return;
    start_creation(backend);
    // The trimmed string is a temporary that lives to the end of this statement, which is long
    // enough for the parse. A view of it kept in a variable would dangle.
    const auto peer = parse_store_uuid(QStringView(trimmed_text(peer_device_id)));
    if (!peer) {
        fail_creation(backend, QStringLiteral("Некорректный ID устройства"));
        return;
    }
    const auto own = own_device(backend);
    if (!own) return;
    if (*peer == *own) {
        fail_creation(backend, QStringLiteral("Нельзя создать чат с этим же устройством"));
        return;
    }
    QString name = trimmed_text(title);
    // An empty title gets a name from the first eight characters of the peer's id: an id that
    // begins with 3f2a9c41 becomes "Контакт 3f2a9c41".
    if (name.isEmpty()) name = QStringLiteral("Контакт ") + id_text(*peer).left(8);
    // Must come before the job is built, which dereferences the access token and the store without
    // further checks.
    if (!session_ready(backend)) return;
    const auto& state = backend.state();
    ChatJob job{to_utf8(*state.session.access_token), *state.store, to_utf8(name),
                records::CreateConversationRequest{records::ConversationKind::direct, {*peer}, std::nullopt},
                *peer, "Не удалось сохранить чат"};
    // Set before the worker starts, so that another call is turned away at once;
    // apply_create_result clears it.
    backend.state_mut().session.in_flight.chat_creation = true;
    backend.setBusy(true);
    backend.setChat_creation_state(QStringLiteral("pending"));
    backend.setStatus(QStringLiteral("Создаём прямой чат…"));
    start_chat_worker(backend, std::move(job), QStringLiteral("Прямой чат создан"));
}

void create_group(ChatBackend& backend, const QString& member_device_ids, const QString& title) {
    if (backend.state().session.busy || backend.state().session.in_flight.chat_creation) return;
    start_creation(backend);
    // Needed before the list is read, because the own id is filtered out of it below.
    const auto own = own_device(backend);
    if (!own) return;
    std::vector<store::Uuid> members;
    // A run of commas, semicolons and whitespace counts as one separator: "a, b;;c" gives three
    // pieces.
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"), QRegularExpression::UseUnicodePropertiesOption);
    for (const QString& piece : member_device_ids.split(separators, Qt::SkipEmptyParts)) {
        const auto id = parse_store_uuid(QStringView(piece));
        if (!id) {
            members.clear();  // one bad piece empties the whole list
            break;
        }
        // The own id is dropped without an error, unlike in create_direct, which refuses it.
        if (*id != *own) members.push_back(*id);
    }
    // std::unique removes only equal neighbours, so the ids are sorted first: B, A, B becomes A,
    // B, B and then A, B.
    std::sort(members.begin(), members.end(), [](const store::Uuid& a, const store::Uuid& b) { return a.bytes() < b.bytes(); });
    members.erase(std::unique(members.begin(), members.end()), members.end());
    // True for an empty list, for one naming only this device and for one with a malformed piece;
    // all three get the same message.
    if (members.empty()) {
        fail_creation(backend, QStringLiteral("Для группы нужен минимум один контакт"));
        return;
    }
    const QString name = trimmed_text(title);
    // A group has to be named by the user: no default is made up here, as it is for a direct chat.
    if (name.isEmpty()) {
        fail_creation(backend, QStringLiteral("Укажите название группы"));
        return;
    }
    if (!session_ready(backend)) return;
    // The name goes to the server in the request and also into the job as the local title.
    records::CreateConversationRequest request{records::ConversationKind::group, {}, to_utf8(name)};
    for (const auto& m : members) request.member_device_ids.push_back(m);
    const auto& state = backend.state();
    ChatJob job{to_utf8(*state.session.access_token), *state.store, to_utf8(name), std::move(request), std::nullopt,
                "Не удалось сохранить группу"};
    backend.state_mut().session.in_flight.chat_creation = true;
    backend.setBusy(true);
    backend.setChat_creation_state(QStringLiteral("pending"));
    backend.setStatus(QStringLiteral("Создаём защищённую группу…"));
    start_chat_worker(backend, std::move(job), QStringLiteral("Защищённая группа создана"));
}

}  // namespace quoralin::backend
