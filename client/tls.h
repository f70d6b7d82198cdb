// TLS for wss relays: a client context that trusts exactly one TrustStore,
// and the per-connection name the server's certificate must carry.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "client/error.h"
#include "client/relay_conn.h"

typedef struct ssl_st SSL;  // NOLINT: OpenSSL's own declaration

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
