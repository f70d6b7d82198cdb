#include "app/front.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/process.h"
#include "app/vault_only.h"

namespace qelvo::app {
namespace {

// Replaces this process with the whole program, found at a fixed place
// relative to this file (not through PATH or the environment, so what runs is
// what was installed together).
int hand_over(char** argv, Output& io) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(io, "cannot find the program's own file: " + ec.message());
  const std::filesystem::path whole = self.parent_path() / QELVO_FULL_PROGRAM;
  ::execv(whole.c_str(), argv);
  const int err = errno;
  return fail(io, "cannot start " + whole.string() + ": " + std::strerror(err));
}

}  // namespace

int run_front(int argc, char** argv) {
  protect_process_memory();
  Output io;
  try {
    ParseOutcome parsed = parse_cli(std::vector<std::string>(argv, argv + argc));
    if (!parsed.cli) return show_parse_outcome(parsed, io);
    if (auto done = run_vault_only(*parsed.cli, io)) return finish(*done, io);
  } catch (...) {
    return fail(io, exception_text(std::current_exception()));
  }
  return hand_over(argv, io);
}

}  // namespace qelvo::app
