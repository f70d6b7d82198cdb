// Process-wide protections for the secrets the program holds in memory.
#pragma once

namespace qelvo::app {

// No core file may carry passphrases, mnemonics or keys to disk, and no other
// process of the same user may attach a debugger and read them. Called first
// thing at start; failures are ignored (the program runs on unprotected rather
// than refusing to run).
void protect_process_memory() noexcept;

}  // namespace qelvo::app
