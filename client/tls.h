// TLS for wss relays: the trust anchors, a client context that trusts
// exactly one TrustStore, and the per-connection name the server's
// certificate must carry.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"

typedef struct ssl_st SSL;  // NOLINT: OpenSSL's own declaration

namespace qelvo::client {

// Trust anchors for wss. The program only ever uses builtin(), the public web
// roots compiled in at build time; the system's certificate store is never
// read. Tests build their own store with add_pem.
class TrustStore {
 public:
  static const TrustStore& builtin();

  TrustStore() = default;  // empty: trusts nobody

  // Adds every certificate of a PEM text; a text holding none, or one that
  // does not parse, is refused and leaves the store as it was.
  Result<void> add_pem(std::string_view pem);
  std::size_t size() const noexcept { return anchors_.size(); }
  // Each anchor in DER form.
  const std::vector<std::string>& anchors() const noexcept { return anchors_; }

 private:
  std::vector<std::string> anchors_;
};

}  // namespace qelvo::client

namespace qelvo::client::tls {

// TLS 1.2 or 1.3, the server verified against `trust` alone, no client
// certificate, no application protocol offered.
Result<std::unique_ptr<boost::asio::ssl::context>> client_context(const TrustStore& trust);

// Host names go out as the server name and are matched against the
// certificate's DNS names; an IP literal is matched against its IP
// addresses instead (a server name may not be an IP address).
Result<void> expect_peer(SSL* ssl, const std::string& host, bool is_ip_literal);

// Why a handshake failed, with the certificate check's own reason when that
// is what refused the server.
std::string handshake_failure(SSL* ssl, const std::string& transport_text);

}  // namespace qelvo::client::tls
