/*
 * Ends the process through one replaceable hook; the atomic pointer is never null, so fatal calls
 * it unchecked and aborts if it returns.
 */
#include "base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qelvo::base {
namespace {

void default_hook(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
}

std::atomic<FatalHook> g_hook{&default_hook};

}  // namespace

FatalHook set_fatal_hook(FatalHook hook) noexcept {
  return g_hook.exchange(hook != nullptr ? hook : &default_hook);
}

void fatal(const char* message) noexcept {
  g_hook.load()(message);
  std::abort();
}

}  // namespace qelvo::base
