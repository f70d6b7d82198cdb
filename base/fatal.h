// Conditions that cannot occur (a signature that fails on a valid key, a
// constant-size encoding that fails) stop the program with a fixed message
// instead of becoming error values nobody could handle.
#pragma once

namespace qelvo::base {

using FatalHook = void (*)(const char* message);

// Replaces the hook that runs before the process aborts; the default writes
// "fatal: <message>" to standard error. Returns the previous hook.
FatalHook set_fatal_hook(FatalHook hook) noexcept;

[[noreturn]] void fatal(const char* message) noexcept;

}  // namespace qelvo::base
