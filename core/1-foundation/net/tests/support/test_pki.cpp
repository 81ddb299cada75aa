/*
 * Builds a small certificate chain in memory with OpenSSL: a self-signed CA and a server
 * certificate signed by it. Both go through the same helpers, and the results are kept as PEM
 * text, with the CA also written to a temp file for clients that load trust from a path. That file
 * lives as long as the TestPki that owns it.
 */
#include "test_pki.hpp"

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quoralin::testing {

namespace {

// One deleter for the OpenSSL types used here; the pointer type selects the matching free
// function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string to_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so the text is copied out before the BIO is freed.
    return std::string(data, static_cast<size_t>(len));
}

std::string to_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // Without a cipher the key is written unencrypted, so the server can load it without a
    // password.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" are computed from the certificate given here, so its public key must
    // already be set.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still has to be freed here.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Owned<X509> make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer) {
    Owned<X509> cert(X509_new());
    static std::mt19937_64 serials{std::random_device{}()};
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // The shift leaves 62 bits, so the signed serial cannot be negative.
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(serials() >> 2));
    // Starts an hour back to allow for clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself, as a root does.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

}  // namespace

TestPki TestPki::make(const std::vector<std::string>& server_names) {
    Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
    Owned<EVP_PKEY> leaf_key(EVP_EC_gen("P-256"));
    check(ca_key && leaf_key, "keygen");

    auto ca = make_cert("Test CA", ca_key.get(), nullptr);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so they must be added first.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    auto leaf = make_cert("test server", leaf_key.get(), ca.get());
    std::string san;
    for (const auto& n : server_names) san += (san.empty() ? "" : ",") + n;
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");

    TestPki pki;
    pki.ca_pem = to_pem(ca.get());
    pki.server_cert_pem = to_pem(leaf.get());
    pki.server_key_pem = to_pem(leaf_key.get());
    static std::mt19937_64 names{std::random_device{}()};
    pki.ca_file = std::filesystem::temp_directory_path() / ("quoralin-test-ca-" + std::to_string(names()) + ".pem");
    // The temporary stream closes at the end of this statement, so the file is complete when make
    // returns.
    std::ofstream(pki.ca_file) << pki.ca_pem;
    return pki;
}

TestPki::~TestPki() {
    // Moving empties the source's path, so only the last owner removes the file.
    if (!ca_file.empty()) {
        std::error_code ec;
        std::filesystem::remove(ca_file, ec);
    }
}

}  // namespace quoralin::testing
