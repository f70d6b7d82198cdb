// Secrets typed by the user or handed over in the environment, and the one
// hexadecimal formatter the front end prints with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "client/error.h"

namespace qelvo::app {

inline constexpr const char* kPassphraseEnv = "QELVO_PASSPHRASE";
inline constexpr const char* kMnemonicEnv = "QELVO_MNEMONIC";

// The variable's bytes as text (invalid UTF-8 replaced by U+FFFD, nothing
// trimmed), or nothing when it is unset. Set-but-empty is a value.
std::optional<base::Secret> secret_from_env(const char* name);
std::optional<base::Secret> passphrase_from_env();

// Asks the terminal with echo off; the line end is not part of the result.
using HiddenReader = std::function<client::Result<base::Secret>(std::string_view prompt)>;
client::Result<base::Secret> read_hidden_from_tty(std::string_view prompt);

client::Result<base::Secret> read_passphrase(std::string_view prompt);
client::Result<base::Secret> new_passphrase();
// The same, with the terminal reader replaced (tests have no terminal).
client::Result<base::Secret> read_passphrase_with(std::string_view prompt,
                                                  const HiddenReader& reader);
client::Result<base::Secret> new_passphrase_with(const HiddenReader& reader);

// One line of standard input with its line end, after a prompt on standard
// error; end of input gives the empty text.
client::Result<base::Secret> read_mnemonic();
client::Result<base::Secret> read_mnemonic_from(int in_fd, int prompt_fd);

// Reads bytes up to and including the first line feed, straight from the
// descriptor into a wiping buffer (no stdio buffer keeps a copy).
client::Result<base::Secret> read_line_fd(int fd);

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace qelvo::app
