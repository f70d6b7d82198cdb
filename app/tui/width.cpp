#include "app/tui/width.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/tui/width_table.h"
#include "base/utf8.h"

namespace qelvo::app::tui {
namespace {

bool in_table(const WidthRange* table, std::size_t size, char32_t c) noexcept {
  const WidthRange* end = table + size;
  // The first range whose end is not below c is the only one that can hold it.
  const WidthRange* r =
      std::lower_bound(table, end, c, [](const WidthRange& a, char32_t v) { return a.last < v; });
  return r != end && r->first <= c;
}

int table_width(char32_t c) noexcept {
  if (in_table(kZeroWidth, kZeroWidth_size, c)) return 0;
  if (in_table(kWide, kWide_size, c)) return 2;
  return 1;
}

// The transcript is rewrapped on every frame, so the characters of the
// Basic Multilingual Plane, where nearly all text lies, are answered from
// one flat array built once from the ranges.
struct BmpWidths {
  std::array<std::uint8_t, 0x10000> width{};
  BmpWidths() {
    for (char32_t c = 0; c < 0x10000; ++c) width[c] = static_cast<std::uint8_t>(table_width(c));
  }
};

}  // namespace

int char_width(char32_t c) noexcept {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x10000) {
    static const BmpWidths bmp;
    return bmp.width[c];
  }
  if (c > 0x10FFFF) return 1;
  return table_width(c);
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
    const base::Utf8Char d = base::decode_utf8(utf8, i);
    total += char_width(d.value);
    i += d.length;
  }
  return total;
}

}  // namespace qelvo::app::tui
