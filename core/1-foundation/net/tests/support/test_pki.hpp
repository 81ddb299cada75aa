#pragma once
// A throw-away CA and server certificate made with OpenSSL when a test starts.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quoralin::testing {

struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;  // leaf followed by nothing else; the CA signs it
    std::string server_key_pem;
    std::filesystem::path ca_file;  // ca_pem written to a temp file

    // Subject alternative names such as "DNS:localhost", "IP:127.0.0.1".
    static TestPki make(const std::vector<std::string>& server_names);
    ~TestPki();
    TestPki() = default;
    TestPki(TestPki&& other) noexcept { *this = std::move(other); }
    TestPki& operator=(TestPki&& other) noexcept {
        ca_pem = std::move(other.ca_pem);
        server_cert_pem = std::move(other.server_cert_pem);
        server_key_pem = std::move(other.server_key_pem);
        ca_file = std::exchange(other.ca_file, {});
        return *this;
    }
};

}  // namespace quoralin::testing
