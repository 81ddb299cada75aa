#pragma once
// A first-in-first-out queue of whole packets bounded in bytes (each packet counts its length
// plus a 2-byte frame), with a close and a waiting read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <quoralin/ice/net/error.hpp>
#include <quoralin/ice/rt/runtime.hpp>

namespace quoralin::ice::net {

class PacketBuffer {
public:
    static constexpr std::size_t kMaxPacket = 65535;

    explicit PacketBuffer(rt::Runtime& rt, std::size_t limit_bytes = 1'000'000) : rt_(&rt), limit_(limit_bytes) {}

    // Stores the packet whole or not at all.
    Result<void> write(std::span<const std::uint8_t> packet);
    // The next packet, waiting while the queue is empty. A packet longer than `out` is taken
    // out of the queue all the same; the read then fails.
    rt::Task<Result<std::size_t>> read(std::span<std::uint8_t> out);
    // Wakes waiting readers; packets already queued are still read, then reads fail.
    void close();

    bool closed() const { return closed_; }
    std::size_t size_bytes() const { return used_; }
    std::size_t packets() const { return queue_.size(); }

private:
    rt::Runtime* rt_;
    std::size_t limit_;
    std::size_t used_ = 0;
    bool closed_ = false;
    std::deque<std::vector<std::uint8_t>> queue_;
    rt::WaitList readers_;
};

}  // namespace quoralin::ice::net
