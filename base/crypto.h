// The cryptographic primitives every layer and the relay share: secure random
// bytes, SHA-256, HMAC-SHA-256, AES-256-CBC decryption, ChaCha20-Poly1305,
// HKDF-SHA256, PBKDF2-HMAC-SHA512, Argon2id, Ed25519 signing and strict
// verification, the small-order test for Curve25519 keys and unpadded base64.
// This module (crypto.cpp for libsodium, crypto_openssl.cpp for OpenSSL) is
// the only place that calls their primitive APIs; the proof-of-work search
// keeps its own midstate hashing for speed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"

// OpenSSL's digest context, named here so the header needs no C library.
struct evp_md_ctx_st;

namespace qelvo::base {

// Prepares libsodium (its random source and its choice of implementations).
// Idempotent and thread-safe; every function below calls it, so callers need
// it only before using libsodium in ways this module does not cover. Stops
// the program when the library cannot start.
void crypto_init();

// ---------------------------------------------------------------- random

// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);
// For random bytes that are themselves secret (entropy, keys).
Secret random_secret(std::size_t n);

// ---------------------------------------------------------------- SHA-256

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

// A keyed 64-bit hash (SipHash-2-4) for spreading keys in a table: without
// the key nobody can choose inputs that land on the same value.
inline constexpr std::size_t kShortHashKeyBytes = 16;
std::uint64_t short_hash(std::span<const std::uint8_t, kShortHashKeyBytes> key,
                         std::span<const std::uint8_t> data);

// Incremental SHA-256 for input that arrives in pieces. The state is wiped
// when the object is released.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> data);
  // The digest of everything given so far; the object starts over afterwards.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

// ---------------------------------------------------------------- MAC and cipher

// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Whether two byte strings are equal, taking a time that depends on their
// lengths only, not on where they differ.
bool equal_in_constant_time(std::span<const std::uint8_t> a,
                            std::span<const std::uint8_t> b) noexcept;

// AES-256-CBC decryption with the PKCS#7 padding removed. Nothing when the
// input is not whole blocks or the padding is malformed.
std::optional<Secret> aes256_cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, 16> iv,
                                         std::span<const std::uint8_t> ciphertext);

// ChaCha20-Poly1305 (IETF: 96-bit nonce), no associated data.
inline constexpr std::size_t kChaCha20Poly1305KeyBytes = 32;
inline constexpr std::size_t kChaCha20Poly1305NonceBytes = 12;
inline constexpr std::size_t kChaCha20Poly1305TagBytes = 16;

// The ciphertext followed by its tag: plaintext.size() + 16 bytes.
std::vector<std::uint8_t> chacha20poly1305_encrypt(
    std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
    std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
    std::span<const std::uint8_t> plaintext);
// Nothing when `sealed` (ciphertext, then tag) is shorter than a tag or its
// tag does not verify.
std::optional<Secret> chacha20poly1305_decrypt(
    std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
    std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
    std::span<const std::uint8_t> sealed);

// ---------------------------------------------------------------- key derivation

// Argon2id v1.3 with one lane. The error is the system's reason when the
// hash cannot run (most often: not enough memory).
inline constexpr std::size_t kArgon2idSaltBytes = 16;
std::expected<Secret, std::string> argon2id(std::span<const std::uint8_t> password,
                                            std::span<const std::uint8_t, kArgon2idSaltBytes> salt,
                                            std::uint64_t passes, std::size_t memory_bytes,
                                            std::size_t length);

// HKDF with SHA-256 (RFC 5869). An empty salt means the standard's default
// (32 zero bytes). Nothing when the length is beyond what HKDF allows
// (255 * 32 bytes).
std::optional<Secret> hkdf_sha256(std::span<const std::uint8_t> input_key,
                                  std::span<const std::uint8_t> salt,
                                  std::span<const std::uint8_t> info, std::size_t length);

// PBKDF2 with HMAC-SHA512 (RFC 8018).
Secret pbkdf2_hmac_sha512(std::span<const std::uint8_t> password,
                          std::span<const std::uint8_t> salt, std::uint32_t iterations,
                          std::size_t length);

// ---------------------------------------------------------------- Ed25519

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519SecretKeyBytes = 64;

struct Ed25519KeyPair {
  Ed25519PublicKey public_key{};
  // The 32-byte RFC 8032 private key followed by the public key, the form
  // signing works from.
  Secret secret_key;
};

// The key pair whose RFC 8032 private key is `seed` (32 bytes).
Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, kEd25519SeedBytes> seed);

// Pure Ed25519: deterministic, no pre-hash, no context. `secret_key` is the
// 64-byte form of Ed25519KeyPair; signing with anything else stops the program.
Ed25519Signature ed25519_sign(const Secret& secret_key, std::span<const std::uint8_t> message);

// Strict verification: besides the equation it refuses a non-canonical S,
// public keys and R values of small order, and keys that are not points.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// ---------------------------------------------------------------- Curve25519

// True for Curve25519 public keys of small order, with which any shared secret
// is all zeros whatever the other side's key.
bool x25519_small_order(std::span<const std::uint8_t, 32> public_key);

// ---------------------------------------------------------------- base64

// Standard alphabet, no padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// True only when `text` is exactly unpadded standard base64 of `out.size()` bytes.
bool base64_decode(std::string_view text, std::span<std::uint8_t> out);
// Nothing unless `text` is exactly unpadded standard base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qelvo::base
