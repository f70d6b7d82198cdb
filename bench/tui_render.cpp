// Cost of one frame of the chat screen: a 10,000-line transcript of mixed
// ASCII and CJK lines of varying length at 200x60, viewed at the newest rows,
// scrolled far up, and past the oldest row (where every line's row count is
// needed). Lines already counted at the frame's width are not wrapped again;
// the resized case changes the width on every frame, so there every line is,
// as on the first frame after a resize. Frames per second are reported.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <limits>
#include <string>

#include "app/tui/frame.h"
#include "app/tui/model.h"
#include "app/tui/render.h"

namespace {

using namespace qelvo::app::tui;

screen::Chat transcript(std::size_t lines) {
  screen::Chat chat;
  chat.title = "小明";
  chat.input = "正在輸入 typing";
  const std::string words[] = {"hello ", "你好，",    "the relay ", "今天天氣很好",
                               "ok ",    "加密聊天 ", "x"};
  for (std::size_t i = 0; i < lines; ++i) {
    std::string text;
    // Lengths from one word to a few rows at 200 columns.
    const std::size_t n = 1 + (i * 37) % 60;
    for (std::size_t k = 0; k < n; ++k) text += words[(i + k * 3) % 7];
    chat.lines.push_back({std::move(text), static_cast<LineKind>(i % 3)});
  }
  return chat;
}

void frame_at(benchmark::State& state, std::size_t scroll, bool resizing = false) {
  const App app;
  screen::Chat chat = transcript(10000);
  chat.scroll = scroll;
  const Screen screen = chat;
  // Resizing alternates between two widths, so no frame finds its lines
  // counted at its width.
  Frame frames[2] = {Frame(200, 60), Frame(resizing ? 199 : 200, 60)};
  std::size_t n = 0;
  for (auto _ : state) {
    Frame& frame = frames[n++ % 2];
    render(frame, app, screen);
    benchmark::DoNotOptimize(frame.cells.data());
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ChatFrameNewest(benchmark::State& state) {
  frame_at(state, 0);
}
void BM_ChatFrameScrolled5000(benchmark::State& state) {
  frame_at(state, 5000);
}
void BM_ChatFrameOldest(benchmark::State& state) {
  frame_at(state, std::numeric_limits<std::size_t>::max());
}

void BM_ChatFrameOldestResized(benchmark::State& state) {
  frame_at(state, std::numeric_limits<std::size_t>::max(), true);
}

BENCHMARK(BM_ChatFrameNewest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatFrameScrolled5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatFrameOldest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatFrameOldestResized)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
