/*
 * A bounded in-memory queue of whole packets: write appends a copy and wakes one waiting reader,
 * while read suspends until a packet or a close comes. Packets queued before close can still be
 * read.
 */
#include <quoralin/ice/net/packet_buffer.hpp>

#include <algorithm>

#include <quoralin/ice/rt/sync.hpp>

namespace quoralin::ice::net {

Result<void> PacketBuffer::write(std::span<const std::uint8_t> packet) {
    if (closed_) return fail_io(IoKind::Other, "buffer: closed");
    if (packet.size() > kMaxPacket) return fail_io(IoKind::Other, "buffer: packet too big");
    // Each packet is charged its size plus 2 bytes, so an empty packet also uses budget; read must
    // give back the same amount.
    if (used_ + packet.size() + 2 > limit_) return fail_io(IoKind::Other, "buffer: full");
    queue_.emplace_back(packet.begin(), packet.end());
    used_ += packet.size() + 2;
    readers_.wake_one();
    return {};
}

rt::Task<Result<std::size_t>> PacketBuffer::read(std::span<std::uint8_t> out) {
    while (queue_.empty()) {
        if (closed_) co_return fail_io(IoKind::Other, "buffer: closed");
        co_await rt::WaitOn(*rt_, readers_);
    }
    std::vector<std::uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    used_ -= packet.size() + 2;
    // Another reader may be waiting for the packet after this one.
    if (!queue_.empty() || closed_) readers_.wake_one();
    // The packet has already left the queue, so a short out receives its first bytes and the rest
    // is lost.
    if (packet.size() > out.size()) {
        std::copy_n(packet.begin(), out.size(), out.begin());
        co_return fail_io(IoKind::Other, "buffer: short buffer");
    }
    std::copy(packet.begin(), packet.end(), out.begin());
    co_return packet.size();
}

void PacketBuffer::close() {
    if (closed_) return;
    closed_ = true;
    readers_.wake_all();
}

}  // namespace quoralin::ice::net
