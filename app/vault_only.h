// The subcommands that need the vault and nothing else (whoami, contacts),
// with the output conventions every subcommand shares. The small front
// program runs these itself; everything else is handed to the whole program.
#pragma once

#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli.h"
#include "client/error.h"

namespace qelvo::app {

struct Output {
  std::FILE* in = stdin;  // `send ADDRESS -` reads the message here
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Set while the error stream ends in a prompt without its line end, so
  // that an error line starts on a line of its own.
  bool err_line_open = false;
};

// A command that succeeds ends with status 0, or 3 for a message that is
// queued rather than sent; a failed one carries the display text of its
// error line.
inline constexpr int kExitQueued = 3;
using Outcome = std::expected<int, std::string>;

void put(std::FILE* f, std::string_view text);

// A path from the command line or $HOME is outside text: shown filtered.
std::string shown_path(const std::filesystem::path& path);

Outcome shown(const client::Result<void>& result);
Outcome shown(const client::Result<int>& result);

// Prints the one "error: " line of a failure (control characters in the text
// neutralised, a fresh line started first where needed) and returns status 1.
int fail(Output& io, std::string_view message);

// What an exception that escaped a library is reported as.
std::string exception_text(std::exception_ptr failure);

// Ends a command: its output flushed, its error line printed; returns the
// exit status.
int finish(const Outcome& outcome, Output& io);

// Shows what the parser wants shown when it produced no command line (help,
// a usage error) and returns its exit status.
int show_parse_outcome(const ParseOutcome& parsed, Output& io);

// Runs `cli` when it is a vault-only command; nothing for any other.
std::optional<Outcome> run_vault_only(const Cli& cli, Output& io);

}  // namespace qelvo::app
