// Secrets typed by the user or handed over in the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "app/echo_off.h"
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
// The two questions of a new passphrase; the subcommands ask in English
// (scripts and their tests read these), the guided program in its own words.
struct NewPassphrasePrompts {
  std::string_view choose = "Choose a passphrase: ";
  std::string_view confirm = "Confirm passphrase: ";
};
client::Result<base::Secret> new_passphrase_with(const HiddenReader& reader,
                                                 const NewPassphrasePrompts& prompts = {});

// The longest passphrase or mnemonic line accepted, line end not counted: far
// beyond any real one, and small enough that endless input fails at once.
inline constexpr std::size_t kMaxSecretLine = 4096;

// One line of standard input with its line end, after a prompt on standard
// error; end of input gives the empty text. When `prompt_open` is given it
// tells whether the prompt's line is still unfinished on the screen: nothing
// but a terminal echoing the typed line end finishes it.
client::Result<base::Secret> read_mnemonic(bool* prompt_open = nullptr);
client::Result<base::Secret> read_mnemonic_from(int in_fd, int prompt_fd,
                                                bool* prompt_open = nullptr);

// Reads bytes up to and including the first line feed, straight from the
// descriptor into a wiping buffer (no stdio buffer keeps a copy). A line of
// more than `max_bytes` before its line end is refused with line_too_long.
client::Result<base::Secret> read_line_fd(int fd, std::size_t max_bytes = kMaxSecretLine);

// The input error of a line longer than `limit` bytes; its text names the limit.
std::error_code line_too_long(std::size_t limit);

// The Io error of a passphrase entry cut short by the end of input: an empty
// passphrase must be typed, never inferred from a closed stream.
std::error_code input_ended();

// The one hidden entry: asks on the terminal `tty_fd` with echo off and reads
// one line of at most `max_bytes` from it, the line end not part of the
// result. A last line without its line end still counts, so nothing typed is
// lost; end of input before anything was typed is input_ended. `pending`
// says what becomes of input typed past the line.
client::Result<base::Secret> read_hidden_line(int tty_fd, std::string_view prompt,
                                              PendingInput pending,
                                              std::size_t max_bytes = kMaxSecretLine);

// Writes all of `text` with write(2), so that no stdio buffer keeps a copy.
client::Result<void> write_all(int fd, std::string_view text);

}  // namespace qelvo::app
