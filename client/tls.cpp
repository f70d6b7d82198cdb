/*
 * Builds the OpenSSL side of a wss connection. Trust anchors are kept as DER bytes in a
 * TrustStore, filled from the compiled-in roots or from PEM text, and client_context parses them
 * into the certificate store of a fresh context. expect_peer then has to run on each connection's
 * SSL object before its handshake, since the context checks the chain but knows no host;
 * handshake_failure turns a failed outcome into text.
 */
#include "client/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/system/system_error.hpp>

#include "base/tls_suites.h"
#include "client/tls_roots.h"

namespace qelvo::client {

namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_reason() {
  // Peeks first and clears afterwards, so the text comes from the newest queued error and nothing
  // stale is left for the next caller to read.
  const unsigned long code = ERR_peek_last_error();
  std::string text = code != 0 ? ERR_reason_error_string(code) != nullptr
                                     ? ERR_reason_error_string(code)
                                     : "unknown OpenSSL error"
                               : "unknown OpenSSL error";
  ERR_clear_error();
  return text;
}

X509Ptr parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances p past what it parsed, so this comparison rejects a certificate followed by
  // extra bytes.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

}  // namespace

const TrustStore& TrustStore::builtin() {
  // Built on the first call; later calls, from any thread, get the same object.
  static const TrustStore store = [] {
    TrustStore s;
    for (const RootCert& root : builtin_roots()) {
      s.anchors_.emplace_back(reinterpret_cast<const char*>(root.der), root.size);
    }
    return s;
  }();
  return store;
}

Result<void> TrustStore::add_pem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(CliError::relay("trust anchor: " + openssl_reason()));
  // Gathered apart from anchors_, so that a failure on the third certificate, say, adds none of
  // the first two.
  std::vector<std::string> found;
  // The loop tells the end of the text from a bad block by the last queued error, so old errors
  // must be gone first.
  ERR_clear_error();
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long code = ERR_peek_last_error();
      // Running out of PEM blocks is how a well-formed text ends.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(
          CliError::relay("trust anchor is not a certificate: " + openssl_reason()));
    }
    // With der null, i2d_X509 allocates the buffer itself and the caller has to free it.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return std::unexpected(CliError::relay("trust anchor: " + openssl_reason()));
    found.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  if (found.empty())
    return std::unexpected(CliError::relay("trust anchor: no PEM certificate found"));
  for (auto& der : found) anchors_.push_back(std::move(der));
  return {};
}

namespace tls {

Result<std::unique_ptr<boost::asio::ssl::context>> client_context(const TrustStore& trust) {
  std::unique_ptr<boost::asio::ssl::context> ctx;
  try {
    ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(CliError::relay("TLS setup failed: " + e.code().message()));
  }
  SSL_CTX* c = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(c, base::kTls12Ciphers) != 1) {
    return std::unexpected(CliError::relay("TLS setup failed: " + openssl_reason()));
  }
  // Only the anchors handed in: no default verify paths, no system store.
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  for (const std::string& der : trust.anchors()) {
    X509Ptr cert = parse_der(der);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      return std::unexpected(CliError::relay("TLS setup failed: unusable trust anchor"));
    }
  }
  ERR_clear_error();
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<void> expect_peer(SSL* ssl, const std::string& host, bool is_ip_literal) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ok = is_ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                      SSL_set1_host(ssl, host.c_str()) == 1;
  if (!ok) return std::unexpected(CliError::relay("invalid TLS server name: " + openssl_reason()));
  return {};
}

std::string handshake_failure(SSL* ssl, const std::string& transport_text) {
  // The SSL object keeps the verify result even when the transport reports a generic error, so it
  // is asked first; X509_V_OK means the failure came from elsewhere.
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    return std::string("TLS handshake failed: certificate verify failed: ") +
           X509_verify_cert_error_string(verdict);
  }
  return "TLS handshake failed: " + transport_text;
}

}  // namespace tls
}  // namespace qelvo::client
