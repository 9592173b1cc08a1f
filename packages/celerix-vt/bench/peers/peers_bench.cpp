// The emulator beside libvterm and libtsm: the same streams fed in-process
// to each, at 120x40 with 10,000 lines of scrollback, in MB/s of the
// thread's CPU time. Within a round the three take the stream in turns, a
// slice each, so that a machine whose speed drifts (a virtual machine's
// neighbours) slows all three alike; each round starts fresh emulators. The
// medians of the rounds are printed, and each ratio is the median of the
// rounds' own ratios.
//
// Usage: celerix_vt_peers_bench [--mib=N] [--rounds=N] [--only=SUBSTRING] [--ours]
// --only keeps the streams whose name holds SUBSTRING, --ours leaves the
// peers out (for a profile); other arguments, such as Google Benchmark's,
// are ignored.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libtsm.h>
#include <vterm.h>
}

#include <vorn/quillon/processor.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>
#include <vorn/celerix_vt/term/term.hpp>

#include "../corpus.hpp"

namespace {

constexpr int kColumns = 120;
constexpr int kLines = 40;
constexpr size_t kScrollback = 10000;
// Each emulator is fed its stream in chunks of this size, as a pty read
// hands them over.
constexpr size_t kChunk = 64 << 10;
// What each emulator takes before the next one's turn.
constexpr size_t kSlice = 4 << 20;

// ---- streams: one generated pattern of a few MiB, fed repeatedly ----

constexpr size_t kPatternBytes = 4 << 20;

std::string plain_lines() { return vorn::celerix_vt::corpus::word_lines(1, kPatternBytes, 10, kColumns - 1); }

// A colour on every word, from a theme: basic, bold on a background,
// 256-colour and RGB.
std::string sgr_words() {
  std::mt19937 rng(2);
  std::string out;
  while (out.size() < kPatternBytes) {
    size_t width = 0;
    while (width < 100) {
      out += vorn::celerix_vt::corpus::theme_color(rng);
      std::string w = vorn::celerix_vt::corpus::words(rng, 3, 9) + " ";
      width += w.size();
      out += w;
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

std::string cjk_emoji() {
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> n(3, 8);
  std::string out;
  while (out.size() < kPatternBytes) {
    const size_t pieces = n(rng);
    for (size_t i = 0; i < pieces; ++i) out += vorn::celerix_vt::corpus::cjk_piece(rng);
    out += "\r\n";
  }
  return out;
}

// What an image or video viewer writes: upper half blocks, each cell with
// its own foreground and background colour, a frame after another that
// drift, so that colours hardly ever repeat.
std::string truecolor_half_blocks() {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> noise(0, 15);
  std::string out;
  char buf[64];
  for (int frame = 0; out.size() < kPatternBytes; ++frame) {
    for (int row = 0; row < kLines; ++row) {
      for (int col = 0; col < kColumns; ++col) {
        const int r = (col * 2 + frame * 3 + noise(rng)) & 255;
        const int g = (row * 6 + frame * 5 + noise(rng)) & 255;
        const int b = (col + row + frame * 7 + noise(rng)) & 255;
        std::snprintf(buf, sizeof buf, "\x1b[38;2;%d;%d;%dm\x1b[48;2;%d;%d;%dm\u2580", r, g, b, (r + 40) & 255,
                      (g + 20) & 255, (b + 60) & 255);
        out += buf;
      }
      out += "\x1b[0m\r\n";
    }
  }
  return out;
}

// A full-screen program repainting: every line addressed, coloured,
// written and erased to its end.
std::string redraws() {
  std::mt19937 rng(5);
  std::string out;
  while (out.size() < kPatternBytes) out += vorn::celerix_vt::corpus::redraw_frame(rng, kLines, 40, kColumns - 2);
  return out;
}

// A pager or an editor scrolling part of the screen: lines pushed through a
// region that leaves a status line above and below.
std::string scrolling_region() {
  std::mt19937 rng(6);
  std::string out = "\x1b[2;" + std::to_string(kLines - 1) + "r";
  while (out.size() < kPatternBytes) {
    out += "\x1b[" + std::to_string(kLines - 1) + ";1H\n" + vorn::celerix_vt::corpus::words(rng, 10, kColumns - 1);
    if (rng() % 8 == 0) out += "\x1b[1;1H\x1b[7m status \x1b[0m\x1b[" + std::to_string(kLines) + ";1H\x1b[K";
  }
  return out;
}

// One line of 2 MiB of base64 (a pasted key, an inline image): one logical
// line wrapping over thousands of rows.
std::string base64_line() {
  std::mt19937 rng(7);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((2 << 20) + 2);
  while (out.size() < (2 << 20)) out += kAlphabet[rng() % 64];
  out += "\r\n";
  return out;
}

struct Stream {
  const char* name;
  std::string (*make)();
  std::string bytes;
};

// ---- the emulators, each behind the same three calls ----

struct Emulator {
  virtual ~Emulator() = default;
  virtual void feed(std::string_view bytes) = 0;
};

struct Ours final : Emulator {
  vorn::celerix_vt::Term term{kColumns, kLines, kScrollback};
  vorn::quillon::Processor proc;
  vorn::celerix_vt::TermPerformer perf{term};
  void feed(std::string_view bytes) override {
    proc.advance(perf, bytes, vorn::MonotonicTime{});
    // Replies would go to the pty; nothing reads them here.
    if (term.reply_sink) (void)term.reply_sink->take();
  }
};

// libvterm keeps no scrollback of its own: lines leaving the screen are
// kept here, 10,000 of them, as its users do.
struct Vterm final : Emulator {
  VTerm* vt = vterm_new(kLines, kColumns);
  VTermScreen* screen = nullptr;
  std::vector<std::vector<VTermScreenCell>> history;
  size_t next = 0;

  static int push_line(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Vterm*>(user);
    if (self->history.size() < kScrollback) self->history.emplace_back();
    auto& line = self->history[self->next];
    self->next = (self->next + 1) % kScrollback;
    line.assign(cells, cells + cols);
    return 1;
  }
  static void discard(const char*, size_t, void*) {}

  Vterm() {
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &discard, nullptr);
    screen = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr,    nullptr,
                                                   nullptr, nullptr, &push_line, nullptr};
    vterm_screen_set_callbacks(screen, &callbacks, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Vterm() override { vterm_free(vt); }
  void feed(std::string_view bytes) override { vterm_input_write(vt, bytes.data(), bytes.size()); }
};

struct Tsm final : Emulator {
  tsm_screen* screen = nullptr;
  tsm_vte* vte = nullptr;
  static void discard(tsm_vte*, const char*, size_t, void*) {}
  Tsm() {
    if (tsm_screen_new(&screen, nullptr, nullptr) != 0 || tsm_screen_resize(screen, kColumns, kLines) != 0 ||
        tsm_vte_new(&vte, screen, &discard, nullptr, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "libtsm: could not make a screen\n");
      std::exit(1);
    }
    tsm_screen_set_max_sb(screen, kScrollback);
  }
  ~Tsm() override {
    tsm_vte_unref(vte);
    tsm_screen_unref(screen);
  }
  void feed(std::string_view bytes) override { tsm_vte_input(vte, bytes.data(), bytes.size()); }
};

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The stream as each emulator takes it: chunk after chunk, from the
// pattern repeated.
struct Feed {
  const std::string& pattern;
  size_t pos = 0;
  size_t fed = 0;
  // Feeds up to `bytes` more, with the thread CPU time it took.
  double next(Emulator& emulator, size_t bytes) {
    const double start = thread_cpu_seconds();
    for (size_t goal = fed + bytes; fed < goal;) {
      const size_t n = std::min({kChunk, pattern.size() - pos, goal - fed});
      emulator.feed(std::string_view(pattern).substr(pos, n));
      pos = pos + n == pattern.size() ? 0 : pos + n;
      fed += n;
    }
    return thread_cpu_seconds() - start;
  }
};

// One round of one stream: `total` bytes into fresh emulators, a slice to
// each in turn. MB/s (10^6 bytes) of thread CPU time for each, 0 for one
// left out.
struct RoundSpeeds {
  double ours = 0, vterm = 0, tsm = 0;
};

RoundSpeeds measure_round(const std::string& pattern, size_t total, bool peers) {
  std::vector<std::unique_ptr<Emulator>> emulators;
  emulators.push_back(std::make_unique<Ours>());
  if (peers) {
    emulators.push_back(std::make_unique<Vterm>());
    emulators.push_back(std::make_unique<Tsm>());
  }
  std::vector<Feed> feeds(emulators.size(), Feed{pattern});
  std::vector<double> took(emulators.size(), 0);
  for (size_t done = 0; done < total; done += kSlice) {
    const size_t slice = std::min(kSlice, total - done);
    for (size_t e = 0; e < emulators.size(); ++e) took[e] += feeds[e].next(*emulators[e], slice);
  }
  auto speed = [&](size_t e) { return e < took.size() ? double(total) / 1e6 / std::max(took[e], 1e-9) : 0; };
  return {speed(0), speed(1), speed(2)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64, rounds = 3;
  std::string only;
  bool peers = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--mib="))
      mib = std::max<size_t>(1, std::strtoul(argv[i] + 6, nullptr, 10));
    else if (a.starts_with("--rounds="))
      rounds = std::max<size_t>(1, std::strtoul(argv[i] + 9, nullptr, 10));
    else if (a.starts_with("--only="))
      only = std::string(a.substr(7));
    else if (a == "--ours")
      peers = false;
  }
  std::vector<Stream> streams = {
      {"plain ASCII lines", &plain_lines, {}},     {"SGR, a colour every word", &sgr_words, {}},
      {"CJK and emoji", &cjk_emoji, {}},           {"true-colour half blocks", &truecolor_half_blocks, {}},
      {"full-screen redraws", &redraws, {}},       {"scrolling region", &scrolling_region, {}},
      {"one 2 MiB base64 line", &base64_line, {}},
  };
  std::erase_if(streams, [&](const Stream& s) {
    return !only.empty() && std::string_view(s.name).find(only) == std::string_view::npos;
  });
  for (Stream& s : streams) s.bytes = s.make();
  const size_t total = mib << 20;

  std::printf(
      "%zu MiB per stream and round, %zu rounds, median; MB/s of thread CPU time; %dx%d, %zu lines of scrollback\n",
      mib, rounds, kColumns, kLines, kScrollback);
  const double load_before = load_average();
  std::vector<std::vector<double>> ours(streams.size()), vterm(streams.size()), tsm(streams.size());
  std::vector<std::vector<double>> vs_tsm(streams.size()), vs_vterm(streams.size());
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < streams.size(); ++i) {
      const RoundSpeeds s = measure_round(streams[i].bytes, total, peers);
      ours[i].push_back(s.ours);
      vterm[i].push_back(s.vterm);
      tsm[i].push_back(s.tsm);
      vs_tsm[i].push_back(s.tsm > 0 ? s.ours / s.tsm : 0);
      vs_vterm[i].push_back(s.vterm > 0 ? s.ours / s.vterm : 0);
    }
  }
  const double load_after = load_average();
  std::printf("%-26s %9s %9s %9s %11s %13s\n", "stream", "vornd", "libvterm", "libtsm", "vs libtsm", "vs libvterm");
  for (size_t i = 0; i < streams.size(); ++i) {
    if (peers)
      std::printf("%-26s %9.1f %9.1f %9.1f %10.2fx %12.2fx", streams[i].name, median(ours[i]), median(vterm[i]),
                  median(tsm[i]), median(vs_tsm[i]), median(vs_vterm[i]));
    else
      std::printf("%-26s %9.1f %9s %9s %11s %13s", streams[i].name, median(ours[i]), "-", "-", "-", "-");
    std::printf("   (vornd rounds:");
    for (double x : ours[i]) std::printf(" %.1f", x);
    std::printf(")\n");
  }
  std::printf(
      "load average: %.2f before, %.2f after (targets: every stream at least 4x libtsm and 1x libvterm, "
      "plain ASCII at least 300 MB/s)\n",
      load_before, load_after);
  return 0;
}
