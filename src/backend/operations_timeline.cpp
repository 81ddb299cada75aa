// Drafts, scroll anchors, paging and read marking. There is no draft saver and no store yet.
#include "backend/backend_operations.hpp"
#include "backend/operations_common.hpp"
#include "backend/text_rules.hpp"

#include <cstdint>
#include <limits>

namespace quoralin::backend {
namespace {
constexpr std::size_t kMaxDraftBytes = 65536;
constexpr int kMaxDraftDepth = 128;
}  // namespace

// Without a selected conversation nothing is saved.
void save_message_position(ChatBackend& backend, int, bool, double) {
    if (!backend.state().selected_conversation) return;
}

double restore_message_offset(const ChatBackend& backend) { return backend.state().restore_offset; }

// The message window is empty, so no row matches the restore anchor.
int restore_message_index(const ChatBackend&) { return -1; }

QString load_conversation_draft(const ChatBackend& backend, const QString& id) {
    if (!parse_uuid_text(id)) return QStringLiteral("{}");
    if (!has_store(backend)) return QStringLiteral("null");
    return QStringLiteral("null");
}

bool draft_save_failed(const ChatBackend&) { return false; }

bool save_conversation_draft(ChatBackend& backend, const QString& id, const QString& value) {
    if (!parse_uuid_text(id)) return false;
    if (utf8_size(value) > kMaxDraftBytes) return false;
    const QByteArray utf8 = value.toUtf8();
    if (!is_well_formed_json(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), kMaxDraftDepth))
        return false;
    // No draft saver runs without a store.
    backend.setStatus(QStringLiteral("Не удалось поставить черновик на сохранение"));
    return false;
}

void mark_selected_read_through(ChatBackend& backend, const QString&, bool) {
    if (!has_store(backend)) return;
}

void load_older_messages(ChatBackend& backend) {
    if (!backend.state().has_older_messages) return;
    auto& limit = backend.state_mut().message_limit;
    limit = limit > std::numeric_limits<std::uint64_t>::max() - 50 ? std::numeric_limits<std::uint64_t>::max() : limit + 50;
    reload_models(backend);
}

}  // namespace quoralin::backend
