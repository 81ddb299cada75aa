/*
 * Clears secret bytes through one primitive: the raw wipe overload, which the string and vector
 * overloads and both destructors end in. SecretBuffer carries secrets whose length is known only
 * at run time, while PickleKey holds its 32 bytes inline. Copies of either are independent, and
 * each wipes its own bytes when destroyed.
 */
#pragma once
// Byte buffers for secrets: wiped when they go away, never printed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/common/result.hpp"

namespace quoralin::crypto {

using Bytes = std::vector<std::uint8_t>;

void wipe(void* data, std::size_t size);
// The bytes are wiped before clear(), which sets size() to zero; in the other order nothing would
// be overwritten.
inline void wipe(std::string& s) { wipe(s.data(), s.size()); s.clear(); }
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); b.clear(); }

// Fills with bytes from the system's cryptographic random source.
void random_fill(std::span<std::uint8_t> out);

// A heap buffer whose bytes are wiped on destruction and on every reassignment.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size) : bytes_(size) {}
    SecretBuffer(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    explicit SecretBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecretBuffer(const SecretBuffer&) = default;
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBuffer& operator=(const SecretBuffer& other) {
        // Wiping first matters because assigning 32 bytes over 64 could leave the old tail in the
        // spare capacity. The self check keeps a buffer from erasing the bytes it is about to
        // copy.
        if (this != &other) { wipe(bytes_); bytes_ = other.bytes_; }
        return *this;
    }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) { wipe(bytes_); bytes_ = std::move(other.bytes_); other.bytes_.clear(); }
        return *this;
    }
    ~SecretBuffer() { wipe(bytes_); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void resize(std::size_t n) { bytes_.resize(n); }
    std::span<const std::uint8_t> span() const { return bytes_; }

private:
    Bytes bytes_;
};

// The 32-byte key that encrypts the stored crypto state.
class PickleKey {
public:
    static constexpr std::size_t size_bytes = 32;
    PickleKey() = default;
    explicit PickleKey(const std::array<std::uint8_t, size_bytes>& bytes) : key_(bytes) {}
    static Result<PickleKey> from_bytes(std::span<const std::uint8_t> bytes);
    static PickleKey random();
    PickleKey(const PickleKey&) = default;
    PickleKey& operator=(const PickleKey&) = default;
    ~PickleKey() { wipe(key_.data(), key_.size()); }

    const std::uint8_t* data() const { return key_.data(); }
    static constexpr std::size_t size() { return size_bytes; }

private:
    // A default-constructed key is 32 zero bytes, and size() still reports 32, so it cannot reveal
    // an unset key.
    std::array<std::uint8_t, size_bytes> key_{};
};

}  // namespace quoralin::crypto
