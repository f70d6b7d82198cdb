/*
 * Encodes, checks, repairs and trims UTF-8. The walks that check, repair and find the trimmed end
 * step by the length from decode_utf8, which is at least 1 even for a broken sequence, so they
 * always finish.
 */
#include "base/utf8.h"

#include "base/text.h"

namespace qelvo::base {
void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    if (ch >= 0xD800 && ch <= 0xDFFF) return;
    // U+20AC, for example, becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.broken) return false;
    i += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a lone bad byte grows to three.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.broken) {
      // One mark covers the whole broken run: E2 82 41 gives one mark, then "A".
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  // Walk forward over leading spaces, then find the end of the last non-space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_length(text.substr(begin));
    if (n == 0) break;
    begin += n;
  }
  // Text that is all spaces keeps this value and yields an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (const std::size_t space = white_space_length(text.substr(i)); space != 0) {
      // Leaves `end` alone, so inner spaces survive only if a non-space follows: "a b  " ends at
      // 3.
      i += space;
      continue;
    }
    i += decode_utf8(text, i).length;
    end = i;
  }
  return text.substr(begin, end - begin);
}

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode_space(text));
}

}  // namespace qelvo::base
