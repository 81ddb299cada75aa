// Arbitrary bytes into every reader of outside input the agent has.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <quoralin/ice/candidate/candidate.hpp>
#include <quoralin/ice/mdns/mdns.hpp>
#include <quoralin/ice/stun/attributes.hpp>

using namespace quoralin::ice;

// Called by libFuzzer once per input; the same bytes go to the STUN, mDNS and candidate readers in
// turn, so one input can reach all three.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto m = stun::Message::decode(bytes)) {
        (void)stun::get_username(*m);
        (void)stun::get_text(*m, stun::attr::Software);
        (void)stun::get_xor_mapped_address(*m);
        (void)stun::get_mapped_address(*m);
        (void)stun::get_u32(*m, stun::attr::Priority);
        (void)stun::get_u64(*m, stun::attr::IceControlling);
        (void)stun::get_error_code(*m);
        (void)m->check_integrity(stun::short_term_key("fuzz-password-123"));
        (void)m->check_fingerprint();
        // What decodes must also write back and decode again the same.
        stun::Message copy;
        copy.set_type(m->type());
        copy.set_transaction_id(m->transaction_id());
        // Offsets count from the start of the message bytes. If add refuses an attribute the copy
        // stops there, and the check below compares with the copy's own count, not with that of m.
        for (const auto& a : m->attributes())
            if (!copy.add(a.type, std::span<const std::uint8_t>(m->bytes().data() + a.offset, a.length))) break;
        auto again = stun::Message::decode(copy.bytes());
        // A trap crashes the process, which makes the fuzzer report the input.
        if (!again || again->attributes().size() != copy.attributes().size()) __builtin_trap();
    }
    (void)mdns::decode(bytes);
    (void)candidate::unmarshal_candidate(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
