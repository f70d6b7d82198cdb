// The generated display-width ranges behind char_width, sorted and disjoint.
#pragma once

#include <cstddef>

namespace qelvo::app::tui {

struct WidthRange {
  char32_t first;
  char32_t last;
};

extern const WidthRange kZeroWidth[];
extern const std::size_t kZeroWidth_size;
extern const WidthRange kWide[];
extern const std::size_t kWide_size;

}  // namespace qelvo::app::tui
