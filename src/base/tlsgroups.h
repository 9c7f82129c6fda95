// The key exchange groups a client of ours offers.
#pragma once

#include <openssl/ssl.h>

namespace tavro::base {

// The TLS library's own order of key exchange groups, whatever the system's
// configuration puts first: a group without a fast implementation (P-384
// takes about 0.85 ms a key, X25519 0.04 ms) would add milliseconds of CPU on
// both ends of every handshake.
inline void OfferFastKeyExchange(SSL_CTX* ctx) { SSL_CTX_set1_groups_list(ctx, "X25519:P-256:X448:P-521:P-384"); }

}  // namespace tavro::base
