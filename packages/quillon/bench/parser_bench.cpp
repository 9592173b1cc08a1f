// Throughput of the parser alone (a performer that only counts) over plain
// ASCII lines, SGR-heavy output, UTF-8 text and a synchronized update. The
// emulator as a whole must reach 300 MB/s on plain ASCII, so this path must
// stay far above that.
#include <benchmark/benchmark.h>

#include <string>

#include "vorn/quillon/processor.hpp"
#include "vorn/quillon/sgr.hpp"

namespace {

using namespace vorn::quillon;

// Every call adds one to calls, and print_text also adds up the text bytes. An SGR sequence (final
// byte 'm') is also decoded with SgrReader, and each attribute adds its kind's numeric value to
// calls, so the decoding cost is part of what is measured.
struct CountingPerformer {
  size_t text_bytes = 0;
  size_t calls = 0;
  void print_text(std::string_view t) {
    text_bytes += t.size();
    ++calls;
  }
  void print(char32_t) { ++calls; }
  void execute(uint8_t) { ++calls; }
  void esc_dispatch(const EscSequence&) { ++calls; }
  void csi_dispatch(const CsiSequence& seq, const DispatchContext&) {
    ++calls;
    if (seq.final_byte == 'm') {
      SgrReader reader(seq.params);
      while (auto a = reader.next()) calls += static_cast<size_t>(a->kind);
    }
  }
  void osc_dispatch(const OscSequence&) { ++calls; }
};

// 4u << 20 is 4,194,304 bytes. Each generator appends whole pieces until the size reaches this, so
// a corpus may overshoot by up to one piece.
constexpr size_t kCorpusBytes = 4u << 20;

std::string ascii_lines() {
  std::string s;
  const std::string line = "drwxr-xr-x  2 user group  4096 Dec 15 19:30 some-directory-name-here.txt and more";
  while (s.size() < kCorpusBytes) s += line + "\r\n";
  return s;
}

std::string sgr_heavy() {
  std::string s;
  int i = 0;
  while (s.size() < kCorpusBytes) {
    // Each piece holds an SGR with a 256-colour index cycling 0..255, a colon-form direct colour
    // with an empty colour-space slot, and a semicolon-form background colour. A CRLF follows
    // every fourth piece.
    s += "\x1b[0m\x1b[1;38;5;" + std::to_string(i % 256) + "mword\x1b[0m \x1b[38:2::" + std::to_string(i % 256) +
         ":100:200mcolour\x1b[39m \x1b[48;2;10;20;30mbg\x1b[49m";
    if (++i % 4 == 0) s += "\r\n";
  }
  return s;
}

std::string utf8_text() {
  std::string s;
  while (s.size() < kCorpusBytes)
    s += "h\xc3\xa9llo w\xc3\xb6rld \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 \xf0\x9f\x98\x80\r\n";
  return s;
}

// One Processor and performer serve every iteration, so parser state carries from one pass into
// the next. The corpus goes in as 64 KiB views with one fixed time, and the bytes counted are
// iterations times the corpus size.
void run(benchmark::State& state, const std::string& corpus) {
  Processor proc;
  CountingPerformer perf;
  const auto now = vorn::MonotonicTime(std::chrono::seconds(1));
  const size_t chunk = 64 * 1024;
  for (auto _ : state) {
    for (size_t at = 0; at < corpus.size(); at += chunk) {
      proc.advance(perf, std::string_view(corpus).substr(at, chunk), now);
    }
    benchmark::DoNotOptimize(perf.calls);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.size()));
}

void BM_ParserPlainAscii(benchmark::State& state) {
  static const std::string corpus = ascii_lines();
  run(state, corpus);
}
BENCHMARK(BM_ParserPlainAscii);

void BM_ParserSgrHeavy(benchmark::State& state) {
  static const std::string corpus = sgr_heavy();
  run(state, corpus);
}
BENCHMARK(BM_ParserSgrHeavy);

void BM_ParserUtf8Text(benchmark::State& state) {
  static const std::string corpus = utf8_text();
  run(state, corpus);
}
BENCHMARK(BM_ParserUtf8Text);

void BM_ParserSynchronizedUpdate(benchmark::State& state) {
  static const std::string corpus = [] {
    std::string s;
    // Each frame is the first 60 KiB of the ASCII corpus, wrapped in CSI ? 2026 h and CSI ? 2026
    // l, so every frame opens and closes a synchronized update.
    const std::string frame = ascii_lines().substr(0, 60 * 1024);
    while (s.size() < kCorpusBytes) s += "\x1b[?2026h" + frame + "\x1b[?2026l";
    return s;
  }();
  run(state, corpus);
}
BENCHMARK(BM_ParserSynchronizedUpdate);

}  // namespace

BENCHMARK_MAIN();
