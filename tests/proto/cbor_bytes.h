// Small builders for hand-written CBOR in tests, so that expected encodings
// read like the wire: cat({hex("a1"), text("Fetch"), ...}).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo::proto::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// A definite text string item (short texts only). Sized once and filled in
// place: inserting after the head byte makes GCC 12 at -O3 see the regrowth
// path as copying out of bounds, a false -Warray-bounds.
inline Bytes text(std::string_view s) {
  const std::size_t head = s.size() < 24 ? 1 : 2;
  Bytes out(head + s.size());
  if (head == 1) {
    out[0] = static_cast<std::uint8_t>(0x60 + s.size());
  } else {
    out[0] = 0x78;
    out[1] = static_cast<std::uint8_t>(s.size());
  }
  std::copy(s.begin(), s.end(), out.begin() + static_cast<std::ptrdiff_t>(head));
  return out;
}

inline Bytes repeat(std::uint8_t b, std::size_t n) {
  return Bytes(n, b);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An array of n unsigned integers, one per byte of `bytes`.
inline Bytes uint_array(const Bytes& bytes) {
  Bytes out;
  if (bytes.size() < 24) {
    out.push_back(static_cast<std::uint8_t>(0x80 + bytes.size()));
  } else {
    out.push_back(0x98);
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
  }
  for (auto b : bytes) {
    if (b >= 24) out.push_back(0x18);
    out.push_back(b);
  }
  return out;
}

}  // namespace qelvo::proto::testing
