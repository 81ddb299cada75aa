// Every Noise_XX_25519_ChaChaPoly_SHA256 vector of an independent implementation's published
// set (Debian's golang-github-flynn-noise-dev ships it as vectors.txt): blocks of key=value
// lines, apart by blank lines; messages 0..2 are the handshake, the rest transport messages,
// each run alternating from the initiator.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quoralin/noise/noise.hpp"

namespace quoralin::noise {
namespace {

using Block = std::map<std::string, std::string>;

// Starts with one empty block so that back() is valid from the first line. A blank line opens a
// new block only when the current one has content, so runs of blank lines add nothing, and an
// empty file yields no blocks.
std::vector<Block> read_blocks(std::ifstream& file) {
    std::vector<Block> blocks(1);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) {
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        // Splits at the first '=' only. "prologue=" stores an empty value, a line without '=' is
        // skipped, and a repeated key keeps its last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos) blocks.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

Bytes vector_bytes(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A wrong length is reported as a test failure, yet the copy stays within both buffers, so the run
// can go on. A missing key arrives here as empty text and is caught the same way.
Key32 vector_key(const std::string& text) {
    Key32 out{};
    const auto bytes = vector_bytes(text);
    EXPECT_EQ(bytes.size(), out.size()) << text;
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

// Plays both ends of one vector and compares each message with the recorded bytes. It returns void
// because the ASSERT macros need that.
void check_vector(const Block& v) {
    // A missing name reads as empty text, so a vector without a prologue or a payload is run with
    // zero bytes there.
    const auto value = [&](const std::string& name) {
        auto it = v.find(name);
        return it == v.end() ? std::string() : it->second;
    };
    const Bytes prologue = vector_bytes(value("prologue"));
    auto initiator = HandshakeState::create(kProtocolName, Role::initiator, prologue,
                                            {vector_key(value("init_static")), vector_key(value("gen_init_ephemeral"))});
    auto responder = HandshakeState::create(kProtocolName, Role::responder, prologue,
                                            {vector_key(value("resp_static")), vector_key(value("gen_resp_ephemeral"))});
    ASSERT_TRUE(initiator && responder);
    std::optional<TransportPair> ti, tr;
    int n = 0;
    // Runs until the first number that has no ciphertext entry, so the messages must be numbered
    // from 0 without gaps.
    for (; v.count("msg_" + std::to_string(n) + "_ciphertext"); ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        const Bytes payload = vector_bytes(value("msg_" + std::to_string(n) + "_payload"));
        const Bytes expected = vector_bytes(value("msg_" + std::to_string(n) + "_ciphertext"));
        // The handshake alternates from the initiator; the transport messages start again with it.
        const bool from_initiator = (n < 3 ? n : n - 3) % 2 == 0;
        Bytes sent, received;
        if (n < 3) {
            auto& writer = from_initiator ? *initiator : *responder;
            auto& reader = from_initiator ? *responder : *initiator;
            auto out = writer.write_message(payload);
            ASSERT_TRUE(out) << out.error().full();
            sent = *out;
            auto in = reader.read_message(sent);
            ASSERT_TRUE(in) << in.error().full();
            received = *in;
            // The third handshake message completes both states. Splitting here fills ti and tr
            // before message 3 dereferences them.
            if (n == 2) {
                EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
                auto si = initiator->split();
                auto sr = responder->split();
                ASSERT_TRUE(si && sr);
                ti.emplace(std::move(*si));
                tr.emplace(std::move(*sr));
            }
        } else {
            auto out = (from_initiator ? ti->send : tr->send).encrypt_with_ad({}, payload);
            ASSERT_TRUE(out);
            sent = *out;
            auto in = (from_initiator ? tr->receive : ti->receive).decrypt_with_ad({}, sent);
            ASSERT_TRUE(in);
            received = *in;
        }
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(received, payload);
    }
    // Three handshake messages plus at least one transport message. This also catches a block with
    // no messages, for which the loop would check nothing.
    EXPECT_GE(n, 4) << "a vector without transport messages";
}

TEST(NoiseVector, ReproducesEveryXxVectorOfAnIndependentSetByteForByte) {
    std::ifstream file(QUORALIN_NOISE_FLYNN_VECTORS);
    ASSERT_TRUE(file) << "missing " << QUORALIN_NOISE_FLYNN_VECTORS << " (scripts/install-deps installs it)";
    int checked = 0;
    for (const auto& block : read_blocks(file)) {
        auto name = block.find("handshake");
        // Other protocols' vectors are passed over, as is a block with no handshake entry.
        if (name == block.end() || name->second != kProtocolName) continue;
        SCOPED_TRACE("vector " + std::to_string(checked + 1) + " of " + std::string(kProtocolName));
        // A failed ASSERT inside returns only from check_vector, so the remaining vectors still
        // run and this one still counts as checked.
        check_vector(block);
        ++checked;
    }
    // The set has four: with and without a prologue, with and without payloads.
    EXPECT_GE(checked, 4);
}

}  // namespace
}  // namespace quoralin::noise
