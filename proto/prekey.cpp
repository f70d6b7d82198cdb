/*
 * Renders either prekey type as text by having debug_append fill a fresh string.
 */
#include "proto/prekey.h"

namespace qelvo::proto {

std::string debug(const OneTimePrekey& prekey) {
  std::string out;
  debug_append(out, prekey);
  return out;
}

std::string debug(const PrekeyBundle& bundle) {
  std::string out;
  debug_append(out, bundle);
  return out;
}

}  // namespace qelvo::proto
