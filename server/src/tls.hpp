#pragma once
// First-run certificates: a local CA (ca.pem, which clients trust) and a localhost
// certificate signed by it (SAN DNS:localhost, IP:127.0.0.1), kept in the data folder.
#include <filesystem>

namespace quoralin::server {

struct TlsFiles {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};

// Makes the files when absent; throws on failure.
TlsFiles ensure_certificates(const std::filesystem::path& data_dir);

}  // namespace quoralin::server
