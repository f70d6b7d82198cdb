// Cost of one frame of the chat screen: a 10,000-line transcript of mixed
// ASCII and CJK lines of varying length at 200x60, rewrapped on every frame,
// viewed at the newest rows, scrolled far up, and past the oldest row (where
// the whole transcript has to be wrapped). Frames per second are reported.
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

void frame_at(benchmark::State& state, std::size_t scroll) {
  const App app;
  screen::Chat chat = transcript(10000);
  chat.scroll = scroll;
  const Screen screen = chat;
  Frame frame(200, 60);
  for (auto _ : state) {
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

BENCHMARK(BM_ChatFrameNewest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatFrameScrolled5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatFrameOldest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
