/*
 * Creates a local CA and a localhost server certificate signed by it, each with its own P-256 key,
 * and stores the four results as PEM files. ensure_certificates returns early when the three files
 * it hands out exist; otherwise it builds both pairs in memory and only then starts writing, so an
 * OpenSSL failure leaves the folder's files as they were. Failures of OpenSSL and file calls go
 * through check, which throws and lets the owning pointers clean up.
 */
#include "tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "private_file.hpp"

namespace quoralin::server {

namespace {

namespace fs = std::filesystem;

// One deleter serves all three handle kinds, picked by pointer type. It drops the result of
// fclose, so the writers below close their file themselves when they need to know that it worked.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate set-up failed: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context hands OpenSSL's text parser both certificates: "hash" is computed from the subject's
// public key and "keyid" is copied from the issuer's subject key identifier. Both must be in place
// before the call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(ext != nullptr, "extension");
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed here, before check can throw and leak it.
    X509_EXTENSION_free(ext);
    check(added == 1, "extension");
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // A set top bit would need an extra zero byte in DER to stay positive; 0xFF becomes 0x7F and
    // the serial fits in 16 bytes.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr, "serial");
    const bool serial_set = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    check(serial_set, "serial");
    // Starts an hour in the past, so a client whose clock runs slightly behind still accepts it.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), ca ? 10L * 365 * 86400 : 825L * 86400) != nullptr, "validity");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(name != nullptr, "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1,
                                     -1, 0) == 1,
          "subject");
    // A self-signed certificate takes its own subject as issuer, so the CN has to be filled in
    // first.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    X509* signer = issuer ? issuer : cert.get();
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        // With pathlen:0 this CA can sign server certificates but no further CA.
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers every field set above. The call returns the
    // signature's length, hence the test for more than zero.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// A key is owner-only from the moment it exists; a certificate is public.
std::unique_ptr<FILE, Free> open_out(const fs::path& path, bool secret) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    check(fd >= 0, "writing a file");
    if (secret) check(::fchmod(fd, 0600) == 0, "writing a file");  // an older file may have had another mode
    std::unique_ptr<FILE, Free> f(::fdopen(fd, "wb"));
    // A failed fdopen leaves the descriptor with us, so it is closed before check throws.
    if (!f) ::close(fd);
    check(f != nullptr, "writing a file");
    return f;
}

void write_cert(const fs::path& path, X509* cert) {
    auto f = open_out(path, false);
    check(PEM_write_X509(f.get(), cert) == 1, "writing a certificate");
    // fclose flushes what stdio still buffers, so a full disk may show only here. release() keeps
    // the deleter from closing the file twice.
    check(std::fclose(f.release()) == 0, "writing a certificate");
}

void write_key(const fs::path& path, EVP_PKEY* key) {
    auto f = open_out(path, true);
    check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
    check(std::fclose(f.release()) == 0, "writing a key");
}

}  // namespace

TlsFiles ensure_certificates(const fs::path& data_dir) {
    TlsFiles files{data_dir / "ca.pem", data_dir / "server.pem", data_dir / "server.key"};
    // Only presence is tested, and ca.key is not asked for. If one of the three is gone,
    // everything is made anew, CA included, so clients then need the new ca.pem.
    if (fs::exists(files.ca_cert) && fs::exists(files.server_cert) && fs::exists(files.server_key)) return files;
    ensure_private_dir(data_dir);
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "Quoralin local CA", nullptr, nullptr, true);
    auto key = make_key();
    auto cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), false);
    write_key(data_dir / "ca.key", ca_key.get());
    write_key(files.server_key, key.get());
    write_cert(files.server_cert, cert.get());
    write_cert(files.ca_cert, ca.get());  // last: its presence means the set is complete
    return files;
}

}  // namespace quoralin::server
