// The small program users start as `qelvo`. It answers help and usage errors
// and runs the vault-only commands itself; for any other command it replaces
// itself with the whole program, which lives beside it. So the commands a
// script runs most start without loading TLS, Olm, CBOR or the terminal
// library, and pay for little more than their one key derivation.
#pragma once

namespace qelvo::app {

int run_front(int argc, char** argv);

}  // namespace qelvo::app
