/*
 * Prefixes the codec's detail with the direction that failed; a kind outside the enumerators
 * yields the detail alone.
 */
#include "proto/proto_error.h"

namespace qelvo::proto {

std::string ProtoError::message() const {
  switch (kind) {
    case Kind::Encode:
      return "CBOR serialization failed: " + detail;
    case Kind::Decode:
      return "CBOR deserialization failed: " + detail;
  }
  return detail;
}

}  // namespace qelvo::proto
