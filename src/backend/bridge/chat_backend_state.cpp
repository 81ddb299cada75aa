// Start-up of the backend state: local data only, nothing goes to the network.
#include "quoralin/backend/chat_backend_state.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/platform/data_folder.hpp>
#include <quoralin/platform/folder_lock.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/queues.hpp>
#include <quoralin/store/read_scope.hpp>
#include <quoralin/credentials/credentials.hpp>

#include "quoralin/backend/background_threads.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/media_files.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/user_texts.hpp"

namespace quoralin::backend {
namespace {

constexpr std::size_t kFirstPageSize = 50;

std::optional<std::string> metadata(const std::optional<store::ClientStore>& store, std::string_view key) {
    if (!store) return std::nullopt;
    auto value = store::get_metadata(*store, key);
    if (!value) return std::nullopt;
    return *value;
}

QString metadata_text(const std::optional<store::ClientStore>& store, std::string_view key, const QString& fallback) {
    const auto value = metadata(store, key);
    return value ? from_utf8(*value) : fallback;
}

// The stored value when it is exactly one of the allowed ones, else the fallback.
QString metadata_choice(const std::optional<store::ClientStore>& store, std::string_view key,
                        std::initializer_list<std::string_view> allowed, const QString& fallback) {
    const auto value = metadata(store, key);
    if (value && std::find(allowed.begin(), allowed.end(), std::string_view(*value)) != allowed.end())
        return from_utf8(*value);
    return fallback;
}

// Why the store is not there: the log's text and the window's.
struct StoreUnavailable {
    std::string logged;
    std::string shown;
};

Result<store::ClientStore, StoreUnavailable> open_store(const BackendServices& services) {
    auto folder = services.ensure_data_folder();
    if (!folder) {
        const std::string why = std::move(folder.error()).context("open the data folder").full();
        return tl::unexpected(StoreUnavailable{why, "Не удалось открыть локальное хранилище: " + why});
    }
    const auto path = *folder / "client.sqlite3";
    auto store = store::open_client_store(path);
    if (!store) return tl::unexpected(StoreUnavailable{store.error().error.full(), failure_text(store.error(), path)});
    // With the folder's lock no other process of it is alive: what its queues show in flight was
    // left by one that ended mid-send, and goes back at once instead of waiting out its lease.
    if (platform::DataFolderLock::held(*folder)) {
        auto taken = store::return_abandoned_claims(*store);
        if (!taken) platform::log_line("cannot take back queue claims: " + taken.error().full());
        else if (*taken > 0) platform::log_line("took back " + std::to_string(*taken) + " queue claims of an earlier run");
        // Nothing stages yet: a file in the offline-queue folder without its row was left by a
        // process that ended between the copy and the row.
        if (const auto swept = sweep_unqueued_staged_files(*store); swept > 0)
            platform::log_line("removed " + std::to_string(swept) + " staged files without a queue row");
    }
    return std::move(*store);
}

// A session whose token is blank cannot reach the server; it counts as none so the device
// is offered activation again instead of a sync that can never start.
std::optional<QString> read_access_token(const platform::CredentialStore& credentials) {
    auto session = client_core::load_stored_session(credentials);
    if (!session) return std::nullopt;
    QString token = from_utf8(session->access_token);
    if (trimmed_text(token).isEmpty()) return std::nullopt;
    return token;
}

void load_initial_lists(ChatBackendState& state, const std::optional<store::LocalAccount>& account,
                        std::int64_t call_now_ms) {
    const auto& store = *state.store;
    auto scope = store::ReadScope::open(store);
    if (!scope) {
        platform::log_line("cannot read the lists: " + scope.error().full());
        return;
    }
    if (auto rows = scope->list_conversation_summaries(store::kMaxListedConversations))
        state.conversations.rows = std::move(*rows);
    mark_missed_calls(state.conversations.rows, call_now_ms);
    if (auto ids = scope->unconnected_calls()) state.call.unconnected_calls = std::move(*ids);
    mark_unconnected_calls(state.conversations.rows, state.call.unconnected_calls);
    if (!state.conversations.rows.empty()) state.conversations.selected_conversation = state.conversations.rows.front().conversation_id;
    if (state.conversations.selected_conversation && account) {
        std::uint64_t total = 0;
        if (auto count = scope->conversation_message_count(*state.conversations.selected_conversation)) total = *count;
        if (auto page = scope->load_message_page(*state.conversations.selected_conversation, account->device_id, kFirstPageSize))
            state.timeline.messages = std::move(*page);
        mark_missed_calls(state.timeline.messages, call_now_ms);
        mark_unconnected_calls(state.timeline.messages, state.call.unconnected_calls);
        // As a reload leaves them: the rows count from the oldest message, and the history
        // before the first page can be paged in.
        const std::size_t page_size = state.timeline.messages.size();
        state.timeline.message_base = total > page_size ? static_cast<std::size_t>(total - page_size) : 0;
        state.timeline.has_older_messages = page_size < total;
    }
    state.timeline.markdown_cache = render_markdown_cache(state.timeline.messages);
    if (auto devices = store::list_account_devices(store)) state.devices.account_devices = std::move(*devices);
}

}  // namespace

bool read_bool_preference(const std::optional<store::ClientStore>& store, std::string_view key) {
    return !store || store::read_bool_preference(*store, key);
}

namespace {

std::mutex prepared_mutex;
std::future<std::unique_ptr<ChatBackendState>> prepared_state;
// Whether the prepared state is activated, once it is built; and what waits for that.
std::optional<bool> prepared_activated;
std::function<void()> on_prepared_activated;

void prepared_state_built(bool activated) {
    std::function<void()> run;
    {
        std::lock_guard lock(prepared_mutex);
        prepared_activated = activated;
        if (activated) run = std::move(on_prepared_activated);
        on_prepared_activated = nullptr;
    }
    if (run) run();
}

}  // namespace

void prepare_chat_backend_state() { prepare_chat_backend_state(BackendServices::real()); }

void prepare_chat_backend_state(const BackendServices& services) {
    std::lock_guard lock(prepared_mutex);
    if (prepared_state.valid()) return;
    prepared_activated.reset();
    std::promise<std::unique_ptr<ChatBackendState>> promise;
    auto future = promise.get_future();
    try {
        std::thread([promise = std::move(promise), ticket = BackgroundThreadTicket(), services]() mutable {
            ::pthread_setname_np(::pthread_self(), "quoralin-state");
            try {
                auto state = create_chat_backend_state(services);
                // Before the hand-over: whoever takes the state finds what waited for it begun.
                prepared_state_built(state && state->session.activated);
                promise.set_value(std::move(state));
            } catch (...) {
                promise.set_exception(std::current_exception());
                prepared_state_built(false);
            }
        }).detach();
    } catch (const std::system_error& e) {
        // Without the thread the backend builds its state itself, as without this call.
        platform::log_line(std::string("cannot start the state thread: ") + e.what());
        return;
    }
    prepared_state = std::move(future);
}

void when_prepared_state_activated(std::function<void()> run) {
    {
        std::lock_guard lock(prepared_mutex);
        if (!prepared_activated) {
            if (prepared_state.valid()) on_prepared_activated = std::move(run);
            return;
        }
        if (!*prepared_activated) return;
    }
    run();
}

std::unique_ptr<ChatBackendState> take_prepared_chat_backend_state() {
    std::future<std::unique_ptr<ChatBackendState>> future;
    {
        std::lock_guard lock(prepared_mutex);
        future = std::move(prepared_state);
    }
    return future.valid() ? future.get() : nullptr;
}

int parse_voice_volume(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 100;
    std::string_view digits(*text);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 100;
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return 100;
    // The value must fit the property's 32-bit integer before it is clamped.
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return 100;
    return static_cast<int>(std::clamp<std::int64_t>(value, 50, 200));
}

MarkdownCache render_markdown_cache(const std::vector<store::LocalMessage>& messages) {
    MarkdownCache cache;
    for (const auto& message : messages) {
        if (message.content_kind != "text") continue;
        RenderedMarkdown rendered = render_markdown(shown_text(message.body));
        cache.insert_or_assign(message.client_event_id, RenderedMarkdown{std::move(rendered.html), {}});
    }
    return cache;
}

std::unique_ptr<ChatBackendState> create_chat_backend_state(const BackendServices& services) {
    // The store's own notices (events it skipped) belong in the application log.
    store::set_store_log_sink([](std::string_view line) { platform::log_line("store: " + std::string(line)); });
    auto state = std::make_unique<ChatBackendState>();
    state->session.credentials = services.make_credential_store();
    // Without a store the client cannot work: say why, in the status and in the log.
    std::optional<QString> store_failure;
    if (auto opened = open_store(services)) {
        state->store = std::move(*opened);
    } else {
        platform::log_line("local store unavailable: " + opened.error().logged);
        store_failure = from_utf8(opened.error().shown);
        state->session.store_failure = *store_failure;
    }

    // The start-up reads below each open a connection of their own; one held open for the whole
    // start-up spares each of them the write-ahead log's set-up and the checkpoint on closing.
    std::optional<store::KeptOpen> start_up_connection;
    if (state->store) {
        if (auto kept = store::keep_open(*state->store)) start_up_connection.emplace(std::move(*kept));
    }

    std::optional<store::LocalAccount> account;
    if (state->store) {
        if (auto loaded = store::load_local_account(*state->store)) account = *loaded;
        if (account && state->session.credentials) state->session.access_token = read_access_token(*state->session.credentials);
        if (state->session.access_token) {
            if (auto key = client_core::load_or_create_e2ee_pickle_key(*state->session.credentials)) state->session.e2ee_key = *key;
        }
        // Only the start-up benchmark asks the log to time the first fill of the lists.
        const bool timed = std::getenv("QUORALIN_LOG_FIRST_FRAME") != nullptr;
        if (timed) platform::log_line("first model reload started");
        load_initial_lists(*state, account, services.call_clock_ms());
        if (timed)
            platform::log_line("first model reload done: " + std::to_string(state->conversations.rows.size()) +
                          " conversations, " + std::to_string(state->timeline.messages.size()) + " messages");
        state->composer.draft_saver = spawn_draft_saver(*state->store);
    }
    state->session.activated = state->session.access_token.has_value();
    state->session.e2ee_ready = state->session.e2ee_key.has_value();

    state->timeline.message_count = static_cast<int>(state->timeline.messages.size());
    state->conversations.conversation_count = static_cast<int>(state->conversations.rows.size());
    state->devices.account_device_count = static_cast<int>(std::min<std::size_t>(state->devices.account_devices.size(), INT32_MAX));
    if (!state->conversations.rows.empty()) state->conversations.selected_title = from_utf8(title_text(state->conversations.rows.front().title));
    if (state->conversations.selected_conversation) state->conversations.selected_conversation_id = id_text(*state->conversations.selected_conversation);
    if (account) {
        state->session.device_id = id_text(account->device_id);
        state->session.display_name = from_utf8(account->display_name);
    }

    if (store_failure)
        state->session.status = *store_failure;
    else if (state->session.activated)
        state->session.status = state->session.e2ee_ready ? QStringLiteral("Сессия восстановлена · E2EE запускается")
                                          : QStringLiteral("Сессия восстановлена · хранилище E2EE недоступно");

    const auto& store = state->store;
    state->session.profile_username = metadata_text(store, "profile_username", QString());
    state->session.profile_bio = metadata_text(store, "profile_bio", QString());
    state->session.profile_status_emoji = metadata_text(store, "profile_status_emoji", QStringLiteral("💬"));
    state->session.profile_accent = metadata_text(store, "profile_accent", QStringLiteral("#4DA3FF"));
    state->preferences.voice_volume = parse_voice_volume(metadata(store, "ui_voice_volume"));
    state->preferences.notifications_enabled = read_bool_preference(store, store::kNotificationsEnabledKey);
    state->preferences.notification_previews = read_bool_preference(store, store::kNotificationPreviewsKey);
    state->preferences.screenshots_allowed = read_bool_preference(store, store::kScreenshotsAllowedKey);
    state->preferences.auto_download_media = read_bool_preference(store, store::kAutoDownloadMediaKey);
    state->preferences.language = metadata_choice(store, "ui_language", {"ru", "en"}, QStringLiteral("ru"));
    state->preferences.theme = metadata_choice(store, "ui_theme", {"dark", "light", "system"}, QStringLiteral("system"));
    state->preferences.motion_mode = metadata_choice(store, "ui_motion_mode", {"full", "reduced", "system"}, QStringLiteral("system"));
    state->preferences.reduced_motion = metadata(store, "ui_motion_mode") == std::optional<std::string>("reduced");
    return state;
}

}  // namespace quoralin::backend
