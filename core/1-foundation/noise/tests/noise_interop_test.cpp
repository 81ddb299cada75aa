// Our handshake against an independent Noise implementation (python3-dissononce), both ways.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quoralin/noise/noise.hpp"

// POSIX leaves this variable for programs to declare themselves; passing it to posix_spawn gives
// the child the same environment as this process.
extern char** environ;

namespace quoralin::noise {
namespace {

// Two lower-case digits per byte, high half first, so 0x3a becomes "3a". The case matters: the
// handshake hash is compared with the peer's line as text.
std::string to_hex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads digits in pairs and ignores an odd last one. Empty text gives no bytes, which is how a
// silent peer reaches the caller; a pair that does not start as a number makes std::stoi throw.
Bytes from_hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The peer script over two pipes, one hex line per message.
class Peer {
public:
    Peer(const char* role, const std::string& prologue_hex) {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on
        // descriptors 0 and 1 lose the flag and survive. Otherwise the child would hold the write
        // end of its own input and never see it end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string python = QUORALIN_SYSTEM_PYTHON, script = QUORALIN_NOISE_PEER, role_arg = role;
        std::string prologue = prologue_hex;
        char* argv[] = {python.data(), script.data(), role_arg.data(), prologue.data(), nullptr};
        // After a failed spawn the value of pid_ is unspecified, so it goes back to -1, which
        // started() and the destructor rely on.
        if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept out[1] open, read() would not report
        // end of file once the peer exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Peer() {
        // Both pipes close before the wait, because waitpid has no time limit and a peer still
        // reading its input needs the end of file to finish.
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    void send_line(const std::string& line) {
        std::string data = line + "\n";
        // A short write counts as a failure too. The assertion leaves only this function, so the
        // caller carries on and fails at its next read.
        ASSERT_EQ(write(to_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    void send(ByteView bytes) { send_line(to_hex(bytes)); }

    // One line, or empty when the peer ends or stays silent far longer than any load explains.
    std::string line() {
        // Pipe reads need not match lines: after "ab\ncd" arrives, this returns "ab" and keeps
        // "cd" in buffer_ for the next call.
        while (true) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            pollfd fd{from_, POLLIN, 0};
            // The 60 seconds apply to each wait for more data, not to the whole line. A timeout
            // and a poll error both end in an empty line.
            if (poll(&fd, 1, 60000) <= 0) return {};
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    Bytes receive() { return from_hex(line()); }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

void run_against_peer(Role our_role) {
    const Bytes prologue = bytes_of("quoralin interop");
    signal(SIGPIPE, SIG_IGN);  // a peer that died shows as a failed write, not a killed test
    Peer peer(our_role == Role::initiator ? "responder" : "initiator", to_hex(prologue));
    ASSERT_TRUE(peer.started()) << "cannot start " << QUORALIN_SYSTEM_PYTHON;

    Key32 ours{};
    // A fixed, repeatable static key: 3, 10, 17 and so on up to 31 * 7 + 3 = 220, which still fits
    // a byte.
    for (std::size_t i = 0; i < ours.size(); ++i) ours[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto state = HandshakeState::create(kProtocolName, our_role, prologue, {ours, std::nullopt});
    ASSERT_TRUE(state);
    for (int number = 1; number <= 3; ++number) {
        SCOPED_TRACE("message " + std::to_string(number));
        // Odd messages belong to the initiator. As responder, message 2 gives false == false, so
        // we write; messages 1 and 3 give true == false, so we read.
        const bool we_write = (number % 2 == 1) == (our_role == Role::initiator);
        if (we_write) {
            auto message = state->write_message(bytes_of("ours-" + std::to_string(number)));
            ASSERT_TRUE(message) << message.error().full();
            peer.send(*message);
        } else {
            Bytes message = peer.receive();
            ASSERT_FALSE(message.empty()) << "the peer sent nothing";
            auto payload = state->read_message(message);
            ASSERT_TRUE(payload) << payload.error().full();
            EXPECT_EQ(*payload, bytes_of("peer-" + std::to_string(number)));
        }
    }
    // The peer's hash line follows message 3 on the same stream, so it has to be consumed before
    // the first echo is read.
    EXPECT_EQ(peer.line(), "hash " + to_hex(state->handshake_hash()));
    auto transport = state->split();
    ASSERT_TRUE(transport);
    // Several texts over one transport make the nonces advance in both directions; a side that
    // failed to count would break on the second text.
    for (const char* text : {"one", "two, a little longer", "3"}) {
        auto sealed = transport->send.encrypt_with_ad({}, bytes_of(text));
        ASSERT_TRUE(sealed);
        peer.send(*sealed);
        auto opened = transport->receive.decrypt_with_ad({}, peer.receive());
        ASSERT_TRUE(opened) << opened.error().full();
        EXPECT_EQ(*opened, bytes_of(std::string("echo:") + text));
    }
    peer.send_line("");
}

TEST(NoiseInterop, AsInitiatorAgainstAnIndependentResponder) { run_against_peer(Role::initiator); }
TEST(NoiseInterop, AsResponderAgainstAnIndependentInitiator) { run_against_peer(Role::responder); }

}  // namespace
}  // namespace quoralin::noise
