#include "app/tui/width.h"

#include <algorithm>

#include "app/tui/width_table.h"

namespace qelvo::app::tui {
namespace {

bool in_table(const WidthRange* table, std::size_t size, char32_t c) noexcept {
  const WidthRange* end = table + size;
  // The first range whose end is not below c is the only one that can hold it.
  const WidthRange* r =
      std::lower_bound(table, end, c, [](const WidthRange& a, char32_t v) { return a.last < v; });
  return r != end && r->first <= c;
}

}  // namespace

int char_width(char32_t c) noexcept {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c > 0x10FFFF) return 1;
  if (in_table(kZeroWidth, kZeroWidth_size, c)) return 0;
  if (c >= 0x1100 && in_table(kWide, kWide_size, c)) return 2;
  return 1;
}

Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  constexpr Utf8Char kBad{0xFFFD, 1};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const std::size_t left = text.size() - pos;
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    const char32_t v =
        static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    // Overlong forms and surrogates are not characters.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return kBad;
    return {v, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    const char32_t v = static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                             ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
    if (v < 0x10000 || v > 0x10FFFF) return kBad;
    return {v, 4};
  }
  return kBad;
}

int text_width(std::string_view utf8) noexcept {
  int total = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++total;
      ++i;
      continue;
    }
    const Utf8Char d = decode_utf8(utf8, i);
    total += char_width(d.value);
    i += d.length;
  }
  return total;
}

}  // namespace qelvo::app::tui
