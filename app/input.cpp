#include "app/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/echo_off.h"
#include "base/utf8.h"

namespace qelvo::app {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// The value of a line_too_long error is the limit itself, so one category
// serves every reader whatever its limit.
class LineLengthCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qelvo.input"; }
  std::string message(int limit) const override {
    return "input line is longer than " + std::to_string(limit) + " bytes";
  }
};

class InputEndCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qelvo.input-end"; }
  std::string message(int) const override { return "unexpected end of input"; }
};

}  // namespace

std::error_code line_too_long(std::size_t limit) {
  static const LineLengthCategory category;
  return {static_cast<int>(limit), category};
}

std::error_code input_ended() {
  static const InputEndCategory category;
  return {1, category};
}

client::Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(client::CliError(last_error()));
    // Nothing written and no error: the descriptor takes no more.
    if (n == 0) return std::unexpected(client::CliError(std::make_error_code(std::errc::io_error)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<base::Secret> secret_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return base::Secret::adopt(base::utf8_lossy(std::string_view(value)));
}

std::optional<base::Secret> passphrase_from_env() {
  return secret_from_env(kPassphraseEnv);
}

client::Result<base::Secret> read_line_fd(int fd, std::size_t max_bytes) {
  base::SecretBuilder line;
  for (;;) {
    std::uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(client::CliError(last_error()));
    }
    if (n == 0) break;
    const bool line_end = b == '\n';
    if (!line_end && line.size() == max_bytes) {
      base::wipe(&b, 1);
      return std::unexpected(client::CliError(line_too_long(max_bytes)));
    }
    line.push_back(b);
    base::wipe(&b, 1);
    if (line_end) break;
  }
  return line.take();
}

client::Result<base::Secret> read_hidden_line(int tty_fd, std::string_view prompt,
                                              PendingInput pending, std::size_t max_bytes) {
  client::Result<base::Secret> line = [&]() -> client::Result<base::Secret> {
    // Echo goes off before the prompt shows, so nothing typed in answer to
    // the prompt is echoed.
    EchoOff quiet(tty_fd, pending);
    if (auto w = write_all(tty_fd, prompt); !w) return std::unexpected(w.error());
    return read_line_fd(tty_fd, max_bytes);
  }();
  // The terminal echoes the line end of a completed entry; after end of
  // input, an error or an overlong line the cursor still sits behind the
  // prompt, and whatever is printed next must start on a line of its own.
  const bool ended = line && !line->empty() && line->data()[line->size() - 1] == '\n';
  if (!ended) (void)write_all(tty_fd, "\n");
  if (!line) return line;
  // Typed characters are never dropped, even without their line end; but an
  // empty passphrase must be typed, never inferred from a closed stream.
  if (line->empty()) return std::unexpected(client::CliError(input_ended()));
  std::size_t len = line->size();
  if (ended) --len;
  if (len > 0 && line->data()[len - 1] == '\r') --len;
  if (len == line->size()) return line;
  return base::Secret(line->bytes().first(len));
}

client::Result<base::Secret> read_hidden_from_tty(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(client::CliError(last_error()));
  auto line = read_hidden_line(fd, prompt, PendingInput::Discard);
  ::close(fd);
  return line;
}

client::Result<base::Secret> read_passphrase_with(std::string_view prompt,
                                                  const HiddenReader& reader) {
  if (auto env = passphrase_from_env()) return std::move(*env);
  return reader(prompt);
}

client::Result<base::Secret> new_passphrase_with(const HiddenReader& reader,
                                                 const NewPassphrasePrompts& prompts) {
  if (auto env = passphrase_from_env()) return std::move(*env);
  auto first = reader(prompts.choose);
  if (!first) return first;
  auto second = reader(prompts.confirm);
  if (!second) return std::unexpected(second.error());
  if (!first->equals(second->bytes())) {
    return std::unexpected(client::CliError::passphrase_mismatch());
  }
  return std::move(*first);
}

client::Result<base::Secret> read_passphrase(std::string_view prompt) {
  return read_passphrase_with(prompt, read_hidden_from_tty);
}

client::Result<base::Secret> new_passphrase() {
  return new_passphrase_with(read_hidden_from_tty);
}

client::Result<base::Secret> read_mnemonic_from(int in_fd, int prompt_fd, bool* prompt_open) {
  if (prompt_open != nullptr) *prompt_open = false;
  if (auto env = secret_from_env(kMnemonicEnv)) return std::move(*env);
  if (prompt_open != nullptr) *prompt_open = true;
  if (auto w = write_all(prompt_fd, "Enter your recovery mnemonic: "); !w) {
    return std::unexpected(w.error());
  }
  auto line = read_line_fd(in_fd);
  if (prompt_open != nullptr && line && !line->empty() && line->data()[line->size() - 1] == '\n' &&
      ::isatty(in_fd) == 1) {
    *prompt_open = false;
  }
  return line;
}

client::Result<base::Secret> read_mnemonic(bool* prompt_open) {
  return read_mnemonic_from(STDIN_FILENO, STDERR_FILENO, prompt_open);
}

}  // namespace qelvo::app
