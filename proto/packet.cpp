/*
 * Renders error codes and packets as debug text, each overload filling a fresh string through the
 * type's codec.
 */
#include "proto/packet.h"

namespace qelvo::proto {

std::string debug(ErrorCode code) {
  std::string out;
  debug_append(out, code);
  return out;
}

std::string debug(const ClientPacket& packet) {
  std::string out;
  debug_append(out, packet);
  return out;
}

std::string debug(const RelayPacket& packet) {
  std::string out;
  debug_append(out, packet);
  return out;
}

}  // namespace qelvo::proto
