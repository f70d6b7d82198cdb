#include "base/text.h"

#include "base/utf8.h"

namespace qelvo::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string neutralize(std::string_view text, Lines lines, std::string_view indent) {
  // After the lossy pass the text is well-formed, so a C1 control can only be
  // the two-byte form C2 80..C2 9F and every other lead byte is harmless.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (lines == Lines::Multi && (c == '\n' || c == '\t')) {
      out.push_back(static_cast<char>(c));
      if (c == '\n') out.append(indent);
    } else if (c < 0x20 || c == 0x7F) {
      out.append(kReplacement);
    } else if (c == 0xC2 && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      out.append(kReplacement);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::size_t white_space_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (text.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char d = b(1), e = b(2);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF) return 3;
    return 0;
  }
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace qelvo::base
