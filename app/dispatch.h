// The program's top-level task: parse, resolve the vault path, run one
// subcommand's sequence, print its outcome, and produce the exit status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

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

// Parses and runs; returns the process exit status: 0, 1 (failed), 2 (usage),
// or 3 (a message queued, not yet sent).
boost::asio::awaitable<int> top_level(std::vector<std::string> args, Output io);

// Prints the one "error: " line of a failure (control characters in the text
// neutralised, a fresh line started first where needed) and returns status 1.
int fail(Output& io, std::string_view message);

// What an exception that escaped a library is reported as.
std::string exception_text(std::exception_ptr failure);

// Builds the multi-threaded runtime, blocks on the top-level task and returns
// its exit status.
int run_program(std::vector<std::string> args);

}  // namespace qelvo::app
