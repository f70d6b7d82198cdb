// Temporary stand-ins until the drawing and event handling land in this
// branch; removed at that merge.
#include "app/tui/events.h"
#include "app/tui/render.h"

namespace qelvo::app::tui {

void render(Frame& frame, const App&, const Screen&) {
  for (auto& c : frame.cells) c = Cell{};
  frame.cursor.reset();
}

boost::asio::awaitable<client::Result<App>> load_app(const VaultAccess&) {
  co_return App{};
}

boost::asio::awaitable<client::Result<void>> handle_event(const Event& event, App& app, Screen&,
                                                          std::optional<Bg>&, const VaultAccess&) {
  if (const auto* k = std::get_if<Key>(&event); k && k->code == KeyCode::Char && k->ch == U'q') {
    app.exit = true;
  }
  co_return client::Result<void>{};
}

void on_incoming(Screen&, const Incoming&) {}

void Bg::stop() noexcept {}

}  // namespace qelvo::app::tui
