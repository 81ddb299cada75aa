#pragma once
// Several reads on one connection, for the GUI thread's model reload: opening a connection
// per read costs more than some of the reads. Each read still sees the committed state at the
// moment it runs, as the separate calls do; nothing is held between them but the connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quoralin/store/client_store.hpp"
#include "quoralin/store/conversations.hpp"
#include "quoralin/store/messages.hpp"

namespace quoralin::client_core::store {

class ReadScope {
public:
    static Result<ReadScope> open(const ClientStore& store);
    // For one held open while a chat is paged back: each older page is read once, so a small
    // cache keeps the index's inner pages where the default one would keep every page read.
    static Result<ReadScope> open_for_paging(const ClientStore& store);
    ReadScope(ReadScope&&) noexcept;
    ReadScope& operator=(ReadScope&&) noexcept;
    ~ReadScope();

    Result<std::vector<ConversationRow>> list_conversation_summaries(std::size_t limit);
    Result<std::uint64_t> conversation_message_count(const Uuid& conversation_id);
    Result<std::vector<LocalMessage>> load_message_page(const Uuid& conversation_id, const Uuid& local_device_id,
                                                        std::size_t limit);
    Result<MessagePageRefresh> refresh_message_page(const Uuid& conversation_id, const Uuid& local_device_id,
                                                    std::size_t limit, std::vector<LocalMessage>& held,
                                                    MessagePageWindow& window);
    Result<std::vector<LocalMessage>> load_older_message_page(const Uuid& conversation_id, const Uuid& local_device_id,
                                                              std::int64_t before_sequence, std::size_t limit);
    Result<std::optional<Uuid>> conversation_peer_device(const Uuid& conversation_id);
    Result<std::optional<ConversationNature>> conversation_kind(const Uuid& conversation_id);
    // Every device (but this one) of a direct chat the person named, oldest chat first; a device
    // in several named chats appears once per chat.
    Result<std::vector<ContactName>> direct_contact_names(const Uuid& local_device_id);
    Result<std::vector<CallEventRow>> recent_call_events(std::size_t limit);
    Result<std::vector<Uuid>> unconnected_calls();

private:
    struct Held;
    explicit ReadScope(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

}  // namespace quoralin::client_core::store
