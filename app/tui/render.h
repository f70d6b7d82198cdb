// Drawing of the full-screen interface: a pure function from the state to a
// frame, so every screen can be checked cell by cell without a terminal.
#pragma once

#include <string>
#include <string_view>

#include "app/tui/frame.h"
#include "app/tui/model.h"

namespace qelvo::app::tui {

// Clears `frame` (keeping its size) and draws the current screen into it,
// placing or hiding the cursor. Changes nothing in the state.
void render(Frame& frame, const App& app, const Screen& screen);

struct VisibleInput {
  std::string text;
  int width = 0;
  friend bool operator==(const VisibleInput&, const VisibleInput&) = default;
};

// The tail of `text` that fits in `width` columns, where typing happens.
VisibleInput visible_input(std::string_view text, int width);

}  // namespace qelvo::app::tui
