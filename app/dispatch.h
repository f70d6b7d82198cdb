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
#include "app/vault_only.h"
#include "client/error.h"

namespace qelvo::app {

// Parses and runs; returns the process exit status: 0, 1 (failed), 2 (usage),
// or 3 (a message queued, not yet sent).
boost::asio::awaitable<int> top_level(std::vector<std::string> args, Output io);

// Builds the multi-threaded runtime, blocks on the top-level task and returns
// its exit status.
int run_program(std::vector<std::string> args);

}  // namespace qelvo::app
