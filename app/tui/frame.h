// An in-memory terminal frame: what `render` draws and what the terminal
// backend compares against the previous frame before writing changed cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qelvo::app::tui {

// The terminal's named colours; Default is the terminal's own.
enum class Color : std::uint8_t { Default, Black, Red, Green, Cyan, DarkGray };

struct Cell {
  // One character as UTF-8; a wide character occupies its cell and the next,
  // which is marked `continuation` and holds no text.
  std::string text = " ";
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool continuation = false;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CursorPos {
  int col = 0;
  int row = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<Cell> cells;          // row-major, width * height
  std::optional<CursorPos> cursor;  // hidden when absent

  Frame() = default;
  Frame(int w, int h)
      : width(w < 0 ? 0 : w),
        height(h < 0 ? 0 : h),
        cells(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {}

  Cell& at(int col, int row) {
    return cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(col)];
  }
  const Cell& at(int col, int row) const {
    return cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(col)];
  }
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace qelvo::app::tui
