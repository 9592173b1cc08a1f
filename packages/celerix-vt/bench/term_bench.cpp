// Throughput of the emulator's input side: generated shell output fed
// through quillon's Processor into a Term, reported as bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <vorn/quillon/processor.hpp>
#include <vorn/vt/ansi.hpp>
#include <vorn/vt/term.hpp>

namespace {

using namespace vorn;
using namespace vorn::vt;

constexpr size_t kCorpusBytes = 4 << 20;

std::string words(std::mt19937& rng, size_t min_len, size_t max_len) {
  static const char* const kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                       "build", "error:", "warning", "main.cpp:42", "0x7ffd", "=>", "{}", "[ok]"};
  std::uniform_int_distribution<size_t> len(min_len, max_len), w(0, std::size(kWords) - 1);
  size_t n = len(rng);
  std::string s;
  while (s.size() < n) {
    if (!s.empty()) s += ' ';
    s += kWords[w(rng)];
  }
  s.resize(n);
  return s;
}

std::string plain_lines() {
  std::mt19937 rng(1);
  std::string out;
  while (out.size() < kCorpusBytes) out += words(rng, 10, 79) + "\r\n";
  return out;
}

std::string short_lines() {
  std::mt19937 rng(5);
  std::string out;
  while (out.size() < kCorpusBytes) out += words(rng, 3, 20) + "\r\n";
  return out;
}

// Coloured output as highlighters and build tools write it: a theme's worth
// of colours (basic, 256-colour and RGB), changing every word or two.
std::string sgr_text() {
  std::mt19937 rng(2);
  static const int kTheme256[] = {33, 39, 81, 118, 141, 160, 166, 178, 196, 208, 220, 245};
  static const int kThemeRgb[][3] = {{248, 248, 242}, {255, 121, 198}, {189, 147, 249}, {80, 250, 123},
                                     {241, 250, 140}, {139, 233, 253}, {255, 184, 108}, {98, 114, 164}};
  std::uniform_int_distribution<int> color(0, 7), kind(0, 3), i256(0, std::size(kTheme256) - 1),
      irgb(0, std::size(kThemeRgb) - 1);
  std::string out;
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 6; ++i) {
      switch (kind(rng)) {
        case 0: out += "\x1b[" + std::to_string(31 + color(rng)) + "m"; break;
        case 1: out += "\x1b[1;" + std::to_string(41 + color(rng)) + "m"; break;
        case 2: out += "\x1b[38;5;" + std::to_string(kTheme256[i256(rng)]) + "m"; break;
        default: {
          const int* c = kThemeRgb[irgb(rng)];
          out += "\x1b[38;2;" + std::to_string(c[0]) + ";" + std::to_string(c[1]) + ";" + std::to_string(c[2]) + "m";
          break;
        }
      }
      out += words(rng, 4, 12);
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

// East Asian text with the emoji that chat and commit logs carry: mostly
// CJK, kana and Hangul runs with punctuation, one emoji piece in six.
std::string cjk_emoji() {
  std::mt19937 rng(3);
  static const char* const kText[] = {"\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5", "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8",
                                      "\uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8", "\u3001", "\u3002", " ok ",
                                      "\u6F22\u5B57\u3068\u304B\u306A\u3092\u6DF7\u305C\u308B"};
  static const char* const kEmoji[] = {"\U0001F600", "\u2764\uFE0F", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                       "\U0001F1E9\U0001F1EA", "\U0001F44B\U0001F3FD", "\u2705"};
  std::uniform_int_distribution<size_t> t(0, std::size(kText) - 1), e(0, std::size(kEmoji) - 1), pick(0, 5);
  std::string out;
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 6; ++i) out += pick(rng) == 0 ? kEmoji[e(rng)] : kText[t(rng)];
    out += "\r\n";
  }
  return out;
}

std::string redraws() {
  std::mt19937 rng(4);
  std::string out;
  while (out.size() < kCorpusBytes) {
    out += "\x1b[H";
    for (int row = 1; row <= 24; ++row) {
      out += "\x1b[" + std::to_string(row) + ";1H\x1b[3" + std::to_string(row % 8) + "m" + words(rng, 40, 78) + "\x1b[K";
    }
    out += "\x1b[0m\x1b[24;1H";
  }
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

void BM_SgrColouredText(benchmark::State& state) {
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
BENCHMARK(BM_SgrColouredText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CjkAndEmoji)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorAddressedRedraws)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollingInto10kHistory)->Unit(benchmark::kMillisecond);

}  // namespace

// No BENCHMARK_MAIN here: every bench/*.cpp of the package links into one
// vt_bench, whose main is in grid_bench.cpp.
