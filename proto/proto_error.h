// The wire codec's error: which direction failed and the codec's diagnostic.
#pragma once

#include <string>

namespace qelvo::proto {

struct ProtoError {
  enum class Kind { Encode, Decode };
  Kind kind = Kind::Decode;
  std::string detail;
  // "CBOR serialization failed: {}" or "CBOR deserialization failed: {}".
  std::string message() const;
};

}  // namespace qelvo::proto
