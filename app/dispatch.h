// The program's top-level task: parse, resolve the vault path, run one
// subcommand's sequence, print its outcome, and produce the exit status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "client/error.h"

namespace qelvo::app {

struct Output {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Parses and runs; returns the process exit status (0, 1 or 2).
boost::asio::awaitable<int> top_level(std::vector<std::string> args, Output io);

// Builds the multi-threaded runtime, blocks on the top-level task and returns
// its exit status.
int run_program(std::vector<std::string> args);

}  // namespace qelvo::app
