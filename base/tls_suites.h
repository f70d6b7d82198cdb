// What both ends of a relay connection accept under TLS 1.2: forward-secret
// key exchange (ECDHE) with authenticated encryption only, so no CBC suite
// and no static-RSA exchange can ever be negotiated. TLS 1.3's own suites
// are all of that kind and stay at OpenSSL's defaults.
#pragma once

namespace qelvo::base {

inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace qelvo::base
