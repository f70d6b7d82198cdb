/* The yardstick for the program's start-up: a process that links libsodium
 * alone and does the one thing `qelvo whoami` cannot avoid, a single Argon2id
 * derivation with the vault's parameters. It prints the key in hex so the
 * benchmark can check that both sides really did the same work.
 * Usage: bench_startup_bare PASSPHRASE SALT_HEX */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) return 2;
  unsigned char salt[crypto_pwhash_SALTBYTES];
  size_t salt_len = 0;
  if (sodium_hex2bin(salt, sizeof salt, argv[2], strlen(argv[2]), NULL, &salt_len, NULL) != 0 ||
      salt_len != sizeof salt) {
    return 2;
  }
  unsigned char key[32];
  if (crypto_pwhash(key, sizeof key, argv[1], strlen(argv[1]), salt, 2, 19456u * 1024u,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return 1;
  }
  char hex[2 * sizeof key + 1];
  puts(sodium_bin2hex(hex, sizeof hex, key, sizeof key));
  sodium_memzero(key, sizeof key);
  return 0;
}
