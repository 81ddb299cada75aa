#pragma once
#include <cstdint>

namespace quoralin::ice::agent {

enum class ConnectionState : std::uint8_t {
    Unspecified = 0,
    New = 1,
    Checking = 2,
    Connected = 3,
    Completed = 4,  // never entered
    Failed = 5,
    Disconnected = 6,
    Closed = 7,
};

// "New", "Checking", ...; a byte of 8 or more reads as Unspecified.
const char* to_string(ConnectionState s);
ConnectionState connection_state_from_byte(std::uint8_t b);

enum class GatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

enum class MulticastDnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

}  // namespace quoralin::ice::agent
