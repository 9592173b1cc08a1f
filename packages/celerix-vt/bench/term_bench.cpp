// Throughput of the emulator's input side: generated shell output fed
// through quillon's Processor into a Term, reported as bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <vorn/quillon/processor.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>
#include <vorn/celerix_vt/term/term.hpp>

#include "corpus.hpp"

namespace {

using namespace vorn;
using namespace vorn::celerix_vt;

constexpr size_t kCorpusBytes = 4 << 20;

std::string plain_lines() { return corpus::word_lines(1, kCorpusBytes, 10, 79); }

std::string short_lines() { return corpus::word_lines(5, kCorpusBytes, 3, 20); }

// Coloured output as highlighters and build tools write it: a theme's worth
// of colours (basic, 256-colour and RGB), changing every word or two.
std::string sgr_text() {
  std::mt19937 rng(2);
  std::string out;
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 6; ++i) {
      out += corpus::theme_color(rng);
      out += corpus::words(rng, 4, 12);
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

// East Asian text with the emoji that chat and commit logs carry: mostly
// CJK, kana and Hangul runs with punctuation, one emoji piece in six.
std::string cjk_emoji() {
  std::mt19937 rng(3);
  std::string out;
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 6; ++i) out += corpus::cjk_piece(rng);
    out += "\r\n";
  }
  return out;
}

std::string redraws() {
  std::mt19937 rng(4);
  std::string out;
  while (out.size() < kCorpusBytes) out += corpus::redraw_frame(rng, 24, 40, 78);
  return out;
}

void feed_loop(benchmark::State& state, const std::string& corpus, uint64_t scrollback) {
  Term term(80, 24, scrollback);
  quillon::Processor proc;
  TermPerformer perf{term};
  MonotonicTime now{};
  for (auto _ : state) {
    proc.advance(perf, corpus, now);
    benchmark::DoNotOptimize(term.grid.cursor.column);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.size()));
}

void BM_PlainAsciiLines(benchmark::State& state) {
  static const std::string corpus = plain_lines();
  feed_loop(state, corpus, 10000);
}

// The same lines without a history: what printing and scrolling cost
// without the history's packing.
void BM_PlainAsciiLinesNoHistory(benchmark::State& state) {
  static const std::string corpus = plain_lines();
  feed_loop(state, corpus, 0);
}

void BM_SgrColoredText(benchmark::State& state) {
  static const std::string corpus = sgr_text();
  feed_loop(state, corpus, 1000);
}

void BM_CjkAndEmoji(benchmark::State& state) {
  static const std::string corpus = cjk_emoji();
  feed_loop(state, corpus, 1000);
}

void BM_CursorAddressedRedraws(benchmark::State& state) {
  static const std::string corpus = redraws();
  feed_loop(state, corpus, 1000);
}

void BM_ScrollingInto10kHistory(benchmark::State& state) {
  static const std::string corpus = short_lines();
  feed_loop(state, corpus, 10000);
}

BENCHMARK(BM_PlainAsciiLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainAsciiLinesNoHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SgrColoredText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CjkAndEmoji)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorAddressedRedraws)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollingInto10kHistory)->Unit(benchmark::kMillisecond);

}  // namespace

// No BENCHMARK_MAIN here: every bench/*.cpp of the package links into one
// celerix_vt_bench, whose main is in grid_bench.cpp.
