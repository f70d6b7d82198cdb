// Placeholder translation unit so the library has a source until the SQLite
// store lands.
#include "relay/store.h"
