/*
 * Wraps libsodium's primitives in functions that take spans and return values owning their bytes,
 * with Secret for keys and decrypted text. The functions that need the library prepared call
 * crypto_init themselves, so callers need no set order. Failures are split by cause: an operation
 * that cannot fail on valid parameters ends in fatal, while input that may simply be wrong, such
 * as a sealed message, a signature or base64 text, gives an empty or false result. argon2id alone
 * returns a reason, because it can fail for lack of memory.
 */
#include "base/crypto.h"

#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/fatal.h"

namespace qelvo::base {
namespace {

// The header spells these sizes as plain numbers so that it need not include sodium.h. The calls
// below pass bare pointers, so a size that differed from the library's would mean reading or
// writing out of bounds; here it stops the build instead.
static_assert(kEd25519SeedBytes == crypto_sign_SEEDBYTES);
static_assert(kEd25519SecretKeyBytes == crypto_sign_SECRETKEYBYTES);
static_assert(std::tuple_size_v<Ed25519PublicKey> == crypto_sign_PUBLICKEYBYTES);
static_assert(std::tuple_size_v<Ed25519Signature> == crypto_sign_BYTES);
static_assert(std::tuple_size_v<Sha256Digest> == crypto_hash_sha256_BYTES);
static_assert(kChaCha20Poly1305KeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kChaCha20Poly1305NonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kChaCha20Poly1305TagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kArgon2idSaltBytes == crypto_pwhash_SALTBYTES);

// The encoder and both decoders must use the same variant to read each other's text.
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;

// The C libraries declare their pointers non-null even for zero lengths, and
// an empty span may carry a null pointer.
const std::uint8_t* nonnull(std::span<const std::uint8_t> s) {
  // Static, so the pointer stays valid after the return. The length passed beside it is still
  // zero, so the byte only serves as an address.
  static const std::uint8_t empty = 0;
  return s.data() != nullptr ? s.data() : &empty;
}

}  // namespace

void crypto_init() {
  // sodium_init returns 0 the first time, 1 when the library was already prepared and -1 on
  // failure, so both non-negative results count as ready. The static makes this run once, even
  // with several threads arriving together.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised");
}

// ---------------------------------------------------------------- random

void random_bytes(std::span<std::uint8_t> out) {
  crypto_init();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

Secret random_secret(std::size_t n) {
  Secret out(n);
  // Filled in place, so the random bytes never pass through an ordinary buffer.
  random_bytes(out.span());
  return out;
}

// ---------------------------------------------------------------- SipHash

std::uint64_t short_hash(std::span<const std::uint8_t, kShortHashKeyBytes> key,
                         std::span<const std::uint8_t> data) {
  static_assert(kShortHashKeyBytes == crypto_shorthash_siphash24_KEYBYTES);
  crypto_init();
  std::array<unsigned char, crypto_shorthash_siphash24_BYTES> out{};
  crypto_shorthash_siphash24(out.data(), nonnull(data), data.size(), key.data());
  std::uint64_t value = 0;
  // Puts the bytes together with the lowest first, whatever the machine's byte order: output
  // starting 01 02 with zeros after it gives 0x0201.
  for (std::size_t i = 0; i < out.size(); ++i) value |= std::uint64_t{out[i]} << (8 * i);
  return value;
}

// ---------------------------------------------------------------- comparison and cipher

bool equal_in_constant_time(std::span<const std::uint8_t> a,
                            std::span<const std::uint8_t> b) noexcept {
  // sodium_memcmp takes one length for both sides, so the sizes must be compared first. Two empty
  // spans are equal.
  return a.size() == b.size() && sodium_memcmp(nonnull(a), nonnull(b), a.size()) == 0;
}

std::vector<std::uint8_t> chacha20poly1305_encrypt(
    std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
    std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
    std::span<const std::uint8_t> plaintext) {
  crypto_init();
  // Room for the text and the tag behind it: 10 bytes of plaintext give 26. The caller must not
  // use a nonce twice with the same key, as that breaks both the secrecy and the authentication.
  std::vector<std::uint8_t> out(plaintext.size() + kChaCha20Poly1305TagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, nonnull(plaintext),
                                                plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                                key.data()) != 0) {
    fatal("ChaCha20-Poly1305 cannot fail on valid parameters");
  }
  out.resize(written);
  return out;
}

std::optional<Secret> chacha20poly1305_decrypt(
    std::span<const std::uint8_t, kChaCha20Poly1305KeyBytes> key,
    std::span<const std::uint8_t, kChaCha20Poly1305NonceBytes> nonce,
    std::span<const std::uint8_t> sealed) {
  crypto_init();
  // Keeps the subtraction below from wrapping round: 15 bytes of input would otherwise ask for an
  // enormous buffer. Exactly 16 bytes is allowed and stands for an empty plaintext.
  if (sealed.size() < kChaCha20Poly1305TagBytes) return std::nullopt;
  Secret plain(sealed.size() - kChaCha20Poly1305TagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(),
                                                sealed.size(), nullptr, 0, nonce.data(),
                                                key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

std::expected<Secret, std::string> argon2id(std::span<const std::uint8_t> password,
                                            std::span<const std::uint8_t, kArgon2idSaltBytes> salt,
                                            std::uint64_t passes, std::size_t memory_bytes,
                                            std::size_t length) {
  crypto_init();
  Secret out(length);
  // Cleared so that a value left by some earlier call is not reported as the reason. If the hash
  // fails without setting errno, the fixed text is used.
  errno = 0;
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(nonnull(password)),
                    password.size(), salt.data(), passes, memory_bytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // Copied at once, before building the string can change it.
    const int err = errno;
    return std::unexpected(std::string(err != 0 ? std::strerror(err) : "argon2id refused"));
  }
  return out;
}

// ---------------------------------------------------------------- Ed25519

Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, kEd25519SeedBytes> seed) {
  crypto_init();
  Ed25519KeyPair pair{{}, Secret(kEd25519SecretKeyBytes)};
  if (crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data()) != 0) {
    fatal("Ed25519 key generation failed");
  }
  return pair;
}

Ed25519Signature ed25519_sign(const Secret& secret_key, std::span<const std::uint8_t> message) {
  crypto_init();
  Ed25519Signature signature{};
  // The size is tested first because libsodium reads 64 bytes through the bare pointer without
  // knowing the length. A 32-byte seed passed by mistake stops the program here.
  if (secret_key.size() != kEd25519SecretKeyBytes ||
      crypto_sign_detached(signature.data(), nullptr, nonnull(message), message.size(),
                           secret_key.data()) != 0) {
    fatal("signature operation failed");
  }
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  crypto_init();
  // libsodium's verification is the strict one unless it was built for
  // compatibility with lax signers, which Debian's is not.
  return crypto_sign_verify_detached(signature.data(), nonnull(message), message.size(),
                                     public_key.data()) == 0;
}

// ---------------------------------------------------------------- Curve25519

bool x25519_small_order(std::span<const std::uint8_t, 32> public_key) {
  // Any scalar will do: libsodium clamps it to a multiple of the cofactor, so
  // the product is the identity exactly for the small-order points, and then
  // crypto_scalarmult reports failure.
  static constexpr std::uint8_t kScalar[crypto_scalarmult_SCALARBYTES] = {
      0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a,
      0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a,
      0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a};
  crypto_init();
  std::uint8_t product[crypto_scalarmult_BYTES];
  // Only the return code matters; the product is wiped unused.
  const bool small = crypto_scalarmult(product, kScalar, public_key.data()) != 0;
  sodium_memzero(product, sizeof product);
  return small;
}

// ---------------------------------------------------------------- base64

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The encoded length counts the terminating NUL: 4 bytes give 6 characters and a size of 7, cut
  // back to 6 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), kBase64), '\0');
  sodium_bin2base64(out.data(), out.size(), nonnull(bytes), bytes.size(), kBase64);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

bool base64_decode(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t written = 0;
  const char* end = nullptr;
  std::uint8_t none = 0;
  // An empty `out` may carry a null pointer, so `none` lends its address while the capacity stays
  // 0. Text that decodes to more than `out` holds makes the call fail.
  if (sodium_base642bin(out.empty() ? &none : out.data(), out.size(), text.data(), text.size(),
                        nullptr, &written, &end, kBase64) != 0) {
    return false;
  }
  // Because `end` is passed, the decoder stops at a foreign character without reporting an error,
  // so the position has to be checked here. For a 3-byte `out`, "AQID" passes, "AQID!" stops one
  // character early, and "AQI" yields only 2 bytes.
  return end == text.data() + text.size() && written == out.size();
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Every 4 characters carry 3 bytes; a 1-character remainder is never valid.
  std::vector<std::uint8_t> out(text.size() * 3 / 4 + 1);
  // The buffer above is an upper bound: 6 characters reserve 5 bytes and decode to 4. The extra
  // byte also keeps it from being empty for empty text, which decodes to an empty vector rather
  // than to nothing.
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        kBase64) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

}  // namespace qelvo::base
