#include "app/tui/model.h"

namespace qelvo::app::tui {

std::vector<SlashCommand> filter_slash(std::string_view typed) {
  std::vector<SlashCommand> out;
  for (const auto& c : kSlashCommands) {
    if (c.name.starts_with(typed)) out.push_back(c);
  }
  return out;
}

}  // namespace qelvo::app::tui
